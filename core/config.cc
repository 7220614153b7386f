// Strict configuration readers (YAML defaults, JSON snapshot) and the
// snapshot writer.
//
// Both readers first turn their text into one small tree that keeps keys in
// order, duplicates included, with each node's position; one record reader
// then applies the same rules to both: unknown, duplicate and missing keys
// are errors, unsigned values must be whole and in range, enumerations match
// their lower-case names exactly.
#include "core/config.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "core/numfmt.h"
#include "core/yaml_events.h"

namespace qv {
namespace {

// Turns text into an AppConfig and an AppConfig into snapshot text. parse_yaml or JsonParser
// builds a Node tree, and read_tree passes it to read_config, where visit_config fills a
// FieldCollector with readers bound to one AppConfig and read_record runs them. Writing sends a
// SnapshotWriter through the same visit_config. Failures travel as ReadError until read_tree turns
// them into a storage CoreError; the first one ends the read and the partly filled config is
// dropped. The Dialect picked at the entry point admits a few extra forms in JSON.
constexpr const char* kDefaultsYaml =
#include "core/config_defaults.inc"
    ;

// ---------------------------------------------------------------------------
// The common tree.

// A map member. Not a std::pair: a pair of a type still being defined is
// instantiated too early by Clang against libstdc++.
struct MapEntry;

// The type decides which members count, so readers test it first: a YAML null written as ~ still
// carries "~" in text, while a JSON null leaves text empty.
struct Node {
  enum class Type { Null, Bool, Integer, Float, String, Seq, Map };
  Type type = Type::Null;
  std::string text;  // scalar text: number as written, string contents
  bool boolean = false;
  std::vector<Node> items;                   // Seq
  std::vector<MapEntry> map;                 // Map, in text order
  // Runs parallel to map: entry k is the position of the key in map[k], so both must be appended
  // together.
  std::vector<std::pair<int, int>> key_pos;  // Map: line, column of each key
  // Zero means the position is unknown, and at() then adds nothing to a message.
  int line = 0;                              // 1-based position of the value
  int column = 0;
};

struct MapEntry {
  std::string key;
  Node value;
};

struct ReadError {
  std::string message;
};

// Starts with a space and is empty without a position, so callers can append it to a message
// unconditionally.
std::string at(const Node& n) {
  if (n.line <= 0) return {};
  return fmt::format(" at line {} column {}", n.line, n.column);
}

std::string at(int line, int column) {
  if (line <= 0) return {};
  return fmt::format(" at line {} column {}", line, column);
}

// Numbers appear as they were written: 1.50 is reported as `1.50`, not as a reformatted value.
std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "unit value";
    case Node::Type::Bool:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Type::Integer:
      return fmt::format("integer `{}`", n.text);
    case Node::Type::Float:
      return fmt::format("floating point `{}`", n.text);
    case Node::Type::String:
      return fmt::format("string \"{}\"", n.text);
    case Node::Type::Seq:
      return "sequence";
    case Node::Type::Map:
      return "map";
  }
  return "value";
}

// ---------------------------------------------------------------------------
// Strict JSON text to tree. Hand-written so that duplicate keys survive and
// every key has a position.

class JsonParser {
 public:
  // Holds only a view, so the text must outlive the parser. The nodes copy their text and may
  // outlive both.
  explicit JsonParser(std::string_view s) : s_(s) {}

  // Exactly one value is allowed, with whitespace on either side. For `{} {}` the first object is
  // read and the error points at column 4, where the second begins.
  Result<Node, ReadError> parse_document() {
    skip_ws();
    QV_ASSIGN_OR_RETURN(Node n, value(0));
    skip_ws();
    if (pos_ != s_.size()) return Err(error("trailing characters"));
    return n;
  }

 private:
  // Bounds the recursion of value, object and array, and so the stack. The root has depth 0, so
  // 129 nested empty arrays still parse and one more is refused.
  static constexpr int kMaxDepth = 128;

  // Reports where the cursor stands now, so a caller that wants the offending character named must
  // call this before advancing past it.
  ReadError error(std::string_view what) const {
    return ReadError{fmt::format("{} at line {} column {}", what, line_, col_)};
  }

  // All movement goes through here, which keeps line_ and col_ in step with pos_. Columns count
  // bytes, so a two-byte UTF-8 character moves the column by two. The caller must have checked
  // that a byte is left.
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      col_ = 1;
    } else {
      ++col_;
    }
    ++pos_;
  }

  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      advance();
    }
  }

  // Moves the cursor only on a full match, so value() can try one word after another. The
  // character after the word is left to the caller: `nullx` is read as null and then fails on the
  // x.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    for (size_t i = 0; i < word.size(); ++i) advance();
    return true;
  }

  // Expects whitespace to be skipped already, and picks the reader by the first character. The
  // position is noted before anything is consumed, so it marks the opening brace, bracket, quote
  // or digit.
  Result<Node, ReadError> value(int depth) {
    if (depth > kMaxDepth) return Err(error("recursion limit exceeded"));
    if (pos_ >= s_.size()) return Err(error("EOF while parsing a value"));
    Node n;
    n.line = line_;
    n.column = col_;
    const char c = s_[pos_];
    if (c == '{') return object(std::move(n), depth);
    if (c == '[') return array(std::move(n), depth);
    if (c == '"') {
      QV_ASSIGN_OR_RETURN(n.text, string());
      n.type = Node::Type::String;
      return n;
    }
    // A fresh Node is already Null, as its boolean is already false, so only the other cases set
    // anything.
    if (literal("null")) return n;
    if (literal("true")) {
      n.type = Node::Type::Bool;
      n.boolean = true;
      return n;
    }
    if (literal("false")) {
      n.type = Node::Type::Bool;
      return n;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(std::move(n));
    return Err(error("expected value"));
  }

  // Checks the JSON number grammar but keeps the text as written, so that read_u32 later parses
  // the digits themselves and not a rounded double.
  Result<Node, ReadError> number(Node n) {
    const size_t start = pos_;
    bool is_float = false;
    auto digits = [&]() {
      size_t k = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
        advance();
        ++k;
      }
      return k;
    };
    if (s_[pos_] == '-') advance();
    // A leading zero stands alone: in `012` the number ends after the 0 and the caller then fails
    // on the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      advance();
    } else if (digits() == 0) {
      return Err(error("invalid number"));
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      advance();
      if (digits() == 0) return Err(error("invalid number"));
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      advance();
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) advance();
      if (digits() == 0) return Err(error("invalid number"));
    }
    n.text = std::string(s_.substr(start, pos_ - start));
    // Beyond the double range the text would read as an infinity, which no
    // snapshot holds: the writer writes null for one.
    if (const std::optional<double> v = parse_double(n.text); !v || !std::isfinite(*v)) {
      return Err(error("number out of range"));
    }
    // The spelling decides the type, not the value: 1.0 and 1e2 become Float, and read_u32 refuses
    // them although they are whole.
    n.type = is_float ? Node::Type::Float : Node::Type::Integer;
    return n;
  }

  Result<std::string, ReadError> string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Err(error("EOF while parsing a string"));
      const char c = s_[pos_];
      if (c == '"') {
        advance();
        return out;
      }
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
      // and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return Err(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c != '\\') {
        out.push_back(c);
        advance();
        continue;
      }
      advance();
      if (pos_ >= s_.size()) return Err(error("EOF while parsing a string"));
      const char e = s_[pos_];
      // The escape letter is consumed before the switch, so that hex4 starts on its first digit.
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          QV_ASSIGN_OR_RETURN(uint32_t cp, hex4());
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (!literal("\\u")) return Err(error("lone leading surrogate in hex escape"));
            QV_ASSIGN_OR_RETURN(uint32_t lo, hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return Err(error("invalid unicode code point"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // The second half of a pair is valid only right after a first half, which the branch
            // above has already consumed.
            return Err(error("invalid unicode code point"));
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return Err(error("invalid escape"));
      }
    }
  }

  // Reads exactly four digits of either case, highest first: 00e9 runs through 0, 0, 14 and 233.
  // The result is at most 0xFFFF, so it cannot overflow.
  Result<uint32_t, ReadError> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return Err(error("EOF while parsing a string"));
      const char c = s_[pos_];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Err(error("invalid escape"));
      }
      v = v * 16 + d;
      advance();
    }
    return v;
  }

  // Splits the code point into six-bit groups behind a lead byte that tells the length: 0xE9
  // becomes 0xC3 0xA9. The caller has joined or refused surrogates, so the three-byte branch does
  // not see them.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Takes over the node that value() has stamped with the position of the opening brace. Repeated
  // keys are appended like others; read_record is what refuses them.
  Result<Node, ReadError> object(Node n, int depth) {
    n.type = Node::Type::Map;
    advance();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      advance();
      return n;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return Err(error("EOF while parsing an object"));
      // The empty object was handled before the loop, so a key is required here. After a trailing
      // comma, as in `{"a":1,}`, the closing brace fails this test.
      if (s_[pos_] != '"') return Err(error("key must be a string"));
      // Noted before string() moves the cursor, so messages about a key point at its opening
      // quote.
      const int kl = line_;
      const int kc = col_;
      QV_ASSIGN_OR_RETURN(std::string key, string());
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Err(error("expected `:`"));
      advance();
      skip_ws();
      QV_ASSIGN_OR_RETURN(Node v, value(depth + 1));
      n.map.push_back({std::move(key), std::move(v)});
      n.key_pos.emplace_back(kl, kc);
      skip_ws();
      if (pos_ >= s_.size()) return Err(error("EOF while parsing an object"));
      if (s_[pos_] == ',') {
        advance();
        continue;
      }
      if (s_[pos_] == '}') {
        advance();
        return n;
      }
      return Err(error("expected `,` or `}`"));
    }
  }

  // Works like object() without keys. In `[1,]` the loop returns to value() at the closing
  // bracket, which fails with "expected value".
  Result<Node, ReadError> array(Node n, int depth) {
    n.type = Node::Type::Seq;
    advance();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      advance();
      return n;
    }
    while (true) {
      skip_ws();
      QV_ASSIGN_OR_RETURN(Node v, value(depth + 1));
      n.items.push_back(std::move(v));
      skip_ws();
      if (pos_ >= s_.size()) return Err(error("EOF while parsing a list"));
      if (s_[pos_] == ',') {
        advance();
        continue;
      }
      if (s_[pos_] == ']') {
        advance();
        return n;
      }
      return Err(error("expected `,` or `]`"));
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
};

// ---------------------------------------------------------------------------
// YAML text to tree, typing plain scalars by the YAML 1.2 core schema.

bool matches_int(std::string_view s) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign alone is no number, so a plain - ends up as a string.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Accepts `5.`, `.5` and `1e5`, and refuses `.` and `1e`. Plain integers match as well, so the
// caller must try matches_int first.
bool matches_float(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  size_t int_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++int_digits;
  }
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++frac_digits;
    }
  }
  // One digit on either side of the point is enough, but without any the text stays a string.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++exp_digits;
    }
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// What one document may expand to, in nodes plus scalar bytes, with
// aliased nodes counted at each use: the defaults text holds a few hundred;
// the bound keeps a few lines of aliases (or an alias inside its own
// anchor) from expanding without end.
constexpr uint64_t kYamlExpansionBudget = 1'000'000;

// As deep as the JSON reader goes; the configuration itself nests two
// levels. An alias inside its own anchor nests without end.
constexpr int kYamlMaxDepth = 128;

// The budget is one counter shared by reference across the whole tree, while depth counts along a
// single branch. Wide expansion is stopped by the first and deep nesting by the second.
Result<Node, ReadError> from_yaml_node(const YAML::Node& y, uint64_t& budget, int depth = 0) {
  if (depth > kYamlMaxDepth) {
    const YAML::Mark m = y.Mark();
    return Err(ReadError{
        fmt::format("recursion limit exceeded at line {} column {}", m.line + 1, m.column + 1)});
  }
  // A five-byte scalar costs 6 and a sequence or map costs 1 plus its children. The comparison
  // comes before the subtraction because the unsigned budget would otherwise wrap to a huge value.
  const uint64_t cost = 1 + (y.IsScalar() ? y.Scalar().size() : 0);
  if (cost > budget) {
    return Err(ReadError{
        fmt::format("the document expands beyond {} nodes and bytes", kYamlExpansionBudget)});
  }
  budget -= cost;
  Node n;
  const YAML::Mark m = y.Mark();
  // yaml-cpp counts lines and columns from 0, messages count from 1.
  n.line = m.line + 1;
  n.column = m.column + 1;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return n;
    case YAML::NodeType::Sequence:
      n.type = Node::Type::Seq;
      for (const auto& item : y) {
        QV_ASSIGN_OR_RETURN(Node child, from_yaml_node(item, budget, depth + 1));
        n.items.push_back(std::move(child));
      }
      return n;
    case YAML::NodeType::Map:
      n.type = Node::Type::Map;
      for (const auto& kv : y) {
        const YAML::Mark km = kv.first.Mark();
        QV_ASSIGN_OR_RETURN(Node value, from_yaml_node(kv.second, budget, depth + 1));
        // Keys are taken by their text whatever type it would have as a value, and repeated ones
        // are kept for read_record to report.
        n.map.push_back({kv.first.Scalar(), std::move(value)});
        n.key_pos.emplace_back(km.line + 1, km.column + 1);
      }
      return n;
    case YAML::NodeType::Scalar:
      break;
  }
  n.text = y.Scalar();
  // A quoted or explicitly tagged scalar is a string; only plain ones ("?")
  // are typed by their text.
  if (y.Tag() != "?") {
    n.type = Node::Type::String;
    return n;
  }
  const std::string& s = n.text;
  // The order matters: integers are tested before floats because each integer also matches the
  // float pattern. Anything unmatched is a string, so `yes` and `0x1F` are strings and the number
  // readers refuse them.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    n.type = Node::Type::Null;
  } else if (s == "true" || s == "True" || s == "TRUE") {
    n.type = Node::Type::Bool;
    n.boolean = true;
  } else if (s == "false" || s == "False" || s == "FALSE") {
    n.type = Node::Type::Bool;
  } else if (matches_int(s)) {
    n.type = Node::Type::Integer;
  } else if (matches_float(s)) {
    n.type = Node::Type::Float;
  } else {
    n.type = Node::Type::String;
  }
  return n;
}

// Goes over the text twice: an event pass that only counts documents, then YAML::Load for the
// tree. yaml-cpp reports errors by throwing, and the catch turns them into ReadError so that
// callers deal with results only.
Result<Node, ReadError> parse_yaml(std::string_view text) {
  try {
    // Count the documents, reading at most two: on some malformed texts
    // (",") yaml-cpp yields empty documents without end, so reading them
    // all would never finish.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    IgnoreYamlEvents ignore;
    // False means that the stream holds no document, as with empty text.
    if (!parser.HandleNextDocument(ignore)) return Err(ReadError{"EOF while parsing a value"});
    if (parser.HandleNextDocument(ignore)) {
      return Err(
          ReadError{"deserializing from YAML containing more than one document is not supported"});
    }
    uint64_t budget = kYamlExpansionBudget;
    return from_yaml_node(YAML::Load(std::string(text)), budget);
  } catch (const YAML::Exception& e) {
    return Err(ReadError{e.what()});
  }
}

// ---------------------------------------------------------------------------
// Strict record reading over the tree.

enum class Dialect { Yaml, Json };

// Ties a key to the code that reads its value. The callback stores the value where it was bound
// and returns nullopt on success.
struct Field {
  const char* name;
  std::function<std::optional<ReadError>(const Node&)> read;
};

std::string expected_list(std::span<const Field> fields) {
  std::string s;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) s += ", ";
    s += fmt::format("`{}`", fields[i].name);
  }
  return s;
}

// Serves both levels: the whole config, whose fields are sections, and each section, whose fields
// are values. Fields are read in document order up to the first error. Values stored before that
// error stay stored, so the caller must discard the target.
std::optional<ReadError> read_record(const Node& n, const char* record,
                                     std::span<const Field> fields, Dialect dialect) {
  // JSON may also give a record as a list of values in declaration order: [200, 1000] for ingest
  // sets header_window_lines to 200 and batch_size to 1000. Reordering the keys in visit_config
  // therefore changes what such text means.
  if (n.type == Node::Type::Seq && dialect == Dialect::Json) {
    if (n.items.size() != fields.size()) {
      return ReadError{fmt::format("invalid length {}, expected struct {} with {} elements{}",
                                   n.items.size(), record, fields.size(), at(n))};
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (auto e = fields[i].read(n.items[i])) return e;
    }
    return std::nullopt;
  }
  if (n.type != Node::Type::Map) {
    return ReadError{
        fmt::format("invalid type: {}, expected struct {}{}", describe(n), record, at(n))};
  }
  std::vector<bool> seen(fields.size(), false);
  for (size_t k = 0; k < n.map.size(); ++k) {
    const auto& [key, value] = n.map[k];
    const auto [kl, kc] = n.key_pos[k];
    // An index equal to the number of fields stands for "not found".
    size_t idx = fields.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (key == fields[i].name) {
        idx = i;
        break;
      }
    }
    if (idx == fields.size()) {
      return ReadError{fmt::format("unknown field `{}`, expected one of {}{}", key,
                                   expected_list(fields), at(kl, kc))};
    }
    // Tested before the value is read, so a second occurrence cannot overwrite the first.
    if (seen[idx]) return ReadError{fmt::format("duplicate field `{}`{}", key, at(kl, kc))};
    seen[idx] = true;
    if (auto e = fields[idx].read(value)) return e;
  }
  // A missing key has no position of its own, so the message gives that of the record. With
  // several missing, the first in declaration order is named.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return ReadError{fmt::format("missing field `{}`{}", fields[i].name, at(n))};
  }
  return std::nullopt;
}

// Parses into 64 bits before the range check, so 4294967296 is refused instead of wrapping to 0.
// The target is left untouched on failure.
std::optional<ReadError> read_u32(const Node& n, uint32_t& out) {
  if (n.type == Node::Type::Integer) {
    if (const auto v = parse_u64(n.text); v && *v <= 0xFFFFFFFFull) {
      out = static_cast<uint32_t>(*v);
      return std::nullopt;
    }
    return ReadError{fmt::format("invalid value: integer `{}`, expected u32{}", n.text, at(n))};
  }
  return ReadError{fmt::format("invalid type: {}, expected u32{}", describe(n), at(n))};
}

// Integers are accepted too, so a whole value needs no decimal point.
std::optional<ReadError> read_f64(const Node& n, double& out) {
  if (n.type == Node::Type::Integer || n.type == Node::Type::Float) {
    std::string_view t = n.text;
    std::optional<double> v;
    // Number text ending this way can only be one of the infinity spellings matches_float lets
    // through. Those with a minus give negative infinity, `.inf` and `+.inf` positive.
    if (t.size() >= 4 && (t.substr(t.size() - 3) == "inf" || t.substr(t.size() - 3) == "Inf" ||
                          t.substr(t.size() - 3) == "INF")) {
      v = t.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    } else if (t == ".nan" || t == ".NaN" || t == ".NAN") {
      v = std::nan("");
    } else {
      v = parse_double(t);
    }
    if (v) {
      out = *v;
      return std::nullopt;
    }
  }
  return ReadError{fmt::format("invalid type: {}, expected f64{}", describe(n), at(n))};
}

// Compares names exactly, case included. The messages quote the first two names, so the table
// needs at least two entries, and a third would be accepted without being listed.
template <class E>
std::optional<ReadError> read_enum(const Node& n, E& out,
                                   std::span<const std::pair<const char*, E>> names,
                                   Dialect dialect) {
  const Node* name_node = &n;
  // The JSON reader also takes {"name": null}, the externally tagged form.
  if (dialect == Dialect::Json && n.type == Node::Type::Map && n.map.size() == 1 &&
      n.map[0].value.type == Node::Type::Null) {
    for (const auto& [name, value] : names) {
      if (n.map[0].key == name) {
        out = value;
        return std::nullopt;
      }
    }
    // Stands in for the key so that the message gives the key's position and not that of the
    // opening brace.
    Node key;
    key.type = Node::Type::String;
    key.text = n.map[0].key;
    key.line = n.key_pos[0].first;
    key.column = n.key_pos[0].second;
    name_node = &key;
    return ReadError{fmt::format("unknown variant `{}`, expected `{}` or `{}`{}", key.text,
                                 names[0].first, names[1].first, at(key))};
  }
  // Other maps end here as a wrong type: `{"blackhot": 1}`, or the tagged form in YAML.
  if (name_node->type != Node::Type::String) {
    return ReadError{fmt::format("invalid type: {}, expected enum{}", describe(n), at(n))};
  }
  for (const auto& [name, value] : names) {
    if (name_node->text == name) {
      out = value;
      return std::nullopt;
    }
  }
  return ReadError{fmt::format("unknown variant `{}`, expected `{}` or `{}`{}", name_node->text,
                               names[0].first, names[1].first, at(n))};
}

// Reader and writer share these tables, so a new enumerator needs an entry or the writer emits no
// value for it. palette_kind_name and palette_min_source_name spell the names separately and must
// be kept in agreement.
constexpr std::pair<const char*, PaletteKind> kPaletteKinds[] = {
    {"rainbow", PaletteKind::Rainbow}, {"blackhot", PaletteKind::Blackhot}};
constexpr std::pair<const char*, PaletteMinSource> kPaletteMinSources[] = {
    {"quantile", PaletteMinSource::Quantile}, {"fixed", PaletteMinSource::Fixed}};

// Spelled out as spans because the visitors deduce E from this argument, and template deduction
// does not convert an array to a span.
constexpr std::span<const std::pair<const char*, PaletteKind>> kPaletteKindNames(kPaletteKinds);
constexpr std::span<const std::pair<const char*, PaletteMinSource>> kPaletteMinSourceNames(
    kPaletteMinSources);

// The one list of sections and keys, in declaration order, shared by the
// reader and the writer so the two cannot drift apart.
template <class Cfg, class V>
void visit_config(Cfg& c, V& v) {
  // Each section call must come before its keys, because the visitors attach a key to the latest
  // section. The same order becomes the key order of the snapshot. Cfg is const when writing, and
  // the reader needs it mutable to bind references.
  v.section("ingest", "IngestConfig");
  v.u32("header_window_lines", c.ingest.header_window_lines);
  v.u32("batch_size", c.ingest.batch_size);
  v.section("sensor_display", "SensorDisplayConfig");
  v.enumeration("palette_kind", c.sensor_display.palette_kind, kPaletteKindNames);
  v.enumeration("palette_min_source", c.sensor_display.palette_min_source, kPaletteMinSourceNames);
  v.f64("palette_min_quantile", c.sensor_display.palette_min_quantile);
  v.f64("palette_max_quantile", c.sensor_display.palette_max_quantile);
  v.section("wind_display", "WindDisplayConfig");
  v.u32("arrow_zoom_anchor", c.wind_display.arrow_zoom_anchor);
  v.f64("arrow_pixels_per_speed_at_anchor", c.wind_display.arrow_pixels_per_speed_at_anchor);
  v.f64("arrow_speed_for_anchor_ms", c.wind_display.arrow_speed_for_anchor_ms);
  v.section("boundary_display", "BoundaryDisplayConfig");
  v.f64("fill_opacity", c.boundary_display.fill_opacity);
  v.f64("outline_opacity", c.boundary_display.outline_opacity);
  v.section("tiles", "TilesConfig");
  v.u32("zoom_cutoff", c.tiles.zoom_cutoff);
  v.f64("grid_cell_size_deg", c.tiles.grid_cell_size_deg);
  v.section("leak_detection", "LeakDetectionConfig");
  v.f64("threshold_ppm_m", c.leak_detection.threshold_ppm_m);
  v.f64("dbscan_eps_m", c.leak_detection.dbscan_eps_m);
  v.u32("dbscan_min_samples", c.leak_detection.dbscan_min_samples);
  v.f64("wind_skip_threshold_ms", c.leak_detection.wind_skip_threshold_ms);
  v.f64("wind_position_d_clamp_m", c.leak_detection.wind_position_d_clamp_m);
  v.f64("downwind_cone_full_width_deg", c.leak_detection.downwind_cone_full_width_deg);
  v.f64("secondary_max_distance_m", c.leak_detection.secondary_max_distance_m);
  v.f64("secondary_max_fraction", c.leak_detection.secondary_max_fraction);
  v.f64("spatial_precision_buffer_m", c.leak_detection.spatial_precision_buffer_m);
  v.section("wind_solver", "WindSolverConfig");
  v.f64("window_length_s", c.wind_solver.window_length_s);
  v.f64("window_step_s", c.wind_solver.window_step_s);
  v.f64("heading_diversity_gate", c.wind_solver.heading_diversity_gate);
  v.f64("min_altitude_m", c.wind_solver.min_altitude_m);
  v.f64("min_ground_speed_ms", c.wind_solver.min_ground_speed_ms);
  v.f64("min_tilt_deg", c.wind_solver.min_tilt_deg);
  v.f64("wind_speed_correction", c.wind_solver.wind_speed_correction);
}

// Collects the visited keys as readable fields, section by section.
struct FieldCollector {
  // name is the key looked up in the text, record the type name shown in error messages.
  struct Section {
    const char* name;
    const char* record;
    std::vector<Field> fields;
  };
  // Must be set before the visit, since enumeration copies it into each reader.
  Dialect dialect;
  std::vector<Section> sections;

  void section(const char* name, const char* record) { sections.push_back({name, record, {}}); }
  // The reader keeps a reference to the config member, so the collected fields are usable only
  // while that AppConfig stays alive and in place.
  void u32(const char* name, uint32_t& v) {
    sections.back().fields.push_back({name, [&v](const Node& n) { return read_u32(n, v); }});
  }
  void f64(const char* name, double& v) {
    sections.back().fields.push_back({name, [&v](const Node& n) { return read_f64(n, v); }});
  }
  template <class E>
  void enumeration(const char* name, E& v, std::span<const std::pair<const char*, E>> names) {
    // The span is copied but still views the tables above, which live as long as the program.
    // Copying the dialect keeps the reader independent of the collector.
    sections.back().fields.push_back(
        {name, [&v, names, d = dialect](const Node& n) { return read_enum<E>(n, v, names, d); }});
  }
};

// Writes the visited keys as one line of compact JSON.
struct SnapshotWriter {
  // Begins with the outer brace, which finish() closes.
  std::string out = "{";
  bool first_section = true;
  bool first_key = true;

  // Puts the comma before each entry except the first, so no trailing comma has to be removed.
  // Names are written without escaping and must not need any.
  void key(const char* name) {
    if (!first_key) out.push_back(',');
    first_key = false;
    out += fmt::format("\"{}\":", name);
  }
  void section(const char* name, const char*) {
    if (!first_section) out.push_back('}');
    // The first section gets no comma, later ones do. After `{"ingest":{...` the next section adds
    // `}`, then `,"sensor_display":` and `{`, and first_key is set again for the keys inside.
    first_key = first_section;
    first_section = false;
    key(name);
    out.push_back('{');
    first_key = true;
  }
  void u32(const char* name, uint32_t v) {
    key(name);
    out += std::to_string(v);
  }
  void f64(const char* name, double v) {
    key(name);
    append_json_float(out, v);
  }
  template <class E>
  void enumeration(const char* name, E v, std::span<const std::pair<const char*, E>> names) {
    key(name);
    for (const auto& [text, value] : names) {
      if (value == v) out += fmt::format("\"{}\"", text);
    }
  }
  // Closes the open section and the outer object, and moves the text out, so it is called once, at
  // the end. Without std::move the member would be copied.
  std::string finish() {
    if (!first_section) out.push_back('}');
    out.push_back('}');
    return std::move(out);
  }
};

// Reads in two levels: each collected section becomes a field of the top record, and its reader
// runs read_record on the section's own keys. A missing section is thus reported just like a
// missing key.
std::optional<ReadError> read_config(const Node& root, AppConfig& c, Dialect d) {
  FieldCollector collector{d, {}};
  visit_config(c, collector);
  std::vector<Field> sections;
  // Must iterate by reference: the readers keep the address of the section. The visit has
  // finished, so the vector no longer grows and those addresses hold until read_record returns.
  for (auto& sec : collector.sections) {
    sections.push_back(Field{
        sec.name, [d, &sec](const Node& n) { return read_record(n, sec.record, sec.fields, d); }});
  }
  return read_record(root, "AppConfig", sections, d);
}

// Takes the parser's result unopened so that syntax and record errors are converted in one place.
// The config is returned only after a complete read, and as each key is required, no initial value
// of AppConfig can hide a missing one.
Result<AppConfig, CoreError> read_tree(Result<Node, ReadError> tree, Dialect d) {
  if (!tree) return Err(CoreError::storage(std::move(tree).error().message));
  AppConfig c;
  if (auto e = read_config(*tree, c, d)) return Err(CoreError::storage(std::move(e->message)));
  return c;
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view app_defaults_yaml() {
  return kDefaultsYaml;
}

// Anything other than Blackhot yields "rainbow", so a new kind needs its own case here.
std::string_view palette_kind_name(PaletteKind k) {
  return k == PaletteKind::Blackhot ? "blackhot" : "rainbow";
}

std::string_view palette_min_source_name(PaletteMinSource s) {
  return s == PaletteMinSource::Fixed ? "fixed" : "quantile";
}

Result<AppConfig, CoreError> AppConfig::from_yaml(std::string_view text) {
  return read_tree(parse_yaml(text), Dialect::Yaml);
}

// The built-in text passes through the same strict reader, so a key added to visit_config must
// also be added to the defaults, or this fails with a missing field.
Result<AppConfig, CoreError> AppConfig::app_defaults() {
  return from_yaml(kDefaultsYaml);
}

// The temporary parser lasts until the whole expression is done, and the tree it returns owns its
// strings.
Result<AppConfig, CoreError> AppConfig::from_snapshot_json(std::string_view text) {
  return read_tree(JsonParser(text).parse_document(), Dialect::Json);
}

// Visits the const config, so the writer receives plain values and cannot change it.
Result<std::string, CoreError> AppConfig::to_snapshot_json() const {
  SnapshotWriter w;
  visit_config(*this, w);
  return w.finish();
}

}  // namespace qv

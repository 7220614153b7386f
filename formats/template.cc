// Reading and validating format template documents.
//
// yaml-cpp's event parser feeds a small tree of our own. We do not use its
// Node API because the template language needs what that API loses: whether
// a scalar was quoted, whether a null was written as nothing or as "~", and
// aliases we can bound (a Node graph shares aliased nodes, but every reader
// that walks it repeats them). The tree shares aliased nodes too and counts
// what they would expand to; past a fixed budget the document is refused.
#include "formats/template.h"

#include <array>
#include <cmath>
#include <functional>
#include <span>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "core/numfmt.h"
#include "formats/utf8.h"

namespace qv::formats {

std::string_view template_source_text(TemplateSource source) {
  return source == TemplateSource::Bundled ? "bundled" : "user";
}

namespace {
constexpr std::array<std::string_view, 3> kLayerKindTexts = {"sensor", "wind", "boundaries"};
constexpr std::array<std::string_view, 2> kSensorTypeTexts = {"tdlas", "sniffer"};
}  // namespace

std::string_view layer_kind_hint_text(LayerKindHint kind) {
  return kLayerKindTexts[static_cast<size_t>(kind)];
}

std::optional<LayerKindHint> parse_layer_kind_hint(std::string_view text) {
  for (size_t i = 0; i < kLayerKindTexts.size(); ++i) {
    if (kLayerKindTexts[i] == text) return static_cast<LayerKindHint>(i);
  }
  return std::nullopt;
}

std::string_view sensor_type_text(SensorType type) {
  return kSensorTypeTexts[static_cast<size_t>(type)];
}

namespace {

// ---------------------------------------------------------------------------
// The document tree.

struct YNode;
using YNodePtr = std::shared_ptr<const YNode>;

struct YNode {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  // Scalars: "?" when plain, "!" when quoted, else the explicit tag.
  // Collections: "?" or "!" when untagged, else the explicit tag.
  std::string tag = "?";
  // Scalar: its value. Null: the null word as written ("~", "null", "Null",
  // "NULL"), or empty when nothing was written.
  std::string text;
  // Sequence: the entries. Mapping: key, value, key, value, ...
  std::vector<YNodePtr> items;
  YAML::Mark mark;
  // Node count plus scalar bytes, with aliased nodes counted at each use.
  uint64_t weight = 1;
};

// What aliases may add to a document, in nodes plus scalar bytes. Real
// templates repeat a few small nodes at most; this leaves ample room while
// keeping a few lines of YAML from expanding into gigabytes.
constexpr uint64_t kAliasBudget = 1'000'000;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

struct TreeError {
  std::string message;
};

bool ends_plain_word(std::string_view rest) {
  if (rest.empty()) return true;
  switch (rest.front()) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case ',':
    case ']':
    case '}':
    case ':':
    case '#':
      return true;
    default:
      return false;
  }
}

// Builds the tree from parser events. yaml-cpp reports "~", "null" and an
// empty value alike as a null; the mark tells them apart, because it points
// at the null word when one was written.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {
    // yaml-cpp's marks do not count a leading byte-order mark.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  }

  YNodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<YNode>();
    node->kind = YNode::Kind::Null;
    node->mark = mark;
    node->text = null_word_at(mark, in_key_position());
    node->weight = 1 + node->text.size();
    finish(std::move(node), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw TreeError{fmt::format("alias refers to a node that contains it at line {} column {}",
                                  mark.line + 1, mark.column + 1)};
    }
    alias_weight_ = saturating_add(alias_weight_, it->second->weight);
    if (alias_weight_ > kAliasBudget) {
      throw TreeError{
          fmt::format("aliases expand the document beyond {} nodes and bytes at line {} column {}",
                      kAliasBudget, mark.line + 1, mark.column + 1)};
    }
    attach(it->second);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto node = std::make_shared<YNode>();
    node->kind = YNode::Kind::Scalar;
    node->mark = mark;
    node->tag = tag;
    node->text = value;
    node->weight = saturating_add(1, value.size());
    finish(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YNode::Kind::Sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YNode::Kind::Mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    std::shared_ptr<YNode> node;
    YAML::anchor_t anchor;
  };

  bool in_key_position() const {
    return !stack_.empty() && stack_.back().node->kind == YNode::Kind::Mapping &&
           stack_.back().node->items.size() % 2 == 0;
  }

  std::string null_word_at(const YAML::Mark& mark, bool key_position) const {
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size()) return {};
    const std::string_view rest = text_.substr(static_cast<size_t>(mark.pos));
    for (std::string_view word : {"~", "null", "Null", "NULL"}) {
      if (rest.substr(0, word.size()) != word) continue;
      std::string_view after = rest.substr(word.size());
      if (!ends_plain_word(after)) continue;
      if (!key_position) {
        // An empty value's mark points at whatever follows it; a null word
        // followed by a colon there is the next key, not this value.
        while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) {
          after.remove_prefix(1);
        }
        if (!after.empty() && after.front() == ':') return {};
      }
      return std::string(word);
    }
    return {};
  }

  void open(YNode::Kind kind, const YAML::Mark& mark, const std::string& tag,
            YAML::anchor_t anchor) {
    auto node = std::make_shared<YNode>();
    node->kind = kind;
    node->mark = mark;
    node->tag = tag;
    stack_.push_back({std::move(node), anchor});
  }

  void close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    finish(std::move(top.node), top.anchor);
  }

  void finish(std::shared_ptr<YNode> node, YAML::anchor_t anchor) {
    YNodePtr done = std::move(node);
    // Anchors are registered only once their node is complete, so an alias
    // inside its own anchored node is refused instead of forming a cycle.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = done;
    attach(std::move(done));
  }

  void attach(YNodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    YNode& parent = *stack_.back().node;
    parent.weight = saturating_add(parent.weight, node->weight);
    parent.items.push_back(std::move(node));
  }

  std::string_view text_;
  std::vector<Open> stack_;
  std::unordered_map<YAML::anchor_t, YNodePtr> anchors_;
  YNodePtr root_;
  uint64_t alias_weight_ = 0;
};

class DiscardEvents final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Exactly one document, as a tree. yaml-cpp throws; nothing escapes here.
Result<YNodePtr, std::string> read_tree(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder))
      return Err(std::string("the text holds no YAML document"));
    DiscardEvents discard;
    if (parser.HandleNextDocument(discard)) {
      return Err(std::string("the text holds more than one YAML document"));
    }
    return builder.root();
  } catch (const TreeError& e) {
    return Err(e.message);
  } catch (const YAML::DeepRecursion& e) {
    return Err(fmt::format("the document nests too deeply at line {} column {}", e.mark.line + 1,
                           e.mark.column + 1));
  } catch (const YAML::Exception& e) {
    return Err(fmt::format("{} at line {} column {}", e.msg, e.mark.line + 1, e.mark.column + 1));
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Scalar typing (the core schema) and the diagnostic form of values.

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::optional<bool> bool_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Digits after a sign with a leading zero ("01", "-007") stay text, so that
// a code such as 01 is not silently read as the number 1.
bool digits_but_not_number(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  if (s.size() < 2 || s.front() != '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> parse_radix(std::string_view digits, unsigned radix) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= radix) return std::nullopt;
    if (v > (UINT64_MAX - d) / radix) return std::nullopt;
    v = v * radix + d;
  }
  return v;
}

// Canonical text of a plain integer (decimal, 0x hex, 0o octal, optional
// sign); absent when the text is not one or does not fit 64 bits.
std::optional<std::string> integer_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude;
  if (s.substr(0, 2) == "0x") {
    magnitude = parse_radix(s.substr(2), 16);
  } else if (s.substr(0, 2) == "0o") {
    magnitude = parse_radix(s.substr(2), 8);
  } else {
    magnitude = parse_radix(s, 10);
  }
  if (!magnitude) return std::nullopt;
  if (!negative || *magnitude == 0) return fmt::format("{}", *magnitude);
  if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return fmt::format("-{}", *magnitude);
}

std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  return ryu_float(v);  // 0.0, 1000.0, 0.00001, 1e16, 1.5e-7
}

std::optional<double> plain_float(std::string_view s) {
  std::string_view unsigned_part = s;
  if (!s.empty() && s.front() == '+') {
    unsigned_part = s.substr(1);
    if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
      return std::nullopt;
    }
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return HUGE_VAL;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // Spelled-out "inf"/"nan" and overflowing literals stay text.
  const auto v = parse_double(unsigned_part);
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

struct Resolved {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Sequence, Mapping, Tagged };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string number;  // canonical text of Integer and Float
};

Resolved resolve_plain(std::string_view s) {
  Resolved r;
  if (is_null_word(s)) return r;
  if (const auto b = bool_word(s)) {
    r.kind = Resolved::Kind::Bool;
    r.boolean = *b;
    return r;
  }
  if (digits_but_not_number(s)) {
    r.kind = Resolved::Kind::String;
    return r;
  }
  if (auto i = integer_text(s)) {
    r.kind = Resolved::Kind::Integer;
    r.number = std::move(*i);
    return r;
  }
  if (auto f = plain_float(s)) {
    r.kind = Resolved::Kind::Float;
    r.number = float_text(*f);
    return r;
  }
  r.kind = Resolved::Kind::String;
  return r;
}

bool is_untagged(const YNode& n) {
  return n.tag == "?" || n.tag == "!";
}

Resolved resolve(const YNode& n) {
  Resolved r;
  switch (n.kind) {
    case YNode::Kind::Null:
      return r;
    case YNode::Kind::Sequence:
      r.kind = is_untagged(n) ? Resolved::Kind::Sequence : Resolved::Kind::Tagged;
      return r;
    case YNode::Kind::Mapping:
      r.kind = is_untagged(n) ? Resolved::Kind::Mapping : Resolved::Kind::Tagged;
      return r;
    case YNode::Kind::Scalar:
      break;
  }
  if (n.tag == "?") return resolve_plain(n.text);
  if (n.tag == "!" || n.tag == std::string(kCoreTagPrefix) + "str") {
    r.kind = Resolved::Kind::String;
    return r;
  }
  r.kind = Resolved::Kind::Tagged;
  return r;
}

std::string tag_display(std::string_view tag) {
  if (tag.substr(0, kCoreTagPrefix.size()) == kCoreTagPrefix) {
    return fmt::format("!!{}", tag.substr(kCoreTagPrefix.size()));
  }
  return std::string(tag);
}

void append_diagnostic(std::string& out, const YNode& n);

void append_untagged(std::string& out, const YNode& n, const Resolved& r) {
  switch (r.kind) {
    case Resolved::Kind::Null:
      out += "Null";
      return;
    case Resolved::Kind::Bool:
      out += r.boolean ? "Bool(true)" : "Bool(false)";
      return;
    case Resolved::Kind::Integer:
    case Resolved::Kind::Float:
      out += fmt::format("Number({})", r.number);
      return;
    case Resolved::Kind::String:
      out += fmt::format("String({})", debug_quote(n.text));
      return;
    case Resolved::Kind::Sequence: {
      out += "Sequence [";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ", ";
        append_diagnostic(out, *n.items[i]);
      }
      out += "]";
      return;
    }
    case Resolved::Kind::Mapping: {
      out += "Mapping {";
      for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
        if (i > 0) out += ", ";
        append_diagnostic(out, *n.items[i]);
        out += ": ";
        append_diagnostic(out, *n.items[i + 1]);
      }
      out += "}";
      return;
    }
    case Resolved::Kind::Tagged:
      break;
  }
}

// The value as a diagnostic names it: Null, Bool(true), Number(1.5),
// String("a"), Sequence [..], Mapping {..}, TaggedValue { tag: .., value: .. }.
void append_diagnostic(std::string& out, const YNode& n) {
  const Resolved r = resolve(n);
  if (r.kind != Resolved::Kind::Tagged) {
    append_untagged(out, n, r);
    return;
  }
  // The tagged node's own value, typed as if it carried no tag.
  Resolved inner;
  switch (n.kind) {
    case YNode::Kind::Sequence:
      inner.kind = Resolved::Kind::Sequence;
      break;
    case YNode::Kind::Mapping:
      inner.kind = Resolved::Kind::Mapping;
      break;
    default:
      inner = resolve_plain(n.text);
      break;
  }
  out += fmt::format("TaggedValue {{ tag: {}, value: ", tag_display(n.tag));
  append_untagged(out, n, inner);
  out += " }";
}

std::string diagnostic(const YNode& n) {
  std::string out;
  append_diagnostic(out, n);
  return out;
}

// What a wrong-typed value was, for "invalid type: X, expected Y".
std::string unexpected(const YNode& n) {
  switch (n.kind) {
    case YNode::Kind::Null:
      return "unit value";
    case YNode::Kind::Sequence:
      return "sequence";
    case YNode::Kind::Mapping:
      return "map";
    case YNode::Kind::Scalar:
      break;
  }
  Resolved r;
  if (n.tag == "?") {
    r = resolve_plain(n.text);
  } else {
    r.kind = Resolved::Kind::String;
  }
  switch (r.kind) {
    case Resolved::Kind::Bool:
      return fmt::format("boolean `{}`", n.text);
    case Resolved::Kind::Integer:
      return fmt::format("integer `{}`", r.number);
    case Resolved::Kind::Float:
      return fmt::format("floating point `{}`", r.number);
    default:
      return fmt::format("string {}", debug_quote(n.text));
  }
}

// ---------------------------------------------------------------------------
// Reading the wire records.

using ReadResult = Result<void, std::string>;

std::string located(const std::string& path, std::string_view message, const YAML::Mark& mark) {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark.line >= 0) out += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
  return out;
}

// Where a node stands. A value written as nothing has no place of its own
// (the parser's mark points at whatever follows), so it gets none.
YAML::Mark where(const YNode& n) {
  if (n.kind == YNode::Kind::Null && n.text.empty()) return YAML::Mark::null_mark();
  return n.mark;
}

auto type_error(const std::string& path, const YNode& n, std::string_view expected) {
  return Err(located(path, fmt::format("invalid type: {}, expected {}", unexpected(n), expected),
                     where(n)));
}

Result<std::string, std::string> read_text(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Scalar || n.kind == YNode::Kind::Null) return n.text;
  return type_error(path, n, "a string");
}

// Keys without a default: a null counts as absent.
Result<std::optional<std::string>, std::string> read_optional_text(const YNode& n,
                                                                   const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<std::string>();
  QV_ASSIGN_OR_RETURN(std::string text, read_text(n, path));
  return std::optional<std::string>(std::move(text));
}

Result<bool, std::string> read_bool(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Scalar && n.tag == "?") {
    if (const auto b = bool_word(n.text)) return *b;
  }
  return type_error(path, n, "a boolean");
}

bool is_custom_tag(const YNode& n) {
  return n.tag.size() > 1 && n.tag.front() == '!';
}

// An enumeration value: a scalar whose text is one of `variants`, or an
// empty scalar tagged "!variant". Returns the variant's index.
Result<size_t, std::string> read_variant(const YNode& n, const std::string& path,
                                         std::span<const std::string_view> variants) {
  if (n.kind != YNode::Kind::Scalar) return type_error(path, n, "variant identifier");
  const bool tagged = is_custom_tag(n);
  const std::string_view name = tagged ? std::string_view(n.tag).substr(1) : n.text;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] != name) continue;
    if (tagged && !is_null_word(n.text)) {
      return Err(located(path, fmt::format("variant `{}` takes no value", name), n.mark));
    }
    return i;
  }
  std::string expected;
  for (size_t i = 0; i < variants.size(); ++i) {
    expected += fmt::format("{}`{}`", i == 0 ? "" : ", ", variants[i]);
  }
  return Err(located(path, fmt::format("unknown variant `{}`, expected one of {}", name, expected),
                     n.mark));
}

// A list: nothing (or a null) reads as the empty list.
Result<std::span<const YNodePtr>, std::string> read_list(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::span<const YNodePtr>();
  if (n.kind == YNode::Kind::Sequence) return std::span<const YNodePtr>(n.items);
  return type_error(path, n, "a sequence");
}

struct FieldSpec {
  std::string_view key;
  bool required;
};

// Undeclared keys are gathered (and a repeated one refused) or skipped.
enum class Undeclared : uint8_t { Gather, Skip };

std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Walks a mapping in document order (a null reads as the empty mapping).
// `on_field(index, value, value_path)` reads one declared key; its error
// ends the walk. Then the required keys are checked in declaration order,
// then repeated undeclared keys.
ReadResult read_record(
    const YNode& n, const std::string& path, std::string_view struct_name,
    std::span<const FieldSpec> fields, Undeclared undeclared,
    const std::function<ReadResult(size_t, const YNode&, const std::string&)>& on_field) {
  if (n.kind != YNode::Kind::Mapping && n.kind != YNode::Kind::Null) {
    return type_error(path, n, fmt::format("struct {}", struct_name));
  }
  std::vector<bool> seen(fields.size(), false);
  std::vector<const YNode*> extra_keys;
  for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
    const YNode& key = *n.items[i];
    const YNode& value = *n.items[i + 1];
    if (key.kind == YNode::Kind::Sequence || key.kind == YNode::Kind::Mapping) {
      if (undeclared == Undeclared::Skip) return type_error(path, key, "field identifier");
      extra_keys.push_back(&key);
      continue;
    }
    size_t index = fields.size();
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key == key.text) index = f;
    }
    if (index == fields.size()) {
      if (undeclared == Undeclared::Gather) extra_keys.push_back(&key);
      continue;
    }
    if (seen[index]) {
      return Err(located(path, fmt::format("duplicate field `{}`", key.text), key.mark));
    }
    seen[index] = true;
    QV_TRY(on_field(index, value, child_path(path, key.text)));
  }
  for (size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return Err(located(path, fmt::format("missing field `{}`", fields[f].key), where(n)));
    }
  }
  std::unordered_set<std::string> extras;
  for (const YNode* key : extra_keys) {
    if (extras.insert(diagnostic(*key)).second) continue;
    const std::string shown =
        resolve(*key).kind == Resolved::Kind::String ? debug_quote(key->text) : diagnostic(*key);
    return Err(located(path, fmt::format("duplicate entry with key {}", shown), key->mark));
  }
  return {};
}

enum class WireFileType : uint8_t { Csv, Other };

struct WireFileFormat {
  bool has_header = false;
  std::string separator = ",";
  std::optional<std::string> comment_prefix;
  std::string decimal_separator = ".";
};

struct WireDataMapping {
  std::optional<ColumnRef> latitude;
  std::optional<ColumnRef> longitude;
  DataMapping rest;  // the other columns and the data values; lat/lon unused
};

struct WireRowFilter {
  std::string header;
  std::vector<YNodePtr> allowed_values;  // typed later: strings and numbers only
};

struct WireTemplate {
  std::string name;
  WireFileType file_type = WireFileType::Other;
  std::string match_regex;
  LayerKindHint layer_kind = LayerKindHint::Sensor;
  std::optional<std::string> primary_value;
  std::optional<SensorType> sensor_type;
  WireFileFormat file_format;
  WireDataMapping data_mapping;
  std::optional<SkipLinesTo> skip_lines_to;
  std::optional<WireRowFilter> row_filter;
};

Result<WireFileType, std::string> read_file_type(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Sequence || n.kind == YNode::Kind::Mapping) {
    return type_error(path, n, "variant identifier");
  }
  const std::string_view text = is_custom_tag(n) ? std::string_view(n.tag).substr(1) : n.text;
  return text == "CSV" ? WireFileType::Csv : WireFileType::Other;
}

Result<std::optional<ColumnRef>, std::string> read_column(const YNode& n, const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<ColumnRef>();
  static constexpr FieldSpec kFields[] = {{"header", true}, {"format", false}};
  ColumnRef col;
  QV_TRY(read_record(n, path, "WireColumnRef", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f == 0) {
                         QV_ASSIGN_OR_RETURN(col.header, read_text(v, p));
                       } else {
                         QV_ASSIGN_OR_RETURN(col.format, read_optional_text(v, p));
                       }
                       return {};
                     }));
  return std::optional<ColumnRef>(std::move(col));
}

Result<DataValue, std::string> read_data_value(const YNode& n, const std::string& path) {
  static constexpr FieldSpec kFields[] = {{"header", true}, {"semantic", false}, {"units", false}};
  DataValue dv;
  QV_TRY(read_record(n, path, "WireDataValue", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       switch (f) {
                         case 0: {
                           QV_ASSIGN_OR_RETURN(dv.header, read_text(v, p));
                           break;
                         }
                         case 1: {
                           QV_ASSIGN_OR_RETURN(dv.semantic, read_optional_text(v, p));
                           break;
                         }
                         default: {
                           QV_ASSIGN_OR_RETURN(dv.units, read_optional_text(v, p));
                           break;
                         }
                       }
                       return {};
                     }));
  return dv;
}

ReadResult read_data_mapping(const YNode& n, const std::string& path, WireDataMapping& out) {
  static constexpr FieldSpec kFields[] = {
      {"latitude", false},   {"longitude", false},      {"date", false},
      {"time", false},       {"altitude", false},       {"pitch", false},
      {"roll", false},       {"heading", false},        {"ground-speed", false},
      {"wind-speed", false}, {"wind-direction", false}, {"wind-height", false},
      {"data-values", false}};
  DataMapping& m = out.rest;
  std::optional<ColumnRef>* const columns[] = {&out.latitude, &out.longitude,    &m.date,
                                               &m.time,       &m.altitude,       &m.pitch,
                                               &m.roll,       &m.heading,        &m.ground_speed,
                                               &m.wind_speed, &m.wind_direction, &m.wind_height};
  return read_record(n, path, "WireDataMapping", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f < std::size(columns)) {
                         QV_ASSIGN_OR_RETURN(*columns[f], read_column(v, p));
                         return {};
                       }
                       QV_ASSIGN_OR_RETURN(auto entries, read_list(v, p));
                       for (size_t i = 0; i < entries.size(); ++i) {
                         QV_ASSIGN_OR_RETURN(
                             DataValue dv,
                             read_data_value(*entries[i], fmt::format("{}[{}]", p, i)));
                         m.data_values.push_back(std::move(dv));
                       }
                       return {};
                     });
}

ReadResult read_file_format(const YNode& n, const std::string& path, WireFileFormat& out) {
  static constexpr FieldSpec kFields[] = {{"has-header", true},
                                          {"separator", false},
                                          {"comment-prefix", false},
                                          {"decimal-separator", false}};
  return read_record(n, path, "WireFileFormat", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       switch (f) {
                         case 0: {
                           QV_ASSIGN_OR_RETURN(out.has_header, read_bool(v, p));
                           break;
                         }
                         case 1: {
                           QV_ASSIGN_OR_RETURN(out.separator, read_text(v, p));
                           break;
                         }
                         case 2: {
                           QV_ASSIGN_OR_RETURN(out.comment_prefix, read_optional_text(v, p));
                           break;
                         }
                         default: {
                           QV_ASSIGN_OR_RETURN(out.decimal_separator, read_text(v, p));
                           break;
                         }
                       }
                       return {};
                     });
}

Result<std::optional<SkipLinesTo>, std::string> read_skip_lines_to(const YNode& n,
                                                                   const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<SkipLinesTo>();
  static constexpr FieldSpec kFields[] = {{"match-regex", true}, {"skip-matched-line", false}};
  SkipLinesTo s;
  QV_TRY(read_record(n, path, "WireSkipLinesTo", kFields, Undeclared::Skip,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f == 0) {
                         QV_ASSIGN_OR_RETURN(s.match_regex, read_text(v, p));
                       } else {
                         QV_ASSIGN_OR_RETURN(s.skip_matched_line, read_bool(v, p));
                       }
                       return {};
                     }));
  return std::optional<SkipLinesTo>(std::move(s));
}

Result<std::optional<WireRowFilter>, std::string> read_row_filter(const YNode& n,
                                                                  const std::string& path) {
  if (n.kind == YNode::Kind::Null) return std::optional<WireRowFilter>();
  static constexpr FieldSpec kFields[] = {{"header", true}, {"allowed-values", true}};
  WireRowFilter rf;
  QV_TRY(read_record(n, path, "WireRowFilter", kFields, Undeclared::Skip,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       if (f == 0) {
                         QV_ASSIGN_OR_RETURN(rf.header, read_text(v, p));
                       } else {
                         QV_ASSIGN_OR_RETURN(auto entries, read_list(v, p));
                         rf.allowed_values.assign(entries.begin(), entries.end());
                       }
                       return {};
                     }));
  return std::optional<WireRowFilter>(std::move(rf));
}

Result<WireTemplate, std::string> read_wire_template(std::string_view text) {
  QV_ASSIGN_OR_RETURN(const YNodePtr root, read_tree(text));
  static constexpr FieldSpec kFields[] = {{"name", true},           {"file-type", true},
                                          {"match-regex", true},    {"layer-kind", false},
                                          {"primary-value", false}, {"sensor-type", false},
                                          {"file-format", true},    {"data-mapping", true},
                                          {"skip-lines-to", false}, {"row-filter", false}};
  WireTemplate w;
  QV_TRY(read_record(*root, "", "WireTemplate", kFields, Undeclared::Gather,
                     [&](size_t f, const YNode& v, const std::string& p) -> ReadResult {
                       switch (f) {
                         case 0: {
                           QV_ASSIGN_OR_RETURN(w.name, read_text(v, p));
                           break;
                         }
                         case 1: {
                           QV_ASSIGN_OR_RETURN(w.file_type, read_file_type(v, p));
                           break;
                         }
                         case 2: {
                           QV_ASSIGN_OR_RETURN(w.match_regex, read_text(v, p));
                           break;
                         }
                         case 3: {
                           QV_ASSIGN_OR_RETURN(const size_t i, read_variant(v, p, kLayerKindTexts));
                           w.layer_kind = static_cast<LayerKindHint>(i);
                           break;
                         }
                         case 4: {
                           QV_ASSIGN_OR_RETURN(w.primary_value, read_optional_text(v, p));
                           break;
                         }
                         case 5: {
                           if (v.kind == YNode::Kind::Null) break;
                           QV_ASSIGN_OR_RETURN(const size_t i,
                                               read_variant(v, p, kSensorTypeTexts));
                           w.sensor_type = static_cast<SensorType>(i);
                           break;
                         }
                         case 6:
                           return read_file_format(v, p, w.file_format);
                         case 7:
                           return read_data_mapping(v, p, w.data_mapping);
                         case 8: {
                           QV_ASSIGN_OR_RETURN(w.skip_lines_to, read_skip_lines_to(v, p));
                           break;
                         }
                         default: {
                           QV_ASSIGN_OR_RETURN(w.row_filter, read_row_filter(v, p));
                           break;
                         }
                       }
                       return {};
                     }));
  return w;
}

// ---------------------------------------------------------------------------
// Validation.

Result<char32_t, FormatError> single_char(const std::string& name, std::string_view label,
                                          std::string_view text) {
  if (text.empty()) {
    return Err(FormatError::invalid_template(
        name, fmt::format("{} must be a single character (got empty string)", label)));
  }
  const auto c = decode_utf8(text);
  if (c && c->length == text.size()) return c->code_point;
  return Err(FormatError::invalid_template(
      name, fmt::format("{} must be a single character (got {})", label, debug_quote(text))));
}

}  // namespace

Result<std::unique_ptr<const re2::RE2>, std::string> compile_template_regex(
    std::string_view pattern) {
  RE2::Options options;  // UTF-8, case-sensitive, not multi-line, "." excludes "\n"
  options.set_log_errors(false);
  options.set_max_mem(kRegexSizeLimit);
  auto re =
      std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re->ok()) return re;
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
    return Err(fmt::format("Compiled regex exceeds size limit of {} bytes.", kRegexSizeLimit));
  }
  return Err(re->error());
}

Result<std::unique_ptr<const re2::RE2>, FormatError> Template::compile_match(const Template& tmpl) {
  auto re = compile_template_regex(tmpl.match_regex);
  if (!re) return Err(FormatError::invalid_regex(tmpl.name, std::move(re).error()));
  return std::move(*re);
}

Result<Template, FormatError> Template::parse(std::string_view yaml, TemplateSource source) {
  auto read = read_wire_template(yaml);
  if (!read) {
    return Err(FormatError::invalid_template(found_template_name(yaml), std::move(read).error()));
  }
  WireTemplate& w = *read;
  const std::string& name = w.name;

  if (w.file_type != WireFileType::Csv) {
    return Err(FormatError::unsupported_file_type(name, "non-CSV"));
  }
  if (!w.data_mapping.latitude) {
    return Err(FormatError::missing_field(name, "data-mapping.latitude"));
  }
  if (!w.data_mapping.longitude) {
    return Err(FormatError::missing_field(name, "data-mapping.longitude"));
  }

  Template t;
  t.file_format.has_header = w.file_format.has_header;
  QV_ASSIGN_OR_RETURN(t.file_format.separator,
                      single_char(name, "file-format.separator", w.file_format.separator));
  QV_ASSIGN_OR_RETURN(
      t.file_format.decimal_separator,
      single_char(name, "file-format.decimal-separator", w.file_format.decimal_separator));
  t.file_format.comment_prefix = std::move(w.file_format.comment_prefix);

  t.data_mapping = std::move(w.data_mapping.rest);
  t.data_mapping.latitude = std::move(*w.data_mapping.latitude);
  t.data_mapping.longitude = std::move(*w.data_mapping.longitude);

  switch (w.layer_kind) {
    case LayerKindHint::Wind:
      if (!t.data_mapping.wind_speed || !t.data_mapping.wind_direction) {
        return Err(FormatError::invalid_template(
            name,
            "WIND layer template requires data-mapping.wind-speed and "
            "data-mapping.wind-direction"));
      }
      break;
    case LayerKindHint::Sensor:
      if (w.primary_value) {
        bool found = false;
        for (const DataValue& dv : t.data_mapping.data_values) {
          found = found || dv.header == *w.primary_value;
        }
        if (!found) {
          return Err(FormatError::invalid_template(
              name, fmt::format("primary-value '{}' does not match any data-values entry",
                                *w.primary_value)));
        }
      }
      break;
    case LayerKindHint::Boundaries:
      break;
  }
  if (w.layer_kind != LayerKindHint::Sensor && w.sensor_type) {
    return Err(
        FormatError::invalid_template(name, "sensor-type is only valid on SENSOR templates"));
  }

  if (w.row_filter) {
    RowFilter rf;
    rf.header = std::move(w.row_filter->header);
    for (const YNodePtr& entry : w.row_filter->allowed_values) {
      const Resolved r = resolve(*entry);
      if (r.kind == Resolved::Kind::String) {
        rf.allowed_values.push_back(entry->text);
      } else if (r.kind == Resolved::Kind::Integer || r.kind == Resolved::Kind::Float) {
        rf.allowed_values.push_back(r.number);
      } else {
        return Err(FormatError::invalid_template(
            name,
            fmt::format("row-filter.allowed-values entries must be strings or numbers (got {})",
                        diagnostic(*entry))));
      }
    }
    if (rf.allowed_values.empty()) {
      return Err(
          FormatError::invalid_template(name, "row-filter.allowed-values must not be empty"));
    }
    t.row_filter = std::move(rf);
  }

  t.name = std::move(w.name);
  t.source = source;
  t.layer_kind = w.layer_kind;
  t.sensor_type = w.sensor_type;
  t.primary_value = std::move(w.primary_value);
  t.match_regex = std::move(w.match_regex);
  t.skip_lines_to = std::move(w.skip_lines_to);

  QV_TRY(compile_match(t));
  return t;
}

std::string found_template_name(std::string_view text) {
  while (true) {
    const size_t nl = text.find('\n');
    const std::string_view line = trim_start_white_space(text.substr(0, nl));
    if (line.substr(0, 5) == "name:") {
      std::string_view name = trim_white_space(line.substr(5));
      const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
      while (!name.empty() && is_quote(name.front())) name.remove_prefix(1);
      while (!name.empty() && is_quote(name.back())) name.remove_suffix(1);
      return std::string(name);
    }
    if (nl == std::string_view::npos) return "<unknown>";
    text.remove_prefix(nl + 1);
  }
}

}  // namespace qv::formats

#include "formats/yaml_tree.h"

#include <cmath>
#include <functional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "core/numfmt.h"
#include "core/yaml_events.h"
#include "formats/error.h"
#include "formats/utf8.h"

namespace qv::formats::yaml_tree {

// ---------------------------------------------------------------------------
// The document tree.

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

// Exactly one document, as a tree. yaml-cpp throws; nothing escapes here.
Result<YNodePtr, std::string> read_tree(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder(text);
    if (!parser.HandleNextDocument(builder))
      return Err(std::string("the text holds no YAML document"));
    IgnoreYamlEvents discard;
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

}  // namespace qv::formats::yaml_tree

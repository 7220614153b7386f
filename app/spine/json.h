// Compact JSON text for replies, events and error objects, written member by
// member so that key order and number forms are exactly ours: integers in
// plain decimal, floats in their shortest round-trip form, a non-finite
// float as null. Strings are escaped by nlohmann-json; bytes that are not
// UTF-8 (a path read from the file system) become U+FFFD instead of failing.
// Also the one reader of JSON from outside whose depth is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qv::app {

// The deepest nesting of arrays and objects taken from outside (command
// arguments). Copying or writing a value recurses once per level, so a
// deeper text could exhaust the stack; real arguments nest a few levels.
inline constexpr int kMaxJsonNesting = 128;

enum class JsonReadFault : uint8_t { NotJson, TooDeep };

// One JSON value, as nlohmann reads it, or the fault: TooDeep when arrays
// and objects nest more than max_nesting levels (a top-level object is one
// level). The deep part is never built, so any depth is safe to refuse.
Result<nlohmann::json, JsonReadFault> parse_json_bounded(std::string_view text,
                                                         int max_nesting = kMaxJsonNesting);

// JSON text that is already written (a nested record, a stored document).
struct JsonRaw {
  std::string text;
};

void append_json_string(std::string& out, std::string_view s);
void append_json(std::string& out, std::nullopt_t);
void append_json(std::string& out, bool v);
void append_json(std::string& out, double v);
// The float's own shortest digits (0.1f writes "0.1"), not its widened value.
void append_json(std::string& out, float v);
void append_json(std::string& out, std::string_view v);
inline void append_json(std::string& out, const std::string& v) {
  append_json(out, std::string_view(v));
}
inline void append_json(std::string& out, const char* v) {
  append_json(out, std::string_view(v));
}
void append_json(std::string& out, const nlohmann::json& v);
inline void append_json(std::string& out, const JsonRaw& v) {
  out += v.text;
}

// Declared before any definition so that nested containers and records
// find each other whatever their order.
template <class T>
void append_json(std::string& out, const std::optional<T>& v);
template <class T>
void append_json(std::string& out, const std::vector<T>& v);
template <class R>
requires requires(const R& r, std::string& s) {
  r.append_json(s);
}
void append_json(std::string& out, const R& r);

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) void append_json(std::string& out,
                                                                             I v) {
  if constexpr (std::is_signed_v<I>) {
    out += std::to_string(static_cast<long long>(v));
  } else {
    out += std::to_string(static_cast<unsigned long long>(v));
  }
}

template <class T>
void append_json(std::string& out, const std::optional<T>& v) {
  if (v) {
    append_json(out, *v);
  } else {
    out += "null";
  }
}

template <class T>
void append_json(std::string& out, const std::vector<T>& v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.push_back(',');
    append_json(out, v[i]);
  }
  out.push_back(']');
}

// Records write themselves through a member append_json(std::string&).
template <class R>
requires requires(const R& r, std::string& s) {
  r.append_json(s);
}
void append_json(std::string& out, const R& r) {
  r.append_json(out);
}

template <class T>
std::string to_json(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// Writes one object's members in call order: JsonObject o(out); o.field(..);
// o.close();
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  template <class T>
  JsonObject& field(std::string_view key, const T& value) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, key);
    out_.push_back(':');
    append_json(out_, value);
    return *this;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// The text of any JSON value in compact form, objects with their members in
// ascending byte order of their keys (nlohmann's own map order).
std::string dump_json(const nlohmann::json& v);

}  // namespace qv::app

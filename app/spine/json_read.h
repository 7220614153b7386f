// Reading JSON values strictly by kind, with the error texts the page and
// the per-user files show: "invalid type: {}, expected {}" for a value of the
// wrong JSON type and "invalid value: {}, expected {}" for an integer outside
// the kind's range. The dispatcher reads command arguments with these, and
// the per-user files (recent, onboarding, terms) read their members with them.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/saturate.h"

namespace qv::app {

// Value kinds and their decoding: ArgKind<T>::decode gives the value or the
// failure text ("invalid type: …, expected …").

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
std::string describe_json(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& v, std::string_view expected);
std::string invalid_value(const nlohmann::json& v, std::string_view expected);

template <class T>
struct ArgKind;  // specialised per accepted C++ type

namespace detail {
template <class I>
Result<I, std::string> decode_integer(const nlohmann::json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return Err(invalid_value(v, expected));
    }
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    const auto s = v.get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        (s > 0 &&
         static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<I>::max()))) {
      return Err(invalid_value(v, expected));
    }
    return static_cast<I>(s);
  }
  return Err(invalid_type(v, expected));
}
}  // namespace detail

#define QV_INTEGER_ARG_KIND(T, NAME)                                \
  template <>                                                       \
  struct ArgKind<T> {                                               \
    static constexpr std::string_view kExpected = NAME;             \
    static Result<T, std::string> decode(const nlohmann::json& v) { \
      return detail::decode_integer<T>(v, kExpected);               \
    }                                                               \
  };
QV_INTEGER_ARG_KIND(int64_t, "i64")
QV_INTEGER_ARG_KIND(uint64_t, "u64")
QV_INTEGER_ARG_KIND(uint32_t, "u32")
QV_INTEGER_ARG_KIND(uint16_t, "u16")
QV_INTEGER_ARG_KIND(uint8_t, "u8")
#undef QV_INTEGER_ARG_KIND

template <>
struct ArgKind<double> {
  static constexpr std::string_view kExpected = "f64";
  static Result<double, std::string> decode(const nlohmann::json& v) {
    if (!v.is_number()) return Err(invalid_type(v, kExpected));
    return v.get<double>();
  }
};

template <>
struct ArgKind<float> {
  static constexpr std::string_view kExpected = "f32";
  static Result<float, std::string> decode(const nlohmann::json& v) {
    if (!v.is_number()) return Err(invalid_type(v, kExpected));
    return narrow_to_float(v.get<double>());
  }
};

template <>
struct ArgKind<bool> {
  static constexpr std::string_view kExpected = "a boolean";
  static Result<bool, std::string> decode(const nlohmann::json& v) {
    if (!v.is_boolean()) return Err(invalid_type(v, kExpected));
    return v.get<bool>();
  }
};

template <>
struct ArgKind<std::string> {
  static constexpr std::string_view kExpected = "a string";
  static Result<std::string, std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return Err(invalid_type(v, kExpected));
    return v.get<std::string>();
  }
};

// Any JSON value, taken unchanged.
template <>
struct ArgKind<nlohmann::json> {
  static Result<nlohmann::json, std::string> decode(const nlohmann::json& v) { return v; }
};

template <class T>
struct ArgKind<std::vector<T>> {
  static constexpr std::string_view kExpected = "a sequence";
  static Result<std::vector<T>, std::string> decode(const nlohmann::json& v) {
    if (!v.is_array()) return Err(invalid_type(v, kExpected));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto item = ArgKind<T>::decode(element);
      if (!item) return Err(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  }
};

template <class T>
struct ArgKind<std::optional<T>> {
  static constexpr bool kOptional = true;
  static Result<std::optional<T>, std::string> decode(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>();
    auto inner = ArgKind<T>::decode(v);
    if (!inner) return Err(std::move(inner).error());
    return std::optional<T>(std::move(*inner));
  }
};

// Records (argument objects read by their own rules) declare
//   static Result<R, std::string> decode(const nlohmann::json&);
template <class R>
requires requires(const nlohmann::json& v) {
  { R::decode(v) } -> std::same_as<Result<R, std::string>>;
}
struct ArgKind<R> {
  static Result<R, std::string> decode(const nlohmann::json& v) { return R::decode(v); }
};

template <class T>
inline constexpr bool kIsOptionalArg = false;
template <class T>
inline constexpr bool kIsOptionalArg<std::optional<T>> = true;

}  // namespace qv::app

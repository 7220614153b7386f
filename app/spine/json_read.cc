// Descriptions of JSON values for the decoding error texts.
#include "app/spine/json_read.h"

#include <cmath>

#include <fmt/format.h>

#include "app/spine/json.h"
#include "core/numfmt.h"

namespace qv::app {

// Puts a JSON value into words for error texts, scalars with their content and containers by kind
// alone, so a large array or object cannot swell the message; the two wrappers below add what was
// expected.
std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    // Kept apart from the signed case because a value above the int64_t maximum would come out
    // negative: 18446744073709551615 would read as -1.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      std::string text = display_float(d);
      // A float keeps a visible decimal point: 1.0, not 1.
      if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string: {
      std::string out = "string ";
      // Quotes and escapes the text, so a line break inside the string cannot split the message.
      append_json_string(out, v.get_ref<const std::string&>());
      return out;
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "byte array";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

// For the right type but out of range: 300 read as u8 gives "invalid value: integer `300`,
// expected u8".
std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json(v), expected);
}

}  // namespace qv::app

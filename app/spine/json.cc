// Compact JSON writers shared by replies, events and error objects.
#include "app/spine/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "app/spine/handle.h"
#include "core/numfmt.h"

namespace qv::app {

namespace {
constexpr auto kReplaceInvalid = nlohmann::json::error_handler_t::replace;
}

void append_json_string(std::string& out, std::string_view s) {
  out += json_string(s);
}

void append_json(std::string& out, std::nullopt_t) {
  out += "null";
}

void append_json(std::string& out, bool v) {
  out += v ? "true" : "false";
}

void append_json(std::string& out, double v) {
  append_json_float(out, v);
}

void append_json(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The float's shortest digits read back as a double keep those digits, so
  // the double writer lays them out without the widening noise.
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;  // 32 bytes always suffice for a float
  const auto widened = parse_double(std::string_view(buf.data(), end - buf.data()));
  append_json_float(out, widened.value_or(static_cast<double>(v)));
}

void append_json(std::string& out, std::string_view v) {
  append_json_string(out, v);
}

void append_json(std::string& out, const nlohmann::json& v) {
  out += dump_json(v);
}

Result<nlohmann::json, JsonReadFault> parse_json_bounded(std::string_view text, int max_nesting) {
  using Event = nlohmann::json::parse_event_t;
  bool too_deep = false;
  // depth counts the containers around the one that starts; refusing it
  // drops its contents unbuilt while the (iterative) parser goes on.
  const nlohmann::json::parser_callback_t keep = [&](int depth, Event ev, nlohmann::json&) {
    if ((ev == Event::object_start || ev == Event::array_start) && depth >= max_nesting) {
      too_deep = true;
      return false;
    }
    return true;
  };
  nlohmann::json v = nlohmann::json::parse(text, keep, /*allow_exceptions=*/false);
  if (too_deep) return Err(JsonReadFault::TooDeep);
  if (v.is_discarded()) return Err(JsonReadFault::NotJson);
  return v;
}

std::string dump_json(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, kReplaceInvalid);
}

}  // namespace qv::app

// GeoJSON writers of the point and wind layers.
#include "tiles/geojson.h"

#include <nlohmann/json.hpp>

#include "core/numfmt.h"

namespace qv::tiles {

namespace {

void open_point(std::string& out, bool first, double lon, double lat) {
  if (!first) out += ',';
  out += R"({"type":"Feature","geometry":{"type":"Point","coordinates":[)";
  append_json_float(out, lon);
  out += ',';
  append_json_float(out, lat);
  out += R"(]},"properties":{)";
}

const std::vector<float>& column(const SensorColumns& c, SensorColumn attr) {
  switch (attr) {
    case SensorColumn::Altitude:
      return c.altitude;
    case SensorColumn::AltTtf:
      return c.alt_ttf;
    case SensorColumn::Value:
      break;
  }
  return c.value;
}

}  // namespace

std::string sensor_points_geojson(const SensorColumns& columns, SensorColumn attr) {
  const std::vector<float>& values = column(columns, attr);
  std::string out = R"({"type":"FeatureCollection","features":[)";
  out.reserve(out.size() + columns.size() * 140);
  for (size_t i = 0; i < columns.size(); ++i) {
    open_point(out, i == 0, columns.lon[i], columns.lat[i]);
    out += R"("lat":)";
    append_json_float(out, columns.lat[i]);
    out += R"(,"lon":)";
    append_json_float(out, columns.lon[i]);
    out += R"(,"value":)";
    append_json_float(out, i < values.size() ? static_cast<double>(values[i]) : NAN);
    out += "}}";
  }
  out += "]}";
  return out;
}

std::string wind_geojson(const std::vector<WindSample>& samples) {
  std::string out = R"({"type":"FeatureCollection","features":[)";
  for (size_t i = 0; i < samples.size(); ++i) {
    const WindSample& s = samples[i];
    open_point(out, i == 0, s.lon, s.lat);
    out += R"("speed_ms":)";
    append_json_float(out, s.speed_ms);
    out += R"(,"direction_deg":)";
    append_json_float(out, s.direction_deg);
    out += R"(,"height_m":)";
    if (s.height_m) {
      append_json_float(out, *s.height_m);
    } else {
      out += "null";
    }
    out += R"(,"ts_ms":)";
    out += s.ts_ms ? std::to_string(*s.ts_ms) : "null";
    out += R"(,"rose":)";
    out += s.rose ? nlohmann::json(s.rose->to_json()).dump() : "null";
    out += "}}";
  }
  out += "]}";
  return out;
}

}  // namespace qv::tiles

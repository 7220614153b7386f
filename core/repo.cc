// Names of the sensor columns the repositories accept.
#include "core/repo.h"

namespace qv {

std::string_view sensor_column_name(SensorColumn c) {
  switch (c) {
    case SensorColumn::Value:
      return "value";
    case SensorColumn::Altitude:
      return "altitude";
    case SensorColumn::AltTtf:
      return "alt_ttf";
  }
  return "value";
}

std::optional<SensorColumn> parse_sensor_column(std::string_view name) {
  if (name == "value") return SensorColumn::Value;
  if (name == "altitude") return SensorColumn::Altitude;
  if (name == "alt_ttf") return SensorColumn::AltTtf;
  return std::nullopt;
}

}  // namespace qv

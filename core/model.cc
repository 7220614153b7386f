// Logic carried by the model records: column filling, the wind vector
// average, the rose's JSON form and the debug texts used in errors.
#include "core/model.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/numfmt.h"
#include "core/saturate.h"

namespace qv {

std::string LayerId::debug() const {
  return fmt::format("LayerId({})", value);
}

std::string LayerId::debug_pretty() const {
  return fmt::format("LayerId(\n    {},\n)", value);
}

std::string_view layer_kind_text(LayerKind k) {
  switch (k) {
    case LayerKind::Sensor:
      return "sensor";
    case LayerKind::Wind:
      return "wind";
    case LayerKind::Boundaries:
      return "boundaries";
    case LayerKind::Plumes:
      return "plumes";
    case LayerKind::Leaks:
      return "leaks";
  }
  return "sensor";
}

std::string_view layer_kind_debug(LayerKind k) {
  switch (k) {
    case LayerKind::Sensor:
      return "Sensor";
    case LayerKind::Wind:
      return "Wind";
    case LayerKind::Boundaries:
      return "Boundaries";
    case LayerKind::Plumes:
      return "Plumes";
    case LayerKind::Leaks:
      return "Leaks";
  }
  return "Sensor";
}

std::optional<LayerKind> parse_layer_kind(std::string_view text) {
  for (LayerKind k : kAllLayerKinds) {
    if (layer_kind_text(k) == text) return k;
  }
  return std::nullopt;
}

float missing_f32() noexcept {
  const uint32_t bits = 0x7FC00000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

namespace {
float narrow(const std::optional<double>& v) {
  // Rounds to nearest, overflows to infinity and keeps NaN: exactly the
  // narrowing the columns want.
  return v ? narrow_to_float(*v) : missing_f32();
}
}  // namespace

SensorColumns SensorColumns::with_capacity(size_t n) {
  SensorColumns c;
  if (n == 0) return c;
  c.lat.reserve(n);
  c.lon.reserve(n);
  c.file_idx.reserve(n);
  c.value.reserve(n);
  c.altitude.reserve(n);
  c.alt_ttf.reserve(n);
  c.ts_ms.reserve(n);
  c.pitch.reserve(n);
  c.roll.reserve(n);
  c.heading.reserve(n);
  c.ground_speed.reserve(n);
  return c;
}

void SensorColumns::push_point(uint32_t file_idx_value, const SensorPoint& p) {
  lat.push_back(p.lat);
  lon.push_back(p.lon);
  file_idx.push_back(file_idx_value);
  value.push_back(narrow(p.value));
  altitude.push_back(narrow(p.altitude));
  alt_ttf.push_back(narrow(p.alt_ttf));
  ts_ms.push_back(p.ts_ms ? *p.ts_ms : kMissingTs);
  pitch.push_back(narrow(p.pitch));
  roll.push_back(narrow(p.roll));
  heading.push_back(narrow(p.heading));
  ground_speed.push_back(narrow(p.ground_speed));
}

namespace {
template <class T>
void append_column(std::vector<T>& dst, const std::vector<T>& src) {
  // Copy the source length first: src may be dst itself.
  const size_t n = src.size();
  dst.reserve(dst.size() + n);
  for (size_t i = 0; i < n; ++i) dst.push_back(src[i]);
}
}  // namespace

void SensorColumns::append(const SensorColumns& o) {
  append_column(lat, o.lat);
  append_column(lon, o.lon);
  append_column(file_idx, o.file_idx);
  append_column(value, o.value);
  append_column(altitude, o.altitude);
  append_column(alt_ttf, o.alt_ttf);
  append_column(ts_ms, o.ts_ms);
  append_column(pitch, o.pitch);
  append_column(roll, o.roll);
  append_column(heading, o.heading);
  append_column(ground_speed, o.ground_speed);
}

void WindAccumulator::add(const WindSample& s) {
  const double r = s.direction_deg * 0.017453292519943295;
  sum_speed_sin += s.speed_ms * std::sin(r);
  sum_speed_cos += s.speed_ms * std::cos(r);
  sum_lat += s.lat;
  sum_lon += lon_unwrap(s.lon);
  if (s.height_m) {
    sum_height += *s.height_m;
    height_count += 1;
  }
  if (s.ts_ms) {
    const int64_t t = *s.ts_ms;
    if (!min_ts_ms || t < *min_ts_ms) min_ts_ms = t;
    if (!max_ts_ms || t > *max_ts_ms) max_ts_ms = t;
  }
  count += 1;
}

std::optional<WindSample> WindAccumulator::finish() const {
  if (count == 0) return std::nullopt;
  const double n = static_cast<double>(count);
  const double ms = sum_speed_sin / n;
  const double mc = sum_speed_cos / n;
  WindSample out;
  out.speed_ms = std::sqrt(mc * mc + ms * ms);
  const double a = std::atan2(ms, mc) * 57.29577951308232;
  double d = std::fmod(a, 360.0);
  if (d < 0) d += 360.0;
  out.direction_deg = d;
  out.lat = sum_lat / n;
  out.lon = wrap_lon(sum_lon / n);
  if (height_count > 0) out.height_m = sum_height / static_cast<double>(height_count);
  if (min_ts_ms && max_ts_ms) {
    out.ts_ms = *min_ts_ms + (*max_ts_ms - *min_ts_ms) / 2;
  }
  return out;
}

std::string WindRose::to_json() const {
  std::string s = fmt::format("{{\"sectors\":{},\"speed_bin_edges\":[", sectors);
  for (size_t i = 0; i < speed_bin_edges.size(); ++i) {
    if (i) s.push_back(',');
    append_json_float(s, speed_bin_edges[i]);
  }
  s += "],\"counts\":[";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) s.push_back(',');
    s.push_back('[');
    for (size_t j = 0; j < counts[i].size(); ++j) {
      if (j) s.push_back(',');
      s += std::to_string(counts[i][j]);
    }
    s.push_back(']');
  }
  s += "],\"sector_pct\":[";
  for (size_t i = 0; i < sector_pct.size(); ++i) {
    if (i) s.push_back(',');
    append_json_float(s, sector_pct[i]);
  }
  s += fmt::format("],\"total\":{}}}", total);
  return s;
}

std::optional<WindRose> WindRose::from_json(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || j.size() != 5) return std::nullopt;
  auto u32 = [](const nlohmann::json& v) -> std::optional<uint32_t> {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto x = v.get<uint64_t>();
    if (x > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(x);
  };
  auto f64s = [](const nlohmann::json& v) -> std::optional<std::vector<double>> {
    if (!v.is_array()) return std::nullopt;
    std::vector<double> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_number()) return std::nullopt;
      out.push_back(e.get<double>());
    }
    return out;
  };
  WindRose r;
  const auto sectors = j.find("sectors");
  const auto edges = j.find("speed_bin_edges");
  const auto counts = j.find("counts");
  const auto pct = j.find("sector_pct");
  const auto total = j.find("total");
  if (sectors == j.end() || edges == j.end() || counts == j.end() || pct == j.end() ||
      total == j.end()) {
    return std::nullopt;
  }
  const auto s = u32(*sectors);
  const auto t = u32(*total);
  auto e = f64s(*edges);
  auto p = f64s(*pct);
  if (!s || !t || !e || !p || !counts->is_array()) return std::nullopt;
  for (const auto& row : *counts) {
    if (!row.is_array()) return std::nullopt;
    std::vector<uint32_t> out;
    out.reserve(row.size());
    for (const auto& c : row) {
      const auto v = u32(c);
      if (!v) return std::nullopt;
      out.push_back(*v);
    }
    r.counts.push_back(std::move(out));
  }
  r.sectors = *s;
  r.total = *t;
  r.speed_bin_edges = std::move(*e);
  r.sector_pct = std::move(*p);
  return r;
}

}  // namespace qv

// The QC record, the checks of a sensor layer, the QC job and the commands.
// Every text a check prints is fixed here; numbers go in with fixed decimals.
#include "app/commands/qc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "algorithms/qc.h"
#include "app/commands/layers.h"
#include "app/commands/project.h"
#include "app/commands/qc_pdf.h"
#include "app/commands/records.h"
#include "app/spine/json.h"
#include "core/civil_time.h"
#include "core/longitude.h"
#include "storage/store.h"

namespace qv::app::commands {

// ---------------------------------------------------------------------------
// The record

namespace {
// Indexed by the status's numeric value, so the order here must follow the enumerators' order. The
// same texts are used for writing and for decoding, which keeps the two in step.
constexpr std::array<std::string_view, 3> kStatusTexts = {"good", "warning", "skipped"};
}  // namespace

std::string_view qc_status_text(QcStatus s) {
  return kStatusTexts[static_cast<size_t>(s)];
}

}  // namespace qv::app::commands

namespace qv::app {

// A status: its text, or an object whose one member is the text with null.
template <>
struct ArgKind<commands::QcStatus> {
  using QcStatus = commands::QcStatus;
  static Result<QcStatus, std::string> decode(const nlohmann::json& v) {
    auto variant = [](const std::string& text) -> Result<QcStatus, std::string> {
      // Compares with the texts that append_json writes, so whatever it wrote is accepted here;
      // the comparison is exact, and \"Good\" is refused.
      for (auto s : {QcStatus::Good, QcStatus::Warning, QcStatus::Skipped}) {
        if (text == commands::qc_status_text(s)) return s;
      }
      return Err(
          fmt::format("unknown variant `{}`, expected one of `good`, `warning`, `skipped`", text));
    };
    if (v.is_string()) return variant(v.get<std::string>());
    if (v.is_object()) {
      // For example {\"good\": null} decodes to Good, while an empty object or one with two keys
      // is refused here. The key is looked up before its value is examined, so an unknown key is
      // reported first.
      if (v.size() != 1) return Err(invalid_value(v, "map with a single key"));
      QV_ASSIGN_OR_RETURN(QcStatus s, variant(v.begin().key()));
      if (!v.begin().value().is_null()) return Err(invalid_type(v.begin().value(), "unit"));
      return s;
    }
    return Err(invalid_type(v, "string or map"));
  }
};

}  // namespace qv::app

namespace qv::app::commands {

// The keys must match those in decode below: a result sent to the page comes back through
// qc_export_pdf and is read with them.
void QcCheck::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("status", qc_status_text(status))
      .field("group", group)
      .field("name", name)
      .field("observation", observation)
      .field("reference", reference)
      .field("explanation", explanation);
  o.close();
}

Result<QcCheck, std::string> QcCheck::decode(const nlohmann::json& v) {
  // Built on the first call and shared by later ones; the initialization of a local static is safe
  // when several threads arrive together.
  static const std::vector<RecordField<QcCheck>> fields = {
      record_field("status", &QcCheck::status),
      record_field("group", &QcCheck::group),
      record_field("name", &QcCheck::name),
      record_field("observation", &QcCheck::observation),
      record_field("reference", &QcCheck::reference),
      record_field("explanation", &QcCheck::explanation),
  };
  return decode_record(v, "QcCheck", fields);
}

void QcResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("layerName", layer_name)
      .field("sensorModel", sensor_model)
      .field("sensorTypeLabel", sensor_type_label)
      .field("dataTimeUtc", data_time_utc)
      .field("dataTimeLocal", data_time_local)
      .field("totalRecords", total_records)
      .field("valueFrequencyHz", value_frequency_hz)
      .field("valueMin", value_min)
      .field("valueMax", value_max)
      .field("checks", checks)
      .field("overallOk", overall_ok);
  o.close();
}

// Reads back what append_json wrote, with the checks nested as QcCheck records. A member added to
// one of the two lists must be added to the other, or it is lost or refused on the way to the PDF.
Result<QcResult, std::string> QcResult::decode(const nlohmann::json& v) {
  static const std::vector<RecordField<QcResult>> fields = {
      record_field("layerName", &QcResult::layer_name),
      record_field("sensorModel", &QcResult::sensor_model),
      record_field("sensorTypeLabel", &QcResult::sensor_type_label),
      record_field("dataTimeUtc", &QcResult::data_time_utc),
      record_field("dataTimeLocal", &QcResult::data_time_local),
      record_field("totalRecords", &QcResult::total_records),
      record_field("valueFrequencyHz", &QcResult::value_frequency_hz),
      record_field("valueMin", &QcResult::value_min),
      record_field("valueMax", &QcResult::value_max),
      record_field("checks", &QcResult::checks),
      record_field("overallOk", &QcResult::overall_ok),
  };
  return decode_record(v, "QcResult", fields);
}

// ---------------------------------------------------------------------------
// Times

std::pair<std::string, std::string> split_date_time(int64_t ms) {
  // Rounding down, not toward zero, keeps times before 1970 right: -1 ms gives second -1, day -1
  // and second of day 86399, which prints as 1969-12-31 23:59:59. Fractions of a second are
  // dropped.
  const int64_t seconds = floor_div(ms, 1000);
  const int64_t days = floor_div(seconds, 86400);
  // Lies in 0 to 86399 because the day was rounded down, so the fields below are never negative;
  // 3661 prints as 01:01:01.
  const int64_t sod = seconds - days * 86400;
  const CivilDate c = civil_from_days(days);
  return {fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day),
          fmt::format("{:02}:{:02}:{:02}", sod / 3600, sod / 60 % 60, sod % 60)};
}

std::string format_time_range(int64_t first_ms, int64_t last_ms) {
  const auto [date_a, time_a] = split_date_time(first_ms);
  const auto [date_b, time_b] = split_date_time(last_ms);
  // The date is written once when both ends fall on the same day: 0 and 3600000 give 1970-01-01
  // 00:00:00 – 01:00:00. The ends are printed in the order given, so the caller passes the earlier
  // one first.
  if (date_a == date_b) return fmt::format("{} {} \u2013 {}", date_a, time_a, time_b);
  return fmt::format("{} {} \u2013 {} {}", date_a, time_a, date_b, time_b);
}

// Sort key for the result's checks. The names must equal the group texts the builders pass to
// make(); a group not listed here gets 255 and sorts last.
uint8_t qc_group_rank(std::string_view group) {
  if (group == "Positioning") return 0;
  if (group == "Readings") return 1;
  if (group == "Altitude") return 2;
  if (group == "Wind") return 3;
  return 255;
}

// A type without a label of its own is shown under its stored text, and only an absent one becomes
// Unknown.
std::string sensor_type_label(const std::optional<std::string>& sensor_type) {
  if (!sensor_type) return "Unknown";
  if (*sensor_type == "tdlas") return "Column (TDLAS)";
  if (*sensor_type == "sniffer") return "Point source (sniffer)";
  return *sensor_type;
}

// ---------------------------------------------------------------------------
// The measures: one pass over the records each, computed once.

namespace {

// One non-finite coordinate is enough to make the position unusable.
bool has_coords(const SensorPoint& p) {
  return std::isfinite(p.lat) && std::isfinite(p.lon);
}
// An absent, NaN or infinite value counts as no reading. The value range, the logging rate and the
// missing-value share all use this test, so they agree on what was measured.
bool has_reading(const SensorPoint& p) {
  return p.value && std::isfinite(*p.value);
}
// The total must not be 0, as 0/0 gives NaN. run_qc_impl refuses a layer without records, and
// check_altitude calls this only with TTF heights present.
double pct(size_t count, size_t total) {
  return static_cast<double>(count) / static_cast<double>(total) * 100.0;
}

// Decimal places of a coordinate: the smallest k in 0..7 at which it is a
// multiple of 10^-k within the tolerance; 8 when none is.
int decimals_of(double x) {
  static constexpr std::array<double, 8> kPow10 = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
  // The sign does not matter to the number of decimals, so negative coordinates are handled as
  // positive ones.
  const double a = std::fabs(x);
  for (int k = 0; k < 8; ++k) {
    const double p = kPow10[static_cast<size_t>(k)];
    // For 12.34 the distances are 0.34 at k = 0, 0.04 at k = 1 and about 0 at k = 2, so with a
    // tolerance under 0.04 the answer is 2. Trailing zeros leave no trace in a double: 12.50
    // counts as one decimal.
    if (std::fabs(std::round(a * p) / p - a) <= kQcDecimalTolerance) return k;
  }
  return 8;
}

// Filled once by measure() and then only read by the checks. An absent optional means that the
// quantity could not be determined, and each check decides whether that makes it skipped or left
// out.
struct Measures {
  size_t n = 0;
  double missing_coords_pct = 0;
  std::optional<int> decimals;  // absent: no record has coordinates
  double missing_value_pct = 0;
  // Absent when no file has two timed readings at different times.
  std::optional<double> frequency_hz;
  std::optional<algo::qc::StartPositionCounts> starts;
  std::vector<double> ttf;   // finite TTF heights, record order
  std::vector<double> baro;  // finite barometric altitudes
  std::optional<std::string> sensor_model;
  std::optional<WindSummary> wind;
};

// Readings per second, pooled over the files: total readings divided by total measured time. Each
// file has its own span, so the pause between two flights does not lower the rate. 101 readings in
// 10 s and 51 in another file's 10 s give 152 / 20 = 7.6 Hz.
std::optional<double> frequency_of(std::span<const std::pair<uint32_t, SensorPoint>> records) {
  struct Span {
    // The limits start reversed so that the first timestamp replaces both of them.
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t max = std::numeric_limits<int64_t>::min();
    uint64_t count = 0;
  };
  std::unordered_map<uint32_t, Span> files;
  for (const auto& [file, p] : records) {
    // Rows without a usable reading are left out, so this is the rate of readings and can be lower
    // than the rate of rows.
    if (!p.ts_ms || !has_reading(p)) continue;
    Span& s = files[file];
    s.min = std::min(s.min, *p.ts_ms);
    s.max = std::max(s.max, *p.ts_ms);
    ++s.count;
  }
  uint64_t count = 0;
  double seconds = 0;
  for (const auto& [file, s] : files) {
    // A lone reading, or several with the same time, covers no duration; counting it would raise
    // the total without adding any seconds.
    if (s.count < 2 || s.max <= s.min) continue;
    count += s.count;
    seconds += static_cast<double>(s.max - s.min) / 1000.0;
  }
  // The sum is exactly 0 only when no file passed the test above, because each one that passes
  // adds at least a millisecond. This also keeps the division below from dividing by zero.
  if (seconds == 0) return std::nullopt;
  return static_cast<double>(count) / seconds;
}

std::optional<algo::qc::StartPositionCounts> start_positions(
    std::span<const std::pair<uint32_t, SensorPoint>> records) {
  // Each file is treated as one flight. The ordered map hands the flights over by ascending file
  // id, independent of the order of the records.
  std::map<uint32_t, std::vector<SensorPoint>> by_file;
  for (const auto& [file, p] : records) by_file[file].push_back(p);
  std::vector<std::vector<SensorPoint>> flights;
  flights.reserve(by_file.size());
  for (auto& [file, pts] : by_file) {
    // Points without a time first, then by time; equals keep their order.
    std::stable_sort(pts.begin(), pts.end(), [](const SensorPoint& a, const SensorPoint& b) {
      // This test must come before the next one: for two points without a time it answers false
      // both ways, making them equal. In the other order each would sort before the other, which
      // breaks the strict ordering std::stable_sort requires.
      if (!b.ts_ms) return false;
      if (!a.ts_ms) return true;
      return *a.ts_ms < *b.ts_ms;
    });
    flights.push_back(std::move(pts));
  }
  return algo::qc::start_positions_inside_survey(flights);
}

// Gathers what the checks need, so that they only compare and phrase. The records must not be
// empty, since the percentages divide by their number and by the number of locations.
Measures measure(const QcInput& in, const WindSummaryFn& wind) {
  Measures m;
  m.n = in.records.size();
  m.sensor_model = in.sensor_model;
  size_t without_coords = 0;
  // -1 stands for no position seen yet; decimals_of never returns less than 0, so the test after
  // the loop can tell the two apart.
  int max_lat_dec = -1;
  int max_lon_dec = -1;
  // Locations by the exact bit patterns of (lat, lon): has any reading.
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
      // Multiplying one half first keeps equal halves from cancelling to 0 and swapped pairs from
      // always colliding, as a plain XOR would make them. Collisions cost time only, since the map
      // still compares the full keys.
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  // Keyed by bits because NaN is not equal to itself: as doubles, each record with a NaN position
  // would become a location of its own, while identical NaN patterns share one here.
  std::unordered_map<std::pair<uint64_t, uint64_t>, bool, PairHash> locations;
  for (const auto& [file, p] : in.records) {
    if (has_coords(p)) {
      max_lat_dec = std::max(max_lat_dec, decimals_of(p.lat));
      max_lon_dec = std::max(max_lon_dec, decimals_of(p.lon));
    } else {
      ++without_coords;
    }
    // A new location starts as false, and one reading marks it for good: three records at the same
    // spot of which one has a value count as a read location. Records without usable coordinates
    // take part as well.
    bool& read = locations[{std::bit_cast<uint64_t>(p.lat), std::bit_cast<uint64_t>(p.lon)}];
    read = read || has_reading(p);
    if (p.alt_ttf && std::isfinite(*p.alt_ttf)) m.ttf.push_back(*p.alt_ttf);
    if (p.altitude && std::isfinite(*p.altitude)) m.baro.push_back(*p.altitude);
  }
  m.missing_coords_pct = pct(without_coords, m.n);
  // The maximum per axis is used because a single value may happen to end in zeros and look
  // coarser than it was recorded. The coarser axis then decides: 7 decimals in latitude and 5 in
  // longitude give 5.
  if (max_lat_dec >= 0) m.decimals = std::min(max_lat_dec, max_lon_dec);
  size_t unread = 0;
  for (const auto& [key, read] : locations) unread += read ? 0 : 1;
  m.missing_value_pct = pct(unread, locations.size());
  m.frequency_hz = frequency_of(in.records);
  m.starts = start_positions(in.records);
  // The wind function takes plain points, so they are copied without their file ids, in record
  // order.
  std::vector<SensorPoint> rows;
  rows.reserve(in.records.size());
  for (const auto& [file, p] : in.records) rows.push_back(p);
  m.wind = wind(rows, in.wind);
  return m;
}

// ---------------------------------------------------------------------------
// The checks, in creation order. Each gives its check, or none when it
// does not apply to these data.

using CheckBuilder = std::optional<QcCheck> (*)(const Measures&);

// Copies the fixed texts and takes over the formatted ones, so builders can move their strings in.
QcCheck make(QcStatus s, std::string_view group, std::string_view name, std::string observation,
             std::string reference, std::string explanation) {
  return QcCheck{s,
                 std::string(group),
                 std::string(name),
                 std::move(observation),
                 std::move(reference),
                 std::move(explanation)};
}

std::optional<QcCheck> check_coordinates(const Measures& m) {
  // A share exactly at the limit still passes, in line with the \"at most\" of the reference text.
  const bool warn = m.missing_coords_pct > kQcMaxMissingCoordsPct;
  return make(warn ? QcStatus::Warning : QcStatus::Good, "Positioning", "Coordinates",
              fmt::format("{:.1f}% of records have no latitude/longitude.", m.missing_coords_pct),
              fmt::format("Normal: at most {}% of records missing.",
                          static_cast<int>(kQcMaxMissingCoordsPct)),
              warn ? "Too many points can't be placed on the map \u2014 survey coverage and any "
                     "leak locations derived from it are unreliable."
                   : "Positioning is essentially complete; points map to real ground locations.");
}

std::string grid_text(int decimals) {
  // The grid step in metres at d decimals. With about 111 km to a degree, 5 decimals give 1.1 and
  // print \"~1 m\", 6 give 0.11 and print \"~0.1 m\", and 7 fall under the last limit. The same
  // length is used for both axes, without narrowing longitude by latitude.
  const double g = std::pow(10.0, -decimals) * kQcMetresPerDegree;
  if (g >= 1) return fmt::format("~{:.0f} m", g);
  if (g >= 0.1) return fmt::format("~{:.1f} m", g);
  return "under 0.1 m";
}

std::optional<QcCheck> check_coordinate_precision(const Measures& m) {
  // Left out, not skipped, when no record has coordinates; the Coordinates check already reports
  // 100.0% missing then.
  if (!m.decimals) return std::nullopt;
  // Between 0 and 8, where 8 means that no step down to 7 decimals fitted, so finer coordinates
  // are also reported as 8.
  const int d = *m.decimals;
  const bool warn = d < kQcMinDecimals;
  return make(
      warn ? QcStatus::Warning : QcStatus::Good, "Positioning", "Coordinate precision",
      fmt::format("Coordinates are recorded to {} decimal places ({} grid).", d, grid_text(d)),
      fmt::format("Normal: at least {} decimal places (sub-metre, ~0.1 m).", kQcMinDecimals),
      warn ? "Positions are quantized to a grid coarser than a metre \u2014 points can't be "
             "placed to sub-metre precision, which blurs survey coverage and any leak locations "
             "derived from it."
           : "Coordinates carry enough decimal places to place points to sub-metre precision.");
}

std::optional<QcCheck> check_value(const Measures& m) {
  // The share is of distinct locations, not of records, so repeated rows at one place without a
  // value do not count against a place that was read once.
  const bool warn = m.missing_value_pct > kQcMaxMissingValuePct;
  return make(
      warn ? QcStatus::Warning : QcStatus::Good, "Readings", "Value",
      fmt::format("{:.1f}% of locations have no reading in any record.", m.missing_value_pct),
      fmt::format("Normal: at most {}% of locations missing.",
                  static_cast<int>(kQcMaxMissingValuePct)),
      warn ? "Large gaps in the methane readings \u2014 leak detection and flux estimates "
             "may miss real emissions."
           : "Nearly every surveyed location has a reading to analyze.");
}

std::optional<QcCheck> check_sampling_frequency(const Measures& m) {
  // Built before the branch because the skipped check shows the same reference as the judged one;
  // each path moves it out once.
  std::string reference = fmt::format("Normal: at least {:.0f} Hz.", kQcMinFrequencyHz);
  if (!m.frequency_hz) {
    return make(QcStatus::Skipped, "Readings", "Sampling frequency",
                "Logging rate could not be measured.", std::move(reference),
                "Records lack timestamps, so the logging rate can't be assessed.");
  }
  const bool warn = *m.frequency_hz < kQcMinFrequencyHz;
  return make(warn ? QcStatus::Warning : QcStatus::Good, "Readings", "Sampling frequency",
              fmt::format("Average logging rate is {:.2f} Hz.", *m.frequency_hz),
              std::move(reference),
              warn ? "An unusually low logging rate can indicate an unhealthy sensor and leaves "
                     "sparse coverage that may miss short plumes."
                   : "The sensor is logging at a healthy rate.");
}

std::optional<QcCheck> check_start_position(const Measures& m) {
  std::string reference = "Normal: every flight starts outside the surveyed area.";
  // Absent counts mean that the algorithm could not tell survey lines apart, which is reported as
  // skipped and does not affect the overall verdict.
  if (!m.starts) {
    return make(QcStatus::Skipped, "Positioning", "Start position", "No survey lines detected.",
                std::move(reference),
                "Survey lines could not be identified, so the start position can't be assessed.");
  }
  // One flight starting inside is enough for a warning, however many started outside.
  const bool warn = m.starts->inside_count > 0;
  return make(warn ? QcStatus::Warning : QcStatus::Good, "Positioning", "Start position",
              fmt::format("{} of {} flight(s) start inside the surveyed area.",
                          m.starts->inside_count, m.starts->flight_count),
              std::move(reference),
              warn ? "A sensor may have been zeroed in methane-laden air, biasing that whole "
                     "flight's readings low."
                   : "Sensors were initialized in clean air outside the surveyed area.");
}

// The list must not be empty; both callers test its size first.
double mean_of(std::span<const double> v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

std::optional<QcCheck> check_altitude(const Measures& m) {
  // TTF heights take precedence: as soon as one exists, the barometric altitude is not looked at.
  if (!m.ttf.empty()) {
    const double mean = mean_of(m.ttf);
    double s = 0;
    // The deviations are relative to the mean, so a mean close to 0 would inflate them without
    // meaning. They are not computed then, and the share stays 0.
    if (std::fabs(mean) >= kQcNonZeroMean) {
      size_t deviating = 0;
      for (double h : m.ttf) {
        // Deviation in either direction counts: with a mean of 10, a height of 14 gives 0.4 and
        // one of 6 gives -0.4, both beyond the 30% named in the text.
        if (std::fabs((h - mean) / mean) > kQcTtfDeviation) ++deviating;
      }
      s = pct(deviating, m.ttf.size());
    }
    const bool warn = s > kQcMaxTtfDeviatingPct;
    return make(
        warn ? QcStatus::Warning : QcStatus::Good, "Altitude", "Altitude (TTF) stability",
        fmt::format("{:.1f}% of TTF readings deviate over 30% from the mean.", s),
        fmt::format("Normal: at most {}% of readings deviate over 30%.",
                    static_cast<int>(kQcMaxTtfDeviatingPct)),
        warn ? "Unstable flight height \u2014 ground-distance corrections and derived "
               "concentrations may be off."
             : "Flight height was consistent; height-dependent corrections are trustworthy.");
  }
  // Without a TTF channel only a suspiciously flat barometric altitude is
  // worth a word.
  if (m.baro.size() < 2) return std::nullopt;
  const double mean = mean_of(m.baro);
  // Written as a negation so that a NaN mean would end here too, not only one too close to 0 to
  // divide by.
  if (!(std::fabs(mean) > kQcNonZeroMean)) return std::nullopt;
  double r = 0;
  for (double a : m.baro) {
    // The largest relative distance from the mean decides: altitudes of 98, 99 and 103 have a mean
    // of 100 and give 0.03, printed as 3.0%.
    const double dev = std::fabs((a - mean) / mean);
    if (!std::isnan(dev)) r = std::max(r, dev);
  }
  // An altitude that varies more than this is what is expected and gets no entry, so the
  // barometric check either warns or is absent, never Good.
  if (!(r <= kQcBaroMaxVariation)) return std::nullopt;
  return make(QcStatus::Warning, "Altitude", "Altitude (barometric)",
              fmt::format("No TTF channel; barometric altitude stays within {:.1f}% of its mean.",
                          100.0 * r),
              fmt::format("Flagged when altitude varies by less than {:.0f}%.",
                          kQcBaroMaxVariation * 100.0),
              "The sensor travels at a constant barometric altitude. Over diverse terrain this "
              "can mean a varying distance between the ground and the sensor, which is not good "
              "for data interpretation \u2014 worth checking against the terrain profile.");
}

bool is_falcon(const std::optional<std::string>& model) {
  if (!model) return false;
  std::string lower = *model;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes outside ASCII.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("falcon") != std::string::npos;
}

std::optional<QcCheck> check_altitude_vs_range(const Measures& m) {
  // The range limits belong to this one sensor, so other models, and layers without TTF heights,
  // get no entry at all.
  if (!is_falcon(m.sensor_model) || m.ttf.empty()) return std::nullopt;
  std::vector<double> sorted = m.ttf;
  std::sort(sorted.begin(), sorted.end());
  // The index is valid because the list is not empty. With an even count this takes the upper of
  // the two middle values: 80, 90, 110 and 120 give 110. Sorting works on a copy, as the measures
  // are shared by the checks.
  const double median = sorted[sorted.size() / 2];
  std::string explanation;
  // The larger limit is tested first, or its text could never be reached. A median exactly at a
  // limit falls into the milder case. Both upper cases become a warning below; only the
  // explanation tells them apart.
  if (median > kQcFalconMaxHeightM) {
    explanation = fmt::format(
        "Above {:.0f} m the Pergam Falcon is beyond its practical range, so readings are "
        "unreliable. This is a serious issue \u2014 the survey should be re-flown lower.",
        kQcFalconMaxHeightM);
  } else if (median > kQcFalconGoodHeightM) {
    explanation = fmt::format(
        "Above {:.0f} m the Pergam Falcon's reflected signal weakens, which can add noise to the "
        "readings; flying lower would improve data quality.",
        kQcFalconGoodHeightM);
  } else {
    explanation = "Flight height is within the Pergam Falcon's reliable operating range.";
  }
  return make(median > kQcFalconGoodHeightM ? QcStatus::Warning : QcStatus::Good, "Altitude",
              "Altitude vs sensor range",
              fmt::format("Typical flight height (median TTF) is {:.1f} m above ground.", median),
              fmt::format("Normal: below {:.0f} m; above {:.0f} m the Falcon is beyond range.",
                          kQcFalconGoodHeightM, kQcFalconMaxHeightM),
              std::move(explanation));
}

std::optional<QcCheck> check_wind_direction(const Measures& m) {
  std::string reference =
      fmt::format("Normal: one sector above {:.0f}% (a prevailing wind).", kQcMinDominantSectorPct);
  if (!m.wind) {
    return make(QcStatus::Skipped, "Wind", "Wind direction dominance",
                "Wind could not be estimated.", std::move(reference),
                "Too few valid windows to estimate the wind.");
  }
  // Starts at 0 and passes over NaN shares, so it stays 0 when no sector holds a number.
  double strongest = 0;
  for (double p : m.wind->rose.sector_pct) {
    if (!std::isnan(p)) strongest = std::max(strongest, p);
  }
  // A share exactly at the limit warns, because the reference asks for more than it; the wind
  // speed check below accepts its limit, as its text says \"at least\".
  const bool warn = strongest <= kQcMinDominantSectorPct;
  return make(warn ? QcStatus::Warning : QcStatus::Good, "Wind", "Wind direction dominance",
              fmt::format("Strongest wind sector holds {:.1f}% of the windows.", strongest),
              std::move(reference),
              warn ? "No prevailing wind direction \u2014 leak location and flux-plane estimates "
                     "may suffer from wind instability."
                   : "A steady prevailing wind \u2014 leak location and flux-plane estimates are "
                     "well-constrained.");
}

std::optional<QcCheck> check_wind_speed(const Measures& m) {
  std::string reference = fmt::format("Normal: at least {:.1f} m/s.", kQcMinWindSpeedMs);
  // Both wind checks read the same summary, so when the wind is absent they are skipped together.
  if (!m.wind) {
    return make(QcStatus::Skipped, "Wind", "Wind speed", "Wind could not be estimated.",
                std::move(reference), "Too few valid windows to estimate the wind.");
  }
  const double v = m.wind->mean_speed_ms;
  const bool warn = v < kQcMinWindSpeedMs;
  return make(warn ? QcStatus::Warning : QcStatus::Good, "Wind", "Wind speed",
              fmt::format("Estimated mean wind speed is {:.2f} m/s.", v), std::move(reference),
              warn ? "In light wind the methane plume may not disperse enough for detection "
                     "\u2014 methane is lighter than air and can rise in a thin column rather "
                     "than scattering into a broad, measurable plume."
                   : "Wind is strong enough to disperse methane into a detectable plume.");
}

// Creation order; the result lists them sorted by group.
constexpr std::array<CheckBuilder, 9> kCheckBuilders = {
    check_coordinates,        check_coordinate_precision, check_value,
    check_sampling_frequency, check_start_position,       check_altitude,
    check_altitude_vs_range,  check_wind_direction,       check_wind_speed,
};

}  // namespace

// Works on the given input alone and takes no project lock. The header fields come from the first
// loop, the checks from the measures. The records must not be empty.
QcResult compute_qc(const QcInput& input, const WindSummaryFn& wind) {
  QcResult r;
  r.layer_name = input.layer_name;
  r.sensor_model = input.sensor_model;
  r.sensor_type_label = input.sensor_type_label;
  // A larger number of records is held at the 32-bit maximum and does not wrap round to a small
  // one.
  r.total_records = static_cast<uint32_t>(
      std::min<size_t>(input.records.size(), std::numeric_limits<uint32_t>::max()));

  // The records come ordered by file, so the earliest and latest times need a full scan and cannot
  // be taken from the two ends.
  std::optional<int64_t> t1, t2;
  double lon_sum = 0;
  size_t lon_count = 0;
  // Unwrapped, a survey across the antimeridian keeps its time zone (the
  // clamp below takes a mean just past ±180) instead of averaging to UTC.
  LonUnwrap unwrap;
  for (const auto& [file, p] : input.records) {
    if (has_reading(p)) {
      r.value_min = r.value_min ? std::min(*r.value_min, *p.value) : *p.value;
      r.value_max = r.value_max ? std::max(*r.value_max, *p.value) : *p.value;
    }
    if (p.ts_ms) {
      t1 = t1 ? std::min(*t1, *p.ts_ms) : *p.ts_ms;
      t2 = t2 ? std::max(*t2, *p.ts_ms) : *p.ts_ms;
    }
    if (std::isfinite(p.lon)) {
      // For 179 followed by -179 the unwrapped values are 179 and 181, with a mean of 180 and thus
      // hour 12; the raw values would average to 0. Each value depends on those before it, so one
      // unwrapper serves the whole loop.
      lon_sum += unwrap(p.lon);
      ++lon_count;
    }
  }
  // The loop sets both times together, so t2 is present whenever t1 is.
  if (t1) {
    r.data_time_utc = fmt::format("{} UTC", format_time_range(*t1, *t2));
    if (lon_count > 0) {
      const double mean_lon = lon_sum / static_cast<double>(lon_count);
      // 15 degrees of longitude make one hour: a mean of 100 gives 6.67 and rounds to UTC+7. This
      // is the hour by the sun, in whole hours, and not the legal time zone of the place.
      const auto h = static_cast<int64_t>(std::clamp(std::round(mean_lon / 15.0), -12.0, 14.0));
      // The offset is added to the instants and the sum is printed as if it were UTC, so the local
      // date may differ from the UTC one. The sign is always written, giving UTC+0 for hour 0.
      r.data_time_local =
          fmt::format("{} (UTC{:+})", format_time_range(*t1 + h * 3600000, *t2 + h * 3600000), h);
    }
  }

  const Measures m = measure(input, wind);
  r.value_frequency_hz = m.frequency_hz;
  for (CheckBuilder build : kCheckBuilders) {
    // A builder that does not apply leaves no entry, so the number of checks differs from layer to
    // layer.
    if (auto c = build(m)) r.checks.push_back(std::move(*c));
  }
  // The sort must be stable to keep creation order within a group: Start position is built after
  // the readings checks, yet moves up behind Coordinates and Coordinate precision.
  std::stable_sort(r.checks.begin(), r.checks.end(), [](const QcCheck& a, const QcCheck& b) {
    return qc_group_rank(a.group) < qc_group_rank(b.group);
  });
  // Only a warning spoils the verdict; skipped checks count as neither good nor bad here.
  r.overall_ok = std::none_of(r.checks.begin(), r.checks.end(),
                              [](const QcCheck& c) { return c.status == QcStatus::Warning; });
  return r;
}

// ---------------------------------------------------------------------------
// The QC of a layer of the open project

AppResult<QcResult> run_qc_impl(AppState& state, LayerId layer_id) {
  QcInput input;
  std::optional<std::string> style_json;
  {
    // The guard lives only in this block. Everything the checks need is copied out of the store,
    // so the computation below runs without holding the project lock.
    QV_ASSIGN_OR_RETURN(ProjectGuard guard, state.lock());
    QV_ASSIGN_OR_RETURN(ActiveProject * project, guard.project());
    storage::SqliteStore& store = project->store();
    QV_ASSIGN_OR_RETURN(const Layer layer, store.layer_repo().get_layer(layer_id));
    // Tested before the rows are read, so a layer of another kind costs only its own lookup.
    if (layer.kind != LayerKind::Sensor) {
      return Err(AppError::internal(fmt::format("QC: layer {} must be a SENSOR layer (got {})",
                                                layer_id.value, layer_kind_debug(layer.kind))));
    }
    input.layer_name = layer.name;
    style_json = layer.style_json;
    // Every row of the layer, read from the rows themselves rather than
    // through the spatial index: a row whose position is not a number has
    // no usable index box, yet the coordinates check must count it. The
    // checks never look at the extras, so they are not decompressed.
    QV_ASSIGN_OR_RETURN(input.records,
                        store.sensor_repo().fetch_all_ordered_by_file_no_extras(layer_id));
    QV_ASSIGN_OR_RETURN(const std::vector<SourceFile> files,
                        store.source_file_repo().list_files(layer_id));
    // The first file in the list that names a template gives the sensor model for the whole layer;
    // later ones are not compared with it.
    for (const SourceFile& f : files) {
      if (f.template_id) {
        input.sensor_model = f.template_id;
        break;
      }
    }
    // Must be read inside this block, because load_project_config expects its caller to hold the
    // guard.
    QV_ASSIGN_OR_RETURN(const AppConfig config, load_project_config(store));
    input.wind = config.wind_solver;
  }
  input.sensor_type_label = sensor_type_label(LayerStyle::deserialize(style_json).sensor_type);
  // Ends here before compute_qc, whose percentages would otherwise divide by 0.
  if (input.records.empty()) {
    return Err(AppError::internal(
        fmt::format("QC: layer \"{}\" has no sensor records to check.", input.layer_name)));
  }
  return compute_qc(input);
}

// Wraps a QC body in a job. Each path ends the job exactly once, as finished, cancelled or failed,
// and the caller gets the matching result or error.
AppResult<QcResult> run_qc_job(AppHandle& app, AppState& state, LayerId layer_id,
                               const QcBody& body) {
  JobHandle job = JobHandle::start(app, state.jobs(), "Running sensor QC\u2026", std::nullopt);
  // A cancel that is already in place saves the whole run: the body is not called.
  if (job.is_cancelled()) {
    std::move(job).cancelled();
    return Err(AppError::cancelled());
  }
  AppResult<QcResult> outcome = body(state, layer_id);
  // A cancel that arrived while the QC ran wins over whatever it found.
  if (job.is_cancelled()) {
    std::move(job).cancelled();
    return Err(AppError::cancelled());
  }
  if (outcome) {
    // The ending calls are made on a moved job, which must not be used afterwards; the branches
    // exclude one another for that reason.
    std::move(job).finish();
  } else if (outcome.error().kind() == AppError::Kind::Cancelled) {
    // A body that stopped itself because of a cancel is reported as cancelled and not as failed,
    // even if the handle showed no cancel above.
    std::move(job).cancelled();
  } else {
    // The message goes to the job's progress, and the same error is still returned to the
    // command's caller below.
    std::move(job).fail(outcome.error().message());
  }
  return outcome;
}

void register_qc_commands(Dispatcher& d) {
  d.add_async("qc_sensor_layer", [](CommandCall& c) -> AsyncStep {
    QV_ASSIGN_OR_RETURN(auto state, c.managed<AppState>("state"));
    QV_ASSIGN_OR_RETURN(int64_t id, c.arg<int64_t>("layerId"));
    // The step runs after this handler has returned, so it captures the application's address and
    // not the call, whose reference would no longer be valid.
    AppHandle* app = &c.app();
    return AsyncStep::blocking(
        [state, app, id]() -> Outcome { return reply(run_qc_job(*app, *state, LayerId(id))); });
  });
  // Prints the result the caller sends and does not run the checks again, so the PDF shows what
  // was on the page even if the layer has changed since. It needs no open project.
  d.add_sync("qc_export_pdf", [](CommandCall& c) -> Outcome {
    QV_ASSIGN_OR_RETURN(auto result, c.arg<QcResult>("result"));
    QV_ASSIGN_OR_RETURN(auto generated_at, c.arg<std::string>("generatedAt"));
    QV_ASSIGN_OR_RETURN(auto output_path, c.arg<std::string>("outputPath"));
    return reply(write_qc_pdf(result, generated_at, output_path));
  });
}

}  // namespace qv::app::commands

// The quality check of one sensor layer: its result record (written as the
// reply of qc_sensor_layer, read back strictly as the argument of
// qc_export_pdf), the checks with their fixed thresholds and texts, the QC
// job, and the two commands. The report itself is laid out in qc_pdf.
//
// Adding a check: write its builder below (in qc.cc, "The checks") and list
// it in kCheckBuilders in creation order; its group decides where it sorts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/mod.h"
#include "app/commands/wind_estimation.h"
#include "app/spine/error.h"
#include "app/spine/handle.h"
#include "app/spine/state.h"
#include "core/config.h"
#include "core/model.h"

namespace qv::app::commands {

// ---------------------------------------------------------------------------
// The record

// The verdict of one check; its JSON text is "good", "warning", "skipped".
enum class QcStatus : uint8_t { Good, Warning, Skipped };
std::string_view qc_status_text(QcStatus s);

// One finding. The JSON keys are the field names.
struct QcCheck {
  QcStatus status = QcStatus::Good;
  std::string group;        // "Positioning", "Readings", "Altitude", "Wind"; any text read back
  std::string name;         // "Coordinate precision"
  std::string observation;  // what the data show, with the measured number
  std::string reference;    // the normal range, "Normal: …"
  std::string explanation;  // what the finding means for the survey
  friend bool operator==(const QcCheck&, const QcCheck&) = default;

  // {"status","group","name","observation","reference","explanation"}.
  void append_json(std::string& out) const;
  // An object with the six members (any order, others ignored) or an array
  // of the six values; texts as the reply decoder words them.
  static Result<QcCheck, std::string> decode(const nlohmann::json& v);
};

// The result of one QC run, in the order of its JSON members.
struct QcResult {
  std::string layer_name;
  std::optional<std::string> sensor_model;     // template id of the first templated file
  std::string sensor_type_label;               // "Column (TDLAS)", "Unknown", …
  std::optional<std::string> data_time_utc;    // "2025-06-01 09:15:02 – 11:40:30 UTC"
  std::optional<std::string> data_time_local;  // "… (UTC+2)"
  uint32_t total_records = 0;                  // at least 1 when built by the QC
  std::optional<double> value_frequency_hz;    // readings per second of flight
  std::optional<double> value_min;             // in the layer's unit; both or neither
  std::optional<double> value_max;
  std::vector<QcCheck> checks;  // sorted by group
  bool overall_ok = true;       // no check is a warning
  friend bool operator==(const QcResult&, const QcResult&) = default;

  // Compact, eleven members in declared order, absent optionals as null,
  // floats in shortest round-trip form (non-finite as null).
  void append_json(std::string& out) const;
  // Lenient about form, strict about types: an object (any member order,
  // unknown members ignored; "missing field `…`" naming the first missing
  // required member in declared order) or an array of the eleven values.
  static Result<QcResult, std::string> decode(const nlohmann::json& v);
};

// ---------------------------------------------------------------------------
// The checks

// Fixed thresholds of the checks (not settings).
inline constexpr double kQcMaxMissingCoordsPct = 30.0;
inline constexpr int kQcMinDecimals = 6;
inline constexpr double kQcMetresPerDegree = 111320.0;
inline constexpr double kQcDecimalTolerance = 1e-10;  // degrees
inline constexpr double kQcMaxMissingValuePct = 10.0;
inline constexpr double kQcMinFrequencyHz = 1.0;
inline constexpr double kQcTtfDeviation = 0.3;  // relative, one height
inline constexpr double kQcMaxTtfDeviatingPct = 30.0;
inline constexpr double kQcBaroMaxVariation = 0.05;  // relative
inline constexpr double kQcNonZeroMean = 2.220446049250313e-16;
inline constexpr double kQcFalconGoodHeightM = 30.0;
inline constexpr double kQcFalconMaxHeightM = 80.0;
inline constexpr double kQcMinDominantSectorPct = 50.0;
inline constexpr double kQcMinWindSpeedMs = 1.5;

// "YYYY-MM-DD" and "hh:mm:ss" of a Unix epoch time in UTC; milliseconds
// are dropped (rounding toward minus infinity).
std::pair<std::string, std::string> split_date_time(int64_t ms);
// "2025-06-01 09:15:02 – 11:40:30", or both dates when they differ.
std::string format_time_range(int64_t first_ms, int64_t last_ms);
// "Positioning" 0, "Readings" 1, "Altitude" 2, "Wind" 3, anything else 255.
uint8_t qc_group_rank(std::string_view group);

// What the checks are computed from, as the store gave it.
struct QcInput {
  std::string layer_name;
  std::optional<std::string> sensor_model;
  std::string sensor_type_label;
  std::vector<std::pair<uint32_t, SensorPoint>> records;  // (file_idx, row)
  WindSolverConfig wind;                                  // the project's wind_solver section
};

// Every statistic and check over a non-empty record list. Pure; the
// start-position test runs inside, the wind summary through `wind` (the
// flight's own wind estimation except in tests).
using WindSummaryFn = std::function<std::optional<WindSummary>(std::span<const SensorPoint>,
                                                               const WindSolverConfig&)>;
QcResult compute_qc(const QcInput& input, const WindSummaryFn& wind = wind_summary);

// "Column (TDLAS)" for "tdlas", "Point source (sniffer)" for "sniffer",
// "Unknown" without a sensor type, else the text itself.
std::string sensor_type_label(const std::optional<std::string>& sensor_type);

// The QC of one layer of the open project: reads under the project lock,
// computes without it. Only reads.
AppResult<QcResult> run_qc_impl(AppState& state, LayerId layer_id);

// The QC as a job: started event "Running sensor QC…" without a total,
// the cancel token read before and after the body (an outcome reached
// after a cancel is discarded), exactly one done event. body is
// run_qc_impl except in tests.
using QcBody = std::function<AppResult<QcResult>(AppState&, LayerId)>;
AppResult<QcResult> run_qc_job(AppHandle& app, AppState& state, LayerId layer_id,
                               const QcBody& body = run_qc_impl);

// qc_sensor_layer (asynchronous) and qc_export_pdf (synchronous).
void register_qc_commands(Dispatcher& d);

}  // namespace qv::app::commands

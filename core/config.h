// AppConfig: every tunable parameter, in seven strict sections. The defaults
// ship as one commented YAML text compiled into the program; a project keeps
// a one-line JSON snapshot of them ("config_snapshot") and owns its values
// from then on. Both readers refuse unknown, duplicate and missing keys, so
// the text and this record must stay in step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace qv {

enum class PaletteKind : uint8_t { Rainbow, Blackhot };
enum class PaletteMinSource : uint8_t { Quantile, Fixed };

struct IngestConfig {
  uint32_t header_window_lines = 0;  // lines (not read: matching uses 50)
  uint32_t batch_size = 0;           // rows (not read)
  friend bool operator==(const IngestConfig&, const IngestConfig&) = default;
};

struct SensorDisplayConfig {
  PaletteKind palette_kind = PaletteKind::Rainbow;
  PaletteMinSource palette_min_source = PaletteMinSource::Quantile;
  double palette_min_quantile = 0;  // fraction 0..1
  double palette_max_quantile = 0;  // fraction 0..1
  friend bool operator==(const SensorDisplayConfig&, const SensorDisplayConfig&) = default;
};

struct WindDisplayConfig {
  uint32_t arrow_zoom_anchor = 0;
  double arrow_pixels_per_speed_at_anchor = 0;  // px
  double arrow_speed_for_anchor_ms = 0;         // m/s
  friend bool operator==(const WindDisplayConfig&, const WindDisplayConfig&) = default;
};

struct BoundaryDisplayConfig {
  double fill_opacity = 0;     // 0..1
  double outline_opacity = 0;  // 0..1
  friend bool operator==(const BoundaryDisplayConfig&, const BoundaryDisplayConfig&) = default;
};

struct TilesConfig {
  uint32_t zoom_cutoff = 0;       // aggregated tiles below this zoom
  double grid_cell_size_deg = 0;  // degrees, at zoom_cutoff - 1 scaled by 2^(cutoff - z)
  friend bool operator==(const TilesConfig&, const TilesConfig&) = default;
};

struct LeakDetectionConfig {
  double threshold_ppm_m = 0;
  double dbscan_eps_m = 0;
  uint32_t dbscan_min_samples = 0;
  double wind_skip_threshold_ms = 0;
  double wind_position_d_clamp_m = 0;
  double downwind_cone_full_width_deg = 0;
  double secondary_max_distance_m = 0;
  double secondary_max_fraction = 0;
  double spatial_precision_buffer_m = 0;
  friend bool operator==(const LeakDetectionConfig&, const LeakDetectionConfig&) = default;
};

struct WindSolverConfig {
  double window_length_s = 0;
  double window_step_s = 0;
  double heading_diversity_gate = 0;
  double min_altitude_m = 0;
  double min_ground_speed_ms = 0;
  double min_tilt_deg = 0;
  double wind_speed_correction = 0;
  friend bool operator==(const WindSolverConfig&, const WindSolverConfig&) = default;
};

struct AppConfig {
  IngestConfig ingest;
  SensorDisplayConfig sensor_display;
  WindDisplayConfig wind_display;
  BoundaryDisplayConfig boundary_display;
  TilesConfig tiles;
  LeakDetectionConfig leak_detection;
  WindSolverConfig wind_solver;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;

  // Parses the built-in defaults text anew; Storage with the YAML reader's
  // error on failure (never with the shipped text).
  static Result<AppConfig, CoreError> app_defaults();
  // Strict reading of a defaults-style YAML text (exactly one document).
  static Result<AppConfig, CoreError> from_yaml(std::string_view text);
  // One line of compact JSON in declaration order; floats in json_float form
  // (NaN and infinities as null).
  Result<std::string, CoreError> to_snapshot_json() const;
  // Strict reading of a snapshot; Storage with the JSON reader's error.
  static Result<AppConfig, CoreError> from_snapshot_json(std::string_view text);
};

// The commented YAML defaults compiled into the program.
std::string_view app_defaults_yaml();

std::string_view palette_kind_name(PaletteKind k);
std::string_view palette_min_source_name(PaletteMinSource s);

}  // namespace qv

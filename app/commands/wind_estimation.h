// Wind estimation commands over a sensor layer's attitude data. For now this
// holds the wind summary that the quality check of a sensor layer shows: the
// solver run over the whole flight with the project's own settings, reduced
// to a wind rose and a mean speed.
#pragma once

#include <optional>
#include <span>

#include "core/config.h"
#include "core/model.h"

namespace qv::app::commands {

// The wind of a flight as the QC reports it.
struct WindSummary {
  WindRose rose;             // 8 sectors, speed bin edges 2, 4 and 6 m/s
  double mean_speed_ms = 0;  // mean speed of the window estimates, m/s
  friend bool operator==(const WindSummary&, const WindSummary&) = default;
};

// Runs the wind solver over rows with all seven fields of config as given.
// Absent when it accepts fewer than 4 windows (too little to draw a rose
// from) or when no rose can be formed. Pure: no storage, locks or events.
std::optional<WindSummary> wind_summary(std::span<const SensorPoint> rows,
                                        const WindSolverConfig& config);

}  // namespace qv::app::commands

// Lateral correction: every row of a Sensor layer moved from the aircraft's
// position to the ground point its sensor measured, written as a new Sensor
// layer. The body is shared by the window's command and the agent tool
// server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/commands/analysis.h"
#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/progress.h"
#include "app/spine/state.h"
#include "core/model.h"

namespace qv::storage {
class IngestSink;
}

namespace qv::app::commands {

struct LateralCorrectionArgs {
  LayerId source_layer_id;
  std::optional<std::string> output_layer_name;  // absent or blank: "{source}_corrected"
  bool skip_invalid = true;  // false: the first row that cannot be corrected fails the run
};

// The reply {outputLayerId, outputLayerName, rowCount, skippedCount,
// meanOffsetM, maxOffsetM, meanBearingDeg}.
struct LateralCorrectionResult {
  LayerId output_layer_id;
  std::string output_layer_name;
  uint32_t row_count = 0;
  uint32_t skipped_count = 0;  // rows read minus rows written
  double mean_offset_m = 0;
  double max_offset_m = 0;
  double mean_bearing_deg = 0;  // [0, 360), clockwise from north

  void append_json(std::string& out) const;
};

class ExtrasStream;

// Each row in order, unchanged but for the position it already carries,
// with the extras of the source row it was made from (source_rows: its
// position in the source's idx order), which extras gives in that order
// and which are copied as stored. Cancelled when the token is given and
// set; tells progress, when given, every ExtrasStream batch.
AppStatus push_corrected_rows(storage::IngestSink& sink, std::span<const SensorPoint> rows,
                              std::span<const size_t> source_rows, ExtrasStream& extras,
                              const CancelToken* cancel = nullptr,
                              WriteProgress* progress = nullptr);

// In the long-write turn from its start: reads the rows in idx order on a
// snapshot, corrects them with no lock held, refuses an empty result and
// writes the moved rows as a new Sensor layer into the project it read.
// The write of the rows is told on progress.
AppResult<LateralCorrectionResult> run_lateral_correction_impl(AppState& state,
                                                               const LateralCorrectionArgs& args,
                                                               const CancelToken* cancel = nullptr,
                                                               WriteProgress progress = {});

void register_lateral_correction_command(Dispatcher& d);

}  // namespace qv::app::commands

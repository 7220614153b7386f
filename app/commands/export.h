// Layer export: every row of one layer of the open project into a file the
// user chose, as CSV (sensor, wind, plume and leak layers) or KML 2.2
// (boundary, plume and leak layers). Runs on the blocking pool, opens no
// job and cannot be cancelled. Sensor layers, and leak layers written as
// CSV, are read on a snapshot taken under the project guard, which is then
// released for the long read; the other layers are read under the guard.
//
// The file is written beside its destination under a temporary name and
// renamed into place only once complete, so a failed export leaves
// whatever was at the path untouched and no partial file behind. Point
// layers are read and written in bounded batches (kExportBatchRows rows),
// a few at a time, so memory does not grow with the layer; their CSV is
// formatted on worker threads. The shape, wind and KML exports read their
// (small) layers whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/state.h"
#include "core/model.h"
#include "formats/error.h"

namespace qv::app::commands {

inline constexpr uint32_t kExportBatchRows = 1024;

// Reply of layer_export: {"rowsWritten": n}.
struct ExportReply {
  uint64_t rows_written = 0;
  void append_json(std::string& out) const;
};

// One CSV field: quoted (inner quotes doubled) only when it holds a comma,
// a double quote, a carriage return or a line feed.
void append_csv_field(std::string& out, std::string_view text);

// The KML description of a plume shape's flow-rate statistics.
std::string plume_description(const PlumeFeature& f);

// The export of one layer. format is compared after lower-casing its ASCII
// letters; a format the layer's kind does not support fails with Internal
// "{Kind} layers cannot be exported to {format} (supported: {list})" before
// any file is made. Returns the rows (or placemarks) written. Failures:
// NoActiveProject; Core for the layer lookup and the row reads; Io when
// the file cannot be made or put in place; Format for an undecodable shape
// and for write failures ("io: {}").
AppResult<uint64_t> layer_export_blocking(AppState& state, LayerId id, std::string_view format,
                                          const std::string& output_path);

// layer_export.
void register_export_commands(Dispatcher& d);

}  // namespace qv::app::commands

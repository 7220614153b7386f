// Leaks placed and removed by hand on a Leaks layer (a point layer whose
// rows live beside the sensor rows), and their listing for the placing
// mode. Each change drops the layer's cached tiles and reloads its columns
// into the point store before the command answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/mod.h"
#include "app/spine/error.h"
#include "app/spine/state.h"
#include "core/model.h"

namespace qv::app::commands {

// One listed leak: {"idx","lat","lon","value"}.
struct LeakPointDto {
  uint32_t idx = 0;
  double lat = 0;
  double lon = 0;
  std::optional<double> value;
  void append_json(std::string& out) const;
};

// Every leak of the layer, ascending idx. Reloads nothing.
AppResult<std::vector<LeakPointDto>> leak_points_list(AppState& state, LayerId id);
// Stores a leak at (lat, lon) with the optional value and altitude in the
// layer's drawn source file and returns its idx; after the kind guard a
// position off the globe is refused (check_vertex). Once the row is committed
// the command succeeds: a failed column reload is logged and the layer's
// tiles are dropped all the same. reader replaces the store's column read
// (tests).
AppResult<uint32_t> leak_point_add(AppState& state, LayerId id, double lat, double lon,
                                   std::optional<double> value, std::optional<double> altitude,
                                   const LayerColumnsReader* reader = nullptr);
// Removes the row (its own source file's row count drops). A failed column
// reload is the command's error; the row stays removed and the tiles are
// dropped.
AppStatus leak_point_remove(AppState& state, LayerId id, uint32_t idx);

// leak_points_list, leak_point_add, leak_point_remove.
void register_leak_point_commands(Dispatcher& d);

}  // namespace qv::app::commands

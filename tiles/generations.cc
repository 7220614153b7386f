// Generations: per-layer generations and the project epoch.
#include "tiles/generations.h"

namespace qv::tiles {

Generations::Ticket Generations::ticket(LayerId layer) const {
  auto it = gens_.find(layer.value);
  return Ticket{epoch_, it == gens_.end() ? 0 : it->second};
}

Generations::Ticket Generations::advance(LayerId layer) {
  gens_[layer.value] = ++counter_;
  return Ticket{epoch_, counter_};
}

void Generations::new_epoch() {
  ++epoch_;
  gens_.clear();
}

}  // namespace qv::tiles

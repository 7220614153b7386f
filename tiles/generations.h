// Generations: the rule that keeps a cache from storing what was built from
// data that has changed since. Each cache keeps one generation per layer
// and one epoch per open project: a change of a layer's rows advances the
// layer's generation, a project switch the epoch. A builder takes a ticket
// before it reads and stores with it; a result whose ticket is no longer
// current is dropped.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/model.h"

namespace qv::tiles {

// Not synchronised: each cache keeps one under its own lock.
class Generations {
 public:
  struct Ticket {
    uint64_t epoch = 0;
    uint64_t gen = 0;
    friend bool operator==(const Ticket&, const Ticket&) = default;
  };
  // The current ticket of the layer.
  Ticket ticket(LayerId layer) const;
  // Advances the layer's generation; returns the new ticket.
  Ticket advance(LayerId layer);
  // A new project: every ticket taken before is stale.
  void new_epoch();

 private:
  uint64_t epoch_ = 1;
  uint64_t counter_ = 0;                        // last generation handed out, to any layer
  std::unordered_map<int64_t, uint64_t> gens_;  // by layer id; absent: 0
};

// Taken before reading what a cached result is built from; a put with an
// older ticket is dropped.
using CacheTicket = Generations::Ticket;

}  // namespace qv::tiles

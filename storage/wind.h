// WindRepo over the project database (wind_sample with wind_rtree) and the
// stored wind rose (column wind_sample.rose_json); the samples themselves
// are written by the IngestSink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model.h"
#include "core/repo.h"

namespace qv::storage {

// Compact JSON, keys "sectors", "speed_bin_edges", "counts", "sector_pct",
// "total" in that order, floats in shortest round-trip form, a non-finite
// float as null.
std::string write_stored_rose(const WindRose& rose);

// Reads a stored rose leniently: whitespace anywhere, keys in any order,
// unknown keys skipped with their values (whatever those hold, repeated
// keys included), "sector_pct" optional, or the five values as one array
// in key order. Absent on any fault (not JSON, a wrong type, a missing or
// repeated rose key, an integer out of 0..4294967295 or written with
// a fraction or exponent, null for a number, trailing text).
std::optional<WindRose> read_stored_rose(std::string_view text);

class SqliteStore;

// Owned by the store; every operation takes the store's lock itself.
class SqliteWindRepo final : public WindRepo {
 public:
  explicit SqliteWindRepo(SqliteStore& store) : store_(store) {}

  CoreResult<uint64_t> count(LayerId l) override;
  CoreResult<std::optional<Bbox>> bbox_of(LayerId l) override;
  CoreResult<std::vector<WindSample>> fetch_all(LayerId l) override;

 private:
  SqliteStore& store_;
};

}  // namespace qv::storage

// The stored wind rose (column wind_sample.rose_json) and the wind sample
// repository's reads; the samples themselves are written by the IngestSink.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model.h"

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

}  // namespace qv::storage

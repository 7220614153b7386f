// Cells of layer exports that need a rule of their own: UTC time stamps,
// optional numbers, and the error of the delimited-text writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "formats/error.h"

namespace qv::formats::csv_write {

// "2024-05-06T12:34:56.789Z" (UTC, proleptic Gregorian, exactly three
// fraction digits). Years 0..9999 take four digits, any other year a sign
// and at least four digits ("+10000", "-0001"). Empty when absent or when
// the date lies outside years -262144..262143.
std::string ts(std::optional<int64_t> ms);

// The shortest decimal text that reads back as the same double, never in
// exponent form ("12", "0.1", "-0", "NaN", "inf"); empty when absent.
std::string opt(std::optional<double> v);

// A writer failure (its display text) as FormatError Io, "io: {}".
FormatError csv_err(std::string_view writer_message);

}  // namespace qv::formats::csv_write

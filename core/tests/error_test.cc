// Display and debug texts of CoreError, and the saturating casts.
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <limits>

#include "core/saturate.h"

namespace qv {
namespace {

TEST(CoreError, DisplayTexts) {
  const std::pair<CoreError, const char*> cases[] = {
      {CoreError::project_not_initialized("/tmp/p"), "project directory not initialized: /tmp/p"},
      {CoreError::layer_not_found(LayerId(7)), "layer not found: LayerId(7)"},
      {CoreError::layer_name_conflict(LayerKind::Plumes, "North field"),
       "layer name conflict for kind Plumes: North field"},
      {CoreError::schema_version_unsupported(3, 2),
       "schema version unsupported: file has 3, app supports up to 2"},
      {CoreError::invalid_input("x"), "invalid input: x"},
      {CoreError::storage("disk I/O error"), "storage error: disk I/O error"},
      {CoreError::io(IoError::unexpected_eof()), "io error: failed to fill whole buffer"},
      {CoreError::cancelled(), "cancelled"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(CoreError, DebugForms) {
  EXPECT_EQ(CoreError::schema_version_unsupported(3, 2).debug(),
            "SchemaVersionUnsupported { found: 3, supported: 2 }");
  EXPECT_EQ(CoreError::layer_not_found(LayerId(7)).debug(), "LayerNotFound(LayerId(7))");
  EXPECT_EQ(CoreError::cancelled().debug(), "Cancelled");
}

TEST(CoreError, StorageKeepsItsSource) {
  auto inner =
      SourceError::make("expected value at line 1 column 1", SourceError::make("underlying"));
  const CoreError e = CoreError::storage(inner);
  EXPECT_EQ(e.message(), "storage error: expected value at line 1 column 1");
  ASSERT_TRUE(e.source());
  EXPECT_EQ(e.source(), inner);
  EXPECT_EQ(e.source()->source->message, "underlying");
  EXPECT_FALSE(CoreError::cancelled().source());
  EXPECT_FALSE(CoreError::invalid_input("x").source());
}

TEST(IoError, OsTextCarriesTheCode) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind, IoError::Kind::NotFound);
  EXPECT_EQ(e.message, "No such file or directory (os error 2)");
}

TEST(Saturate, ClampsAndNeverHitsUndefinedCasts) {
  EXPECT_EQ(saturating_cast<int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<int32_t>(1e300), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-1e300), INT32_MIN);
  EXPECT_EQ(saturating_cast<int32_t>(HUGE_VAL), INT32_MAX);
  EXPECT_EQ(saturating_cast<int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<uint32_t>(-5.0), 0u);
  EXPECT_EQ(saturating_cast<uint32_t>(4294967295.9), 4294967295u);
  EXPECT_EQ(saturating_cast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(saturating_cast<int64_t>(-9.3e18), INT64_MIN);
  EXPECT_EQ(saturating_cast<uint64_t>(1.9e19), UINT64_MAX);
  EXPECT_EQ(saturating_round<int64_t>(2.5), 3);
  EXPECT_EQ(saturating_round<int64_t>(-2.5), -3);
}

TEST(Saturate, NarrowToFloatRoundsLikeTheHardwareAndOverflowsToInfinity) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const double max = FLT_MAX;
  const double half_ulp = 0x1p103;  // half the spacing of floats at FLT_MAX
  struct Case {
    double in;
    float out;
  };
  const Case cases[] = {
      {0.1, 0.1f},
      {123.456789, 123.456787109375f},
      {-0.0, -0.0f},
      {1e-50, 0.0f},  // below the smallest float: rounds to zero
      {max, FLT_MAX},
      {max + half_ulp / 2, FLT_MAX},  // rounds down to FLT_MAX
      {max + half_ulp, kInf},         // the tie goes to the even neighbour, 2^128
      {1e39, kInf},                   // the radius of the report
      {-1e39, -kInf},
      {1e300, kInf},
      {HUGE_VAL, kInf},
      {-HUGE_VAL, -kInf},
  };
  for (const Case& c : cases) {
    const float got = narrow_to_float(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.in;
  }
  EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

}  // namespace
}  // namespace qv

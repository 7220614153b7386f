// Strict configuration reading, the defaults and the snapshot line.
#include "core/config.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

constexpr const char* kDefaultSnapshot =
    R"({"ingest":{"header_window_lines":50,"batch_size":50000},"sensor_display":{"palette_kind":"rainbow","palette_min_source":"quantile","palette_min_quantile":0.05,"palette_max_quantile":0.95},"wind_display":{"arrow_zoom_anchor":14,"arrow_pixels_per_speed_at_anchor":25.0,"arrow_speed_for_anchor_ms":5.0},"boundary_display":{"fill_opacity":0.25,"outline_opacity":1.0},"tiles":{"zoom_cutoff":14,"grid_cell_size_deg":0.001},"leak_detection":{"threshold_ppm_m":300.0,"dbscan_eps_m":15.0,"dbscan_min_samples":1,"wind_skip_threshold_ms":1.0,"wind_position_d_clamp_m":1.0,"downwind_cone_full_width_deg":120.0,"secondary_max_distance_m":100.0,"secondary_max_fraction":0.5,"spatial_precision_buffer_m":15.0},"wind_solver":{"window_length_s":180.0,"window_step_s":30.0,"heading_diversity_gate":0.4,"min_altitude_m":15.0,"min_ground_speed_ms":0.5,"min_tilt_deg":3.0,"wind_speed_correction":1.0}})";

std::string replace(std::string s, const std::string& from, const std::string& to) {
  const auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(AppConfig, DefaultsGiveTheGoldenSnapshot) {
  const auto d = AppConfig::app_defaults();
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->leak_detection.threshold_ppm_m, 300.0);
  EXPECT_EQ(d->leak_detection.dbscan_min_samples, 1u);
  EXPECT_EQ(d->tiles.grid_cell_size_deg, 0.001);
  EXPECT_EQ(d->sensor_display.palette_min_source, PaletteMinSource::Quantile);
  const auto snap = d->to_snapshot_json();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, kDefaultSnapshot);
  EXPECT_EQ(snap->size(), 880u);

  const auto back = AppConfig::from_snapshot_json(*snap);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *d);
  EXPECT_EQ(*back->to_snapshot_json(), kDefaultSnapshot);
  EXPECT_NE(app_defaults_yaml().find("# "), std::string_view::npos);
}

TEST(AppConfig, SnapshotReaderIsStrict) {
  struct Case {
    std::string text;
    const char* expect_in_message;  // nullptr: must read
  };
  const std::string d = kDefaultSnapshot;
  const Case cases[] = {
      {replace(d, R"("tiles":{"zoom_cutoff":14,"grid_cell_size_deg":0.001},)", ""),
       "missing field `tiles`"},
      {replace(d, R"("threshold_ppm_m":300.0,)", R"("threshold_ppm_m":300.0,"bogus":1,)"),
       "unknown field `bogus`"},
      {replace(d, R"({"ingest")", R"({"extra":{},"ingest")"), "unknown field `extra`"},
      {replace(d, R"("batch_size":50000)", R"("batch_size":50000,"batch_size":1)"),
       "duplicate field `batch_size`"},
      {replace(d, R"("dbscan_min_samples":1,)", R"("dbscan_min_samples":1.0,)"), "u32"},
      {replace(d, R"("dbscan_min_samples":1,)", R"("dbscan_min_samples":-1,)"), "u32"},
      {replace(d, R"("dbscan_min_samples":1,)", R"("dbscan_min_samples":4294967296,)"), "u32"},
      {replace(d, R"("dbscan_min_samples":1,)", R"("dbscan_min_samples":"1",)"), "u32"},
      {replace(d, R"("palette_kind":"rainbow")", R"("palette_kind":"Rainbow")"), "Rainbow"},
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":null)"), "f64"},
      {d + " x", "trailing characters"},
      {d + "}", "trailing characters"},
      {"", "EOF"},
      // Numbers beyond the double range would read as infinities.
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":1e400)"),
       "number out of range"},
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":-1e400)"),
       "number out of range"},
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":1)" + std::string(400, '0')),
       "number out of range"},
      {replace(d, R"("dbscan_min_samples":1,)",
               "\"dbscan_min_samples\":1" + std::string(400, '0') + ","),
       "number out of range"},
      // Accepted forms.
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":1e-400)"), nullptr},
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":1.7976931348623157e308)"),
       nullptr},
      {replace(d, R"("threshold_ppm_m":300.0)", R"("threshold_ppm_m":300)"), nullptr},
      {replace(d, R"("palette_kind":"rainbow")", R"("palette_kind":"blackhot")"), nullptr},
      {replace(d, R"("palette_kind":"rainbow")", R"("palette_kind":{"rainbow":null})"), nullptr},
      {replace(d, R"({"header_window_lines":50,"batch_size":50000})", R"([50,50000])"), nullptr},
      {" \t\r\n" + d + " \n\t\r", nullptr},
      {replace(d, R"({"header_window_lines":50,"batch_size":50000})", R"([50])"),
       "invalid length 1"},
  };
  for (const auto& c : cases) {
    const auto r = AppConfig::from_snapshot_json(c.text);
    if (c.expect_in_message == nullptr) {
      EXPECT_TRUE(r) << c.text << " -> " << (r ? "" : r.error().message());
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_EQ(r.error().message().rfind("storage error: ", 0), 0u);
    EXPECT_NE(r.error().message().find(c.expect_in_message), std::string::npos)
        << r.error().message();
  }
}

TEST(AppConfig, SnapshotNumberForms) {
  auto c = *AppConfig::app_defaults();
  const std::pair<double, const char*> cases[] = {
      {1e16, "\"threshold_ppm_m\":1e+16,"},
      {0.000001, "\"threshold_ppm_m\":1e-6,"},
      {-0.0, "\"threshold_ppm_m\":-0.0,"},
      {std::nan(""), "\"threshold_ppm_m\":null,"},
  };
  for (const auto& [v, text] : cases) {
    c.leak_detection.threshold_ppm_m = v;
    const std::string s = *c.to_snapshot_json();
    EXPECT_NE(s.find(text), std::string::npos) << s;
    const auto back = AppConfig::from_snapshot_json(s);
    EXPECT_EQ(back.has_value(), !std::isnan(v));
    if (back) {
      EXPECT_EQ(std::signbit(back->leak_detection.threshold_ppm_m), std::signbit(v));
    }
  }
}

TEST(AppConfig, YamlReaderIsStrict) {
  const std::string d(app_defaults_yaml());
  struct Case {
    std::string text;
    const char* expect_in_message;
  };
  const Case cases[] = {
      {d + "---\ningest: {}\n", "more than one document"},
      {replace(d, "  batch_size: 50000\n", "  batch_size: 50000\n  surprise: 1\n"),
       "unknown field `surprise`"},
      {replace(d, "  batch_size: 50000\n", ""), "missing field `batch_size`"},
      {replace(d, "  batch_size: 50000\n", "  batch_size: 50000\n  batch_size: 2\n"),
       "duplicate field `batch_size`"},
      {replace(d, "  batch_size: 50000\n", "  batch_size: \"50000\"\n"), "u32"},
      {replace(d, "  batch_size: 50000\n", "  batch_size: 1.5\n"), "u32"},
      {replace(d, "palette_kind: rainbow", "palette_kind: Rainbow"), "Rainbow"},
      {"# only a comment\n", "EOF"},
      {"ingest: [unclosed\n", ""},
      // Texts on which the YAML library yields documents without end.
      {",", "more than one document"},
      {",\n,\n", "more than one document"},
      // Aliases that expand without bound, or nest without end inside their
      // own anchor, are refused instead of followed.
      {"a: &a [x, x, x, x, x, x, x, x, x, x]\n"
       "b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\n"
       "d: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n"
       "f: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
       "g: &g [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n",
       "expands beyond 1000000 nodes"},
      {"a: &a [*a]\n", "recursion limit exceeded"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = AppConfig::from_yaml(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
    EXPECT_NE(r.error().message().find(c.expect_in_message), std::string::npos)
        << r.error().message();
  }
  // Integers read as floats; positions are reported.
  const auto ok =
      AppConfig::from_yaml(replace(d, "threshold_ppm_m: 300.0", "threshold_ppm_m: 300"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->leak_detection.threshold_ppm_m, 300.0);
  const auto bad = AppConfig::from_yaml(replace(d, "  batch_size: 50000\n", "  batch_size: x\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("at line"), std::string::npos) << bad.error().message();
}

}  // namespace
}  // namespace qv

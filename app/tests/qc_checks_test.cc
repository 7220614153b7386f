// The checks of a sensor layer at their thresholds, the statistics and the
// time texts, and the order and verdict of a result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algorithms/tests/lawnmower_flights.h"
#include "app/commands/qc.h"

namespace qv::app::commands {
namespace {

// Stands for a missing coordinate or reading that is stored as a number, as distinct from an empty
// optional.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the position alone; time, reading and altitudes keep their defaults until a test fills them
// in.
SensorPoint at(double lat, double lon) {
  SensorPoint p;
  p.lat = lat;
  p.lon = lon;
  return p;
}

// Points with six decimals on a small grid, each with a reading.
std::vector<SensorPoint> grid(size_t n) {
  std::vector<SensorPoint> out;
  for (size_t i = 0; i < n; ++i) {
    // The latitude grows by 0.000001 per point, so each record is a location of its own and still
    // has six decimals. The value check counts locations, so points that coincided would change
    // its percentages.
    SensorPoint p = at(45.123456 + static_cast<double>(i) * 1e-6, 7.654321);
    p.value = 1.0;
    out.push_back(p);
  }
  return out;
}

// Default wind function for tests about other checks. An empty result makes both wind checks
// Skipped, which does not spoil the overall verdict.
std::optional<WindSummary> no_wind(std::span<const SensorPoint>, const WindSolverConfig&) {
  return std::nullopt;
}

// Builds the input from plain rows and runs the checks. Rows beyond the end of files belong to
// file 1, so a test that passes no files describes a single file.
QcResult qc(const std::vector<SensorPoint>& rows, std::optional<std::string> model = std::nullopt,
            const WindSummaryFn& wind = no_wind, std::vector<uint32_t> files = {}) {
  QcInput in;
  in.layer_name = "L";
  in.sensor_model = std::move(model);
  in.sensor_type_label = "Unknown";
  for (size_t i = 0; i < rows.size(); ++i) {
    in.records.emplace_back(i < files.size() ? files[i] : 1u, rows[i]);
  }
  return compute_qc(in, wind);
}

// Returns a pointer into r.checks, or null when no check has that name. It is valid as long as the
// result lives, so a result must be kept in a variable if the pointer is used in a later
// statement.
const QcCheck* find(const QcResult& r, std::string_view name) {
  for (const auto& c : r.checks) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

struct Expect {
  QcStatus status;
  std::string observation;
};

// An empty want means the check must be absent, which differs from being present as Skipped. The
// fatal assertion leaves just this helper, and the calling test goes on.
void expect_check(const QcResult& r, std::string_view name, const std::optional<Expect>& want) {
  const QcCheck* c = find(r, name);
  if (!want) {
    EXPECT_EQ(c, nullptr) << name << " present";
    return;
  }
  ASSERT_NE(c, nullptr) << name << " missing";
  EXPECT_EQ(c->status, want->status) << c->observation;
  EXPECT_EQ(c->observation, want->observation);
}

TEST(QcChecksTest, CoordinatesAndTheirPrecision) {
  struct Case {
    const char* name;
    std::vector<SensorPoint> rows;
    Expect coords;
    std::optional<Expect> precision;
  };
  // Spoils one coordinate in each of the first rows, which is enough to make a record count as
  // missing. Row 0 gets an infinite longitude, row 1 a NaN latitude, row 2 a NaN longitude and row
  // 3 an infinite latitude.
  auto missing = [](size_t n, size_t without) {
    auto rows = grid(n);
    for (size_t i = 0; i < without; ++i) {
      (i % 2 ? rows[i].lat : rows[i].lon) = i % 3 ? kNaN : std::numeric_limits<double>::infinity();
    }
    return rows;
  };
  // The limit for missing coordinates is exclusive: 30 % is good, 31 % is not. For precision, each
  // axis counts by its finest value and the coarser axis decides: latitudes with 5 and 1 places
  // and longitudes with 7 and 1 give 5. Counting stops at 8 places, so nine decimals report 8. The
  // grid size is 111320 m divided by ten per place, about 11 m at 4 places.
  const Case cases[] = {
      {"30 % missing",
       missing(10, 3),
       {QcStatus::Good, "30.0% of records have no latitude/longitude."},
       Expect{QcStatus::Good, "Coordinates are recorded to 6 decimal places (~0.1 m grid)."}},
      {"31 % missing",
       missing(100, 31),
       {QcStatus::Warning, "31.0% of records have no latitude/longitude."},
       Expect{QcStatus::Good, "Coordinates are recorded to 6 decimal places (~0.1 m grid)."}},
      {"none placed",
       missing(2, 2),
       {QcStatus::Warning, "100.0% of records have no latitude/longitude."},
       std::nullopt},
      {"5 and 7 places",
       {at(45.12345, 7.1234567), at(45.1, 7.2)},
       {QcStatus::Good, "0.0% of records have no latitude/longitude."},
       Expect{QcStatus::Warning, "Coordinates are recorded to 5 decimal places (~1 m grid)."}},
      {"whole degrees",
       {at(45, 7), at(-46, -8)},
       {QcStatus::Good, "0.0% of records have no latitude/longitude."},
       Expect{QcStatus::Warning, "Coordinates are recorded to 0 decimal places (~111320 m grid)."}},
      {"4 places",
       {at(45.1234, 7.1234)},
       {QcStatus::Good, "0.0% of records have no latitude/longitude."},
       Expect{QcStatus::Warning, "Coordinates are recorded to 4 decimal places (~11 m grid)."}},
      {"7 places",
       {at(45.1234567, 7.1234567)},
       {QcStatus::Good, "0.0% of records have no latitude/longitude."},
       Expect{QcStatus::Good, "Coordinates are recorded to 7 decimal places (under 0.1 m grid)."}},
      {"more than 7",
       {at(45.123456789, 7.123456789)},
       {QcStatus::Good, "0.0% of records have no latitude/longitude."},
       Expect{QcStatus::Good, "Coordinates are recorded to 8 decimal places (under 0.1 m grid)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QcResult r = qc(c.rows);
    expect_check(r, "Coordinates", c.coords);
    expect_check(r, "Coordinate precision", c.precision);
    EXPECT_EQ(find(r, "Coordinates")->reference, "Normal: at most 30% of records missing.");
  }
}

TEST(QcChecksTest, ValueAndSamplingFrequency) {
  // Even rows get a NaN reading and odd rows none at all; both count as unread. The calls below
  // spoil one row, which is the NaN form.
  auto unread = [](size_t n, size_t without) {
    auto rows = grid(n);
    for (size_t i = 0; i < without; ++i) rows[i].value = i % 2 ? std::nullopt : std::optional(kNaN);
    return rows;
  };
  // Two records at one position, one of them with a reading: a location
  // with a reading.
  auto shared = grid(3);
  SensorPoint twin = shared[0];
  twin.value.reset();
  shared.push_back(twin);
  expect_check(qc(unread(10, 1)), "Value",
               Expect{QcStatus::Good, "10.0% of locations have no reading in any record."});
  // One of nine is 11.1 %, just over the limit, while one of ten above sits exactly on 10 % and
  // passes.
  expect_check(qc(unread(9, 1)), "Value",
               Expect{QcStatus::Warning, "11.1% of locations have no reading in any record."});
  // Four records at three locations. Counting records would give 25 % unread, while counting
  // locations gives zero because the twin shares a position that has a reading.
  expect_check(qc(shared), "Value",
               Expect{QcStatus::Good, "0.0% of locations have no reading in any record."});

  struct Case {
    const char* name;
    // An empty entry is a record without a timestamp.
    std::vector<std::optional<int64_t>> ts;  // one record each
    std::vector<uint32_t> files;
    Expect want;
    std::optional<double> hz;
  };
  // The rate is the number of readings divided by the time they span: three over 2 s give 1.5. Two
  // over 2.001 s give 0.9995, which prints as 1.00 but is still a warning, so the verdict uses the
  // unrounded rate. Two files with two readings over 1 s each give 2.00; one span from 0 to 6 s
  // would give 0.67. A span of zero is skipped rather than divided by.
  const Case cases[] = {
      {"1.5 Hz", {0, 1000, 2000}, {}, {QcStatus::Good, "Average logging rate is 1.50 Hz."}, 1.5},
      {"1.0 Hz", {0, 2000}, {}, {QcStatus::Good, "Average logging rate is 1.00 Hz."}, 1.0},
      {"below 1 Hz",
       {0, 2001},
       {},
       {QcStatus::Warning, "Average logging rate is 1.00 Hz."},
       2.0 / 2.001},
      {"two files",
       {0, 1000, 5000, 6000},
       {1, 1, 2, 2},
       {QcStatus::Good, "Average logging rate is 2.00 Hz."},
       2.0},
      {"one instant",
       {5, 5, 5},
       {},
       {QcStatus::Skipped, "Logging rate could not be measured."},
       std::nullopt},
      {"no times",
       {std::nullopt, std::nullopt},
       {},
       {QcStatus::Skipped, "Logging rate could not be measured."},
       std::nullopt},
      {"negative times",
       {-3000, -1000},
       {},
       {QcStatus::Good, "Average logging rate is 1.00 Hz."},
       1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = grid(c.ts.size());
    for (size_t i = 0; i < rows.size(); ++i) rows[i].ts_ms = c.ts[i];
    const QcResult r = qc(rows, std::nullopt, no_wind, c.files);
    expect_check(r, "Sampling frequency", c.want);
    EXPECT_EQ(r.value_frequency_hz, c.hz);
    EXPECT_EQ(find(r, "Sampling frequency")->reference, "Normal: at least 1 Hz.");
  }
  // Readings without a timestamp, and timestamps without a reading, do not
  // count.
  auto mixed = grid(4);
  mixed[0].ts_ms = 0;
  mixed[1].ts_ms = 1000;
  mixed[2].ts_ms = 100000;
  mixed[2].value.reset();
  // Two readings over 1 s give 2.0. Counting the record at 100000 ms would stretch the span to 100
  // s, and counting the one without a time would give 3.0.
  EXPECT_EQ(qc(mixed).value_frequency_hz, 2.0);
}

TEST(QcChecksTest, Altitude) {
  // Fills the two altitude channels independently. Leaving one list empty describes a layer
  // without that channel, and the grid is as long as the longer list.
  auto with = [](std::vector<double> ttf, std::vector<double> baro = {}) {
    auto rows = grid(std::max(ttf.size(), baro.size()));
    for (size_t i = 0; i < ttf.size(); ++i) rows[i].alt_ttf = ttf[i];
    for (size_t i = 0; i < baro.size(); ++i) rows[i].altitude = baro[i];
    return rows;
  };
  struct Case {
    const char* name;
    std::vector<SensorPoint> rows;
    // The model is matched by the word falcon in any case and at any place: "falcon-plus",
    // "Falcon-G1-G2" and "my-falcon" get the range check, "aeris" does not.
    std::optional<std::string> model;
    // Seven 10s and three 20s have mean 13, so the tolerance is 3.9; the 20s miss by 7 and make 30
    // %, still good. Six and four have mean 14 and give 40 %, a warning. A mean of zero allows no
    // relative deviation and counts as 0 %.
    std::optional<Expect> ttf;
    // Used when there is no TTF channel, and reported just when the altitude is suspiciously flat.
    // 100 and 110 lie within 5/105 = 4.8 % of their mean and are flagged; 100 and 112 reach 6/106
    // = 5.7 % and produce no check. Neither does a single reading or a mean of zero.
    std::optional<Expect> baro;
    // With an even number of readings the median is the upper of the middle two: 10, 20, 40, 50
    // gives 40.0, not 30. The limit is exclusive, so a median of exactly 30 m is good. Barometric
    // altitude does not stand in for TTF here.
    std::optional<Expect> range;
    std::string range_explanation;
  };
  const Case cases[] = {
      {"30 % deviate", with({10, 10, 10, 10, 10, 10, 10, 20, 20, 20}), std::nullopt,
       Expect{QcStatus::Good, "30.0% of TTF readings deviate over 30% from the mean."},
       std::nullopt, std::nullopt, ""},
      {"40 % deviate", with({10, 10, 10, 10, 10, 10, 20, 20, 20, 20}), std::nullopt,
       Expect{QcStatus::Warning, "40.0% of TTF readings deviate over 30% from the mean."},
       std::nullopt, std::nullopt, ""},
      {"zero mean", with({-5, 5}), std::nullopt,
       Expect{QcStatus::Good, "0.0% of TTF readings deviate over 30% from the mean."}, std::nullopt,
       std::nullopt, ""},
      {"TTF wins over barometric", with({10, 10}, {100, 100}), std::nullopt,
       Expect{QcStatus::Good, "0.0% of TTF readings deviate over 30% from the mean."}, std::nullopt,
       std::nullopt, ""},
      {"flat barometric", with({}, {100, 101, 102}), std::nullopt, std::nullopt,
       Expect{QcStatus::Warning,
              "No TTF channel; barometric altitude stays within 1.0% of its mean."},
       std::nullopt, ""},
      {"barometric within 5 %", with({}, {100, 110}), std::nullopt, std::nullopt,
       Expect{QcStatus::Warning,
              "No TTF channel; barometric altitude stays within 4.8% of its mean."},
       std::nullopt, ""},
      {"varied barometric", with({}, {100, 112}), std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"one barometric", with({}, {100}), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       ""},
      {"zero barometric", with({}, {0, 0}), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       ""},
      {"Falcon at 40 m", with({10, 20, 40, 50}), "falcon-plus",
       Expect{QcStatus::Warning, "100.0% of TTF readings deviate over 30% from the mean."},
       std::nullopt,
       Expect{QcStatus::Warning, "Typical flight height (median TTF) is 40.0 m above ground."},
       "Above 30 m the Pergam Falcon's reflected signal weakens, which can add noise to the "
       "readings; flying lower would improve data quality."},
      {"Falcon at 95 m", with({90, 95}), "Falcon-G1-G2",
       Expect{QcStatus::Good, "0.0% of TTF readings deviate over 30% from the mean."}, std::nullopt,
       Expect{QcStatus::Warning, "Typical flight height (median TTF) is 95.0 m above ground."},
       "Above 80 m the Pergam Falcon is beyond its practical range, so readings are unreliable. "
       "This is a serious issue \u2014 the survey should be re-flown lower."},
      {"Falcon at 30 m", with({30, 30, 29}), "my-falcon",
       Expect{QcStatus::Good, "0.0% of TTF readings deviate over 30% from the mean."}, std::nullopt,
       Expect{QcStatus::Good, "Typical flight height (median TTF) is 30.0 m above ground."},
       "Flight height is within the Pergam Falcon's reliable operating range."},
      {"Falcon without TTF", with({}, {100, 150}), "falcon-plus", std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"other sensor", with({90, 95}), "aeris",
       Expect{QcStatus::Good, "0.0% of TTF readings deviate over 30% from the mean."}, std::nullopt,
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QcResult r = qc(c.rows, c.model);
    expect_check(r, "Altitude (TTF) stability", c.ttf);
    expect_check(r, "Altitude (barometric)", c.baro);
    expect_check(r, "Altitude vs sensor range", c.range);
    if (c.range) {
      EXPECT_EQ(find(r, "Altitude vs sensor range")->explanation, c.range_explanation);
      EXPECT_EQ(find(r, "Altitude vs sensor range")->reference,
                "Normal: below 30 m; above 80 m the Falcon is beyond range.");
    }
    if (c.baro) {
      EXPECT_EQ(find(r, "Altitude (barometric)")->reference,
                "Flagged when altitude varies by less than 5%.");
    }
    if (!c.ttf && !c.baro) {
      // Without either stability check the whole group must be empty, which also rules out a stray
      // range check for the Falcon layer that has no TTF.
      for (const auto& check : r.checks) EXPECT_NE(check.group, "Altitude");
    }
  }
}

TEST(QcChecksTest, WindFromTheSummary) {
  // Makes a wind function that ignores its arguments and returns fixed numbers, so the thresholds
  // are tested without the solver. The values are captured by copy because the function outlives
  // this call.
  auto summary = [](std::vector<double> pct, double speed) -> WindSummaryFn {
    return [pct, speed](std::span<const SensorPoint>, const WindSolverConfig&) {
      WindSummary s;
      s.rose.sectors = static_cast<uint32_t>(pct.size());
      s.rose.sector_pct = pct;
      s.mean_speed_ms = speed;
      return std::optional<WindSummary>(s);
    };
  };
  struct Case {
    const char* name;
    WindSummaryFn wind;
    Expect direction;
    Expect speed;
  };
  // A dominant sector is the good case here, and 50 % exactly is not enough, whereas 1.5 m/s
  // exactly passes for speed. The NaN comes first because a maximum search that started from it
  // would compare false with each later sector and miss the 60. An empty rose counts as 0 %.
  const Case cases[] = {
      {"none",
       no_wind,
       {QcStatus::Skipped, "Wind could not be estimated."},
       {QcStatus::Skipped, "Wind could not be estimated."}},
      {"50 % at 1.5 m/s",
       summary({50, 25, 25, 0, 0, 0, 0, 0}, 1.5),
       {QcStatus::Warning, "Strongest wind sector holds 50.0% of the windows."},
       {QcStatus::Good, "Estimated mean wind speed is 1.50 m/s."}},
      {"60 % below 1.5 m/s",
       summary({kNaN, 60, 40, 0, 0, 0, 0, 0}, 1.49),
       {QcStatus::Good, "Strongest wind sector holds 60.0% of the windows."},
       {QcStatus::Warning, "Estimated mean wind speed is 1.49 m/s."}},
      {"no sectors",
       summary({}, 3),
       {QcStatus::Warning, "Strongest wind sector holds 0.0% of the windows."},
       {QcStatus::Good, "Estimated mean wind speed is 3.00 m/s."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QcResult r = qc(grid(3), std::nullopt, c.wind);
    expect_check(r, "Wind direction dominance", c.direction);
    expect_check(r, "Wind speed", c.speed);
    EXPECT_EQ(find(r, "Wind direction dominance")->reference,
              "Normal: one sector above 50% (a prevailing wind).");
    EXPECT_EQ(find(r, "Wind speed")->reference, "Normal: at least 1.5 m/s.");
  }
}

TEST(QcChecksTest, StartPositionOfEachFlight) {
  algo::synth::Lawnmower plan;
  plan.turn = algo::synth::Turn::Arc;
  plan.hover_s = 10;
  // Copies the shared plan, so the flights differ just in takeoff point and seed.
  auto flight = [&plan](XY takeoff, uint64_t seed) {
    auto p = plan;
    p.takeoff_m = takeoff;
    p.seed = seed;
    return algo::synth::make_lawnmower(p).points;
  };
  // The two takeoff points differ in their second coordinate alone: -100 lies outside the surveyed
  // area and 30 inside it.
  const auto outside = flight({100, -100}, 1);
  const auto inside = flight({100, 30}, 2);
  std::vector<SensorPoint> rows;
  std::vector<uint32_t> files;
  // The second flight's records arrive newest first: the QC sorts them.
  for (const auto& p : outside) {
    rows.push_back(p);
    files.push_back(1);
  }
  for (auto it = inside.rbegin(); it != inside.rend(); ++it) {
    rows.push_back(*it);
    // The separate file number makes this a second flight. Taken in arrival order, its landing
    // would look like its start.
    files.push_back(2);
  }
  expect_check(qc(rows, std::nullopt, no_wind, files), "Start position",
               Expect{QcStatus::Warning, "1 of 2 flight(s) start inside the surveyed area."});
  expect_check(qc(outside), "Start position",
               Expect{QcStatus::Good, "0 of 1 flight(s) start inside the surveyed area."});
  // Three neighbouring points form no survey line, so there is no area to compare a start with and
  // the check is skipped.
  expect_check(qc(grid(3)), "Start position",
               Expect{QcStatus::Skipped, "No survey lines detected."});
}

TEST(QcChecksTest, OrderStatisticsAndVerdict) {
  auto rows = grid(20);
  // One NaN among 20 locations is 5 %, so the value check stays good. The NaN must also stay out
  // of the minimum and maximum, yet its record still counts in total_records.
  rows[0].value = -2.5;
  rows[1].value = kNaN;
  rows[2].value = 812.4;
  rows[3].alt_ttf = 20;
  const QcResult r = qc(rows, "falcon-plus");
  std::vector<std::string> names;
  for (const auto& c : r.checks) names.push_back(c.name);
  // "Start position" was made after "Sampling frequency" but sorts with
  // its group.
  EXPECT_EQ(names, (std::vector<std::string>{"Coordinates", "Coordinate precision",
                                             "Start position", "Value", "Sampling frequency",
                                             "Altitude (TTF) stability", "Altitude vs sensor range",
                                             "Wind direction dominance", "Wind speed"}));
  EXPECT_EQ(r.total_records, 20u);
  EXPECT_EQ(r.value_min, -2.5);
  EXPECT_EQ(r.value_max, 812.4);
  EXPECT_TRUE(r.overall_ok);  // good and skipped only
  EXPECT_FALSE(r.data_time_utc || r.data_time_local);

  // 7 of 20 records now lack a latitude, which passes the 30 % limit; one warning is enough to
  // fail the verdict.
  for (size_t i = 0; i < 7; ++i) rows[i].lat = kNaN;
  EXPECT_FALSE(qc(rows).overall_ok);  // 35 % without coordinates

  auto unread = grid(2);
  for (auto& p : unread) p.value.reset();
  const QcResult none = qc(unread);
  EXPECT_FALSE(none.value_min || none.value_max || none.value_frequency_hz);
  EXPECT_EQ(qc_group_rank("Positioning"), 0);
  EXPECT_EQ(qc_group_rank("Wind"), 3);
  // Group names are compared with case. An unknown name ranks 255, after the known groups.
  EXPECT_EQ(qc_group_rank("wind"), 255);
}

TEST(QcChecksTest, TimeTexts) {
  // One millisecond before the epoch must round down to the previous second. Rounding toward zero
  // would give 1970-01-01 00:00:00.
  EXPECT_EQ(split_date_time(-1), (std::pair<std::string, std::string>{"1969-12-31", "23:59:59"}));
  EXPECT_EQ(split_date_time(0), (std::pair<std::string, std::string>{"1970-01-01", "00:00:00"}));
  // The 999 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(split_date_time(951782400999),  // leap day
            (std::pair<std::string, std::string>{"2000-02-29", "00:00:00"}));
  // The end repeats the date just when its day differs from that of the start.
  EXPECT_EQ(format_time_range(1748769302000, 1748778030000), "2025-06-01 09:15:02 \u2013 11:40:30");

  struct Case {
    int64_t t1, t2;
    double lon;
    std::string utc, local;
  };
  // The offset is the mean longitude divided by 15 and rounded: 24 gives 1.6, so +2; 7.4 gives
  // 0.49, so 0; -7.5 gives -0.5, which rounds away from zero to -1. In the first row the UTC range
  // crosses midnight and shows two dates, but two hours later both ends fall on one day, so the
  // local text shows one.
  const Case cases[] = {
      {1748821800000, 1748823000000, 24, "2025-06-01 23:50:00 \u2013 2025-06-02 00:10:00 UTC",
       "2025-06-02 01:50:00 \u2013 02:10:00 (UTC+2)"},
      {0, 1000, -7.5, "1970-01-01 00:00:00 \u2013 00:00:01 UTC",
       "1969-12-31 23:00:00 \u2013 23:00:01 (UTC-1)"},
      {0, 1000, 7.4, "1970-01-01 00:00:00 \u2013 00:00:01 UTC",
       "1970-01-01 00:00:00 \u2013 00:00:01 (UTC+0)"},
      {0, 0, 179.9, "1970-01-01 00:00:00 \u2013 00:00:00 UTC",
       "1970-01-01 12:00:00 \u2013 12:00:00 (UTC+12)"},
      // Longitudes out of range still give an offset within -12 .. +14.
      {0, 0, 300, "1970-01-01 00:00:00 \u2013 00:00:00 UTC",
       "1970-01-01 14:00:00 \u2013 14:00:00 (UTC+14)"},
      {0, 0, -300, "1970-01-01 00:00:00 \u2013 00:00:00 UTC",
       "1969-12-31 12:00:00 \u2013 12:00:00 (UTC-12)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    auto rows = grid(3);
    // The later time is placed first, so the range has to come from the smallest and largest
    // timestamps and not from the first and last records.
    rows[0].ts_ms = c.t2;
    rows[2].ts_ms = c.t1;
    for (auto& p : rows) p.lon = c.lon;
    rows[1].lon = kNaN;  // a missing longitude does not move the mean
    const QcResult r = qc(rows);
    EXPECT_EQ(r.data_time_utc, c.utc);
    EXPECT_EQ(r.data_time_local, c.local);
  }
  // Readings on both sides of the antimeridian are in the time zone there.
  auto dateline = grid(3);
  dateline[0].ts_ms = 0;
  dateline[0].lon = 179.9;
  dateline[1].lon = kNaN;
  dateline[2].lon = -179.95;
  // A plain mean of 179.9 and -179.95 is about 0 and would give UTC+0. Taken across the line,
  // -179.95 is 180.05, the mean is 179.975 and the offset 12. The single timestamp serves as both
  // start and end.
  EXPECT_EQ(qc(dateline).data_time_local, "1970-01-01 12:00:00 \u2013 12:00:00 (UTC+12)");

  // No longitude at all leaves only the UTC text.
  auto rows = grid(2);
  rows[0].ts_ms = 0;
  for (auto& p : rows) p.lon = kNaN;
  const QcResult r = qc(rows);
  EXPECT_TRUE(r.data_time_utc.has_value());
  EXPECT_FALSE(r.data_time_local.has_value());
}

}  // namespace
}  // namespace qv::app::commands

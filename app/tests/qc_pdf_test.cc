// The QC report read back with independent tools: qpdf checks the file's
// structure and shows its catalogue, pdfinfo its pages and title,
// pdftotext its text in reading order and the position of every word.
// Also the line breaking, the WinAnsi text and the file write.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "app/commands/qc_pdf.h"
#include "app/tests/test_support.h"
#include "tests/support/temp_dir.h"

namespace qv::app::commands {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  // The value -1 stays when popen fails or the child does not end by a normal exit, so a check for
  // status 0 fails in those cases too.
  int status = -1;
  std::string out;
};

// Runs a shell command line (our own arguments only) and collects stdout.
ToolRun run(const std::string& cmd) {
  ToolRun r;
  // popen hands the line to the shell, so paths in it need quoted(). The pipe carries stdout; what
  // a tool writes to stderr is not in the result.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  // pclose returns a wait status, not an exit code, so the code has to be unpacked. A tool the
  // shell cannot find shows up here as 127.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Single quotes keep spaces and shell characters in the path literal. The path itself must not
// hold a single quote, which would end the quoting early.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// One word as pdftotext -bbox-layout places it: page from 1, x of its left
// edge and y of its baseline in millimetres from the bottom-left corner.
struct Word {
  int page;
  double x_mm;
  double y_mm;
  std::string text;
};

// Poppler boxes a Helvetica word from ascent 0.718 em above the baseline to
// descent 0.207 em below it (all three faces share these metrics), so the
// baseline lies at the same fraction of the box whatever the size.
std::vector<Word> words_of(const fs::path& pdf) {
  // The final "-" sends the result to stdout, where run() picks it up, instead of to a file beside
  // the PDF.
  const ToolRun r = run("pdftotext -bbox-layout " + quoted(pdf) + " -");
  EXPECT_EQ(r.status, 0);
  std::vector<Word> out;
  const std::regex page_re(R"re(<page width="([0-9.]+)" height="([0-9.]+)">)re");
  // The groups are xMin, yMin, yMax and the text. xMax is matched but not captured, so m[3] is the
  // lower edge of the box. The text is taken as it stands in the markup, with entities left
  // undecoded.
  const std::regex word_re(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="[0-9.]+" yMax="([0-9.]+)">([^<]*)</word>)re");
  // Counting starts at 0 because a page tag comes before its words: the first tag raises it to 1.
  // The height from the same tag is needed to turn distances from the top into distances from the
  // bottom.
  int page = 0;
  double height = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_search(line, m, page_re)) {
      ++page;
      height = std::stod(m[2]);
    } else if (std::regex_search(line, m, word_re)) {
      const double y_min = std::stod(m[2]);
      const double y_max = std::stod(m[3]);
      // This is yMin plus 0.718/0.925 of the box height, written as a weighted mean. A 10 pt word
      // boxed from 100 to 109.25 gives (20.7 + 78.44) / 0.925 = 107.18, which is 7.18 pt below the
      // top of the box.
      const double base_from_top = (0.207 * y_min + 0.718 * y_max) / 0.925;
      out.push_back(
          {page, std::stod(m[1]) * 25.4 / 72.0, (height - base_from_top) * 25.4 / 72.0, m[4]});
    }
  }
  return out;
}

// One point is about 0.353 mm. The position checks use it as their tolerance, on x and y
// separately.
constexpr double kPtInMm = 25.4 / 72.0;

// The word at (x, y) within one point, on the page.
bool has_word(const std::vector<Word>& words, int page, std::string_view text, double x_mm,
              double y_mm) {
  // The whole word must match, and the search goes on past equal words elsewhere. That lets a test
  // ask for "Generated" in the header and again in the footer.
  for (const Word& w : words) {
    if (w.page == page && w.text == text && std::fabs(w.x_mm - x_mm) <= kPtInMm &&
        std::fabs(w.y_mm - y_mm) <= kPtInMm) {
      return true;
    }
  }
  return false;
}

QcCheck check(QcStatus s, std::string group, std::string name, std::string observation = "o",
              std::string explanation = "e") {
  // The values fill QcCheck by position, so their order must follow its fields. The reference text
  // is the same for all checks built here, and the defaults "o" and "e" keep a check to one short
  // line per text.
  return {s,
          std::move(group),
          std::move(name),
          std::move(observation),
          "Normal: r.",
          std::move(explanation)};
}

// Fills both collection times, the frequency and both ends of the value range, so the optional
// rows are all printed. Two neighbouring checks share a group, which should give one heading for
// both, and the three checks have three different statuses.
QcResult full_result() {
  QcResult r;
  r.layer_name = "Flight A \u2013 north";
  r.sensor_model = "falcon-plus";
  r.sensor_type_label = "Column (TDLAS)";
  r.data_time_utc = "2025-06-01 09:15:02 \u2013 11:40:30 UTC";
  r.data_time_local = "2025-06-01 11:15:02 \u2013 13:40:30 (UTC+2)";
  r.total_records = 123456;
  r.value_frequency_hz = 0.5;
  r.value_min = 0;
  r.value_max = 812.4;
  r.checks = {
      check(QcStatus::Good, "Positioning", "Coordinates",
            "0.0% of records have no latitude/longitude.",
            "Too many points can't be placed on the map \u2014 survey coverage."),
      check(QcStatus::Warning, "Positioning", "Start position"),
      check(QcStatus::Skipped, "Wind", "Wind speed"),
  };
  r.overall_ok = false;
  return r;
}

class QcPdfTest : public ::testing::Test {
 protected:
  // Repeated calls in one test write to the same path, so read what you need from a report before
  // writing the next. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  fs::path write(const QcResult& r, std::string_view generated_at = "2025-06-01 14:00") {
    const fs::path out = tmp.path() / "report.pdf";
    const auto st = write_qc_pdf(r, generated_at, out.string());
    EXPECT_TRUE(st.has_value()) << st.error().message();
    const ToolRun check = run("qpdf --check " + quoted(out));
    EXPECT_EQ(check.status, 0) << check.out;
    return out;
  }
  // googletest builds a new fixture object for each test, so reports of different tests do not
  // meet in one folder.
  test_support::TempDir tmp;
};

TEST_F(QcPdfTest, OnePageAsToolsReadIt) {
  const fs::path pdf = write(full_result());
  const ToolRun info = run("pdfinfo " + quoted(pdf));
  // The padding after the label is part of pdfinfo's output and must match exactly. The line break
  // at the end makes sure nothing follows the title.
  EXPECT_NE(info.out.find("Title:           Sensor data quality control\n"), std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("Pages:           1\n"), std::string::npos);
  // A4 is 210 x 297 mm: 210 * 72 / 25.4 = 595.276 and 297 * 72 / 25.4 = 841.89.
  EXPECT_NE(info.out.find("Page size:       595.276 x 841.89 pts (A4)\n"), std::string::npos);

  // The texts in reading order, dashes intact.
  const ToolRun text = run("pdftotext -layout " + quoted(pdf) + " -");
  const std::vector<std::string> in_order = {
      "Sensor data quality control",
      "Generated",
      "2025-06-01 14:00",
      "Layer",
      "Flight A \u2013 north",
      "Sensor model",
      "falcon-plus",
      "Sensor type",
      "Column (TDLAS)",
      "Collected (UTC)",
      "2025-06-01 09:15:02 \u2013 11:40:30 UTC",
      "Collected (local TZ)",
      "2025-06-01 11:15:02 \u2013 13:40:30 (UTC+2)",
      "Overall data quality",
      "Warnings detected. Please read report",
      "Statistics",
      "Records",
      "123456",
      "Value frequency",
      "0.50 Hz",
      "Value range",
      "0.00 \u2013 812.40",
      "Positioning",
      "Coordinates",
      "OK",
      "Observation: 0.0% of records have no latitude/longitude.",
      "Reference: Normal: r.",
      "Too many points can't be placed on the map \u2014 survey coverage.",
      "Start position",
      "Warning",
      "Wind",
      "Wind speed",
      "Skipped",
      "Generated in Quorvane software, by https://",
  };
  // The search resumes after the previous hit, which is what proves the order. It also separates
  // repeats: "Warning" is looked for beyond "Warnings detected", and the last "Generated" beyond
  // the one in the header.
  size_t at = 0;
  for (const auto& t : in_order) {
    const size_t found = text.out.find(t, at);
    ASSERT_NE(found, std::string::npos) << "\"" << t << "\" missing after offset " << at << ":\n"
                                        << text.out;
    at = found + t.size();
  }

  // Baselines as laid out, within a point.
  const auto words = words_of(pdf);
  struct Place {
    const char* word;
    double x, y;
  };
  // Header rows lie 4.8 mm apart from 276.5, so six rows put the verdict at 276.5 - 6 * 4.8 =
  // 247.7. Statistics rows step by 5.5 mm. A check with three one-line texts takes 22 mm:
  // "Coordinates" at 203.7, "Start" at 181.7. A change to the layout's spacing shifts the places
  // below it.
  const Place places[] = {
      {"Sensor", 18, 284},        {"Generated", 18, 276.5}, {"2025-06-01", 60, 276.5},
      {"Layer", 18, 271.7},       {"Flight", 60, 271.7},    {"falcon-plus", 60, 266.9},
      {"Column", 60, 262.1},      {"Collected", 18, 257.3}, {"Collected", 18, 252.5},
      {"Overall", 18, 247.7},     {"Warnings", 60, 247.7},  {"Statistics", 18, 239.7},
      {"Records", 18, 233.7},     {"123456", 60, 233.7},    {"Value", 18, 228.2},
      {"0.50", 60, 228.2},        {"0.00", 60, 222.7},      {"Positioning", 18, 210.2},
      {"Coordinates", 22, 203.7}, {"OK", 170, 203.7},       {"Observation:", 26, 198.9},
      {"Reference:", 26, 194.5},  {"Too", 26, 190.1},       {"Start", 22, 181.7},
      {"Warning", 170, 181.7},    {"Wind", 18, 157.7},      {"Skipped", 170, 151.2},
      {"Generated", 18, 10},
  };
  for (const Place& p : places) {
    EXPECT_TRUE(has_word(words, 1, p.word, p.x, p.y)) << p.word << " at " << p.x << ", " << p.y;
  }
}

TEST_F(QcPdfTest, HeaderRowsVerdictAndStatisticsByWhatIsPresent) {
  QcResult r;
  r.layer_name = "L";
  r.sensor_type_label = "Unknown";
  r.total_records = 1;
  // With one end missing the range row must still be printed, as "n/a", and not be dropped or show
  // the 5 alone.
  r.value_min = 5;  // no maximum: no range
  r.overall_ok = true;
  const fs::path pdf = write(r, "");
  // The words are copied out here, so the second write at the end of the test can replace the file
  // without changing them.
  const auto words = words_of(pdf);
  // Generated (empty value), Layer, Sensor model "Unknown", Sensor type:
  // four rows, then the verdict one step lower.
  EXPECT_TRUE(has_word(words, 1, "Generated", 18, 276.5));
  EXPECT_TRUE(has_word(words, 1, "Unknown", 60, 266.9));
  EXPECT_TRUE(has_word(words, 1, "Unknown", 60, 262.1));
  EXPECT_TRUE(has_word(words, 1, "Good", 60, 257.3));
  EXPECT_TRUE(has_word(words, 1, "Statistics", 18, 249.3));
  EXPECT_TRUE(has_word(words, 1, "n/a", 60, 237.8));  // frequency
  EXPECT_TRUE(has_word(words, 1, "n/a", 60, 232.3));  // range
  EXPECT_TRUE(has_word(words, 1, "Generated", 18, 10));
  // Rows for the collection times are left out when their texts are empty, unlike the sensor
  // model, which falls back to "Unknown".
  for (const Word& w : words) {
    EXPECT_NE(w.text, "Collected");
    EXPECT_EQ(w.page, 1);
  }
  // The verdict follows overallOk alone.
  r.checks = {check(QcStatus::Good, "G", "N")};
  // The one check is good while the flag says otherwise, so a verdict worked out from the checks
  // would print "Good" and fail. The verdict stays at 257.3 because the header still has four
  // rows.
  r.overall_ok = false;
  EXPECT_TRUE(has_word(words_of(write(r)), 1, "Warnings", 60, 257.3));
}

TEST_F(QcPdfTest, LongReportsBreakPagesWithAFooterOnEach) {
  QcResult r;
  r.layer_name = "L";
  r.sensor_type_label = "Unknown";
  r.total_records = 1;
  // At 164 characters this is over the 90 at which wrap_pdf_text starts a new line, so the texts
  // spread over several lines and page breaks can fall inside a check.
  const std::string prose =
      "the quick brown fox jumps over the lazy dog and keeps running across the field until "
      "the sun goes down behind the hills far away from the river bank where it began.";
  const char* groups[] = {"GroupA", "GroupA", "GroupB", "GroupA", "GroupC", "GroupC"};
  // The cast runs through the status values 0, 1 and 2. Checks 0, 4, 8 and so on get an empty
  // explanation, so their heights differ and the page breaks do not fall at regular places.
  for (int i = 0; i < 24; ++i) {
    r.checks.push_back(check(static_cast<QcStatus>(i % 3), groups[i % 6] + std::string(),
                             "Check" + std::to_string(i), prose, i % 4 ? prose : ""));
  }
  const fs::path pdf = write(r);
  const auto words = words_of(pdf);
  // pdftotext lists words page by page, so the last word is on the last page. pdfinfo then
  // confirms the number independently.
  const int pages = words.back().page;
  ASSERT_GE(pages, 3);
  const ToolRun info = run("pdfinfo " + quoted(pdf));
  EXPECT_NE(info.out.find(fmt::format("Pages:           {}\n", pages)), std::string::npos);

  // The exact count also shows that a group running on to a new page does not get its heading a
  // second time.
  int headings = 0;
  // Pages count from 1, so slot 0 stays unused. The lowest baseline starts at 1000, above the 297
  // mm of the page, so the first real word replaces it.
  std::vector<int> footers(static_cast<size_t>(pages) + 1, 0);
  std::vector<double> top(static_cast<size_t>(pages) + 1, 0);
  std::vector<double> lowest(static_cast<size_t>(pages) + 1, 1000);
  for (const Word& w : words) {
    top[static_cast<size_t>(w.page)] = std::max(top[static_cast<size_t>(w.page)], w.y_mm);
    // The footer is told apart by its height alone and skipped before the limits below, which it
    // would break. At least 22 mm is kept free for it by the body text.
    if (std::fabs(w.y_mm - 10) <= kPtInMm) {
      if (w.text == "Generated") ++footers[static_cast<size_t>(w.page)];
      continue;
    }
    lowest[static_cast<size_t>(w.page)] = std::min(lowest[static_cast<size_t>(w.page)], w.y_mm);
    // Nothing but the footer below the page-break limit; a check starts
    // only with room for 13 mm, a group only with room for 18 mm.
    EXPECT_GE(w.y_mm, 22 - kPtInMm) << w.text << " on page " << w.page;
    // The prose has neither "Check" nor "Group" in it, so these prefixes find names and headings
    // alone. The limit is 22 + 13 = 35 mm.
    if (w.text.starts_with("Check")) {
      EXPECT_GE(w.y_mm, 35 - kPtInMm) << w.text;
    }
    if (w.text.starts_with("Group")) {
      ++headings;
      EXPECT_GE(w.y_mm, 38 - kPtInMm) << w.text;
      EXPECT_NEAR(w.x_mm, 18, kPtInMm);
    }
  }
  // A heading for each change of group: A A B A C C, four times over,
  // heads A, B, A, C each time.
  EXPECT_EQ(headings, 16);
  for (int p = 1; p <= pages; ++p) {
    EXPECT_EQ(footers[static_cast<size_t>(p)], 1) << "page " << p;
    if (p > 1) {
      EXPECT_NEAR(top[static_cast<size_t>(p)], 284, kPtInMm) << "page " << p;
    }
    // A page is left only when the next line or the next check's first
    // lines would not fit.
    if (p < pages) {
      EXPECT_LT(lowest[static_cast<size_t>(p)], 22 + 18) << "page " << p;
    }
  }
}

TEST_F(QcPdfTest, EveryPageLiesOnTheReportLayer) {
  QcResult r;
  r.layer_name = "L";
  r.sensor_type_label = "Unknown";
  // At 22 mm for a check with three short lines, 30 checks need 660 mm, more than two pages of 297
  // mm, so the test does see several pages.
  for (int i = 0; i < 30; ++i) r.checks.push_back(check(QcStatus::Good, "G", "N"));
  const fs::path pdf = write(r);

  const ToolRun json = run("qpdf --json=2 --json-key=qpdf " + quoted(pdf));
  ASSERT_EQ(json.status, 0);
  // Read with at(): a missing key on a const json is undefined behaviour
  // with operator[], and a stream object has no "value" at all.
  const auto objects = nlohmann::json::parse(json.out).at("qpdf").at(1);
  // qpdf writes a reference as a text such as "7 0 R" and files the object under "obj:7 0 R". The
  // helper works for objects with a "value", so not for streams.
  const auto obj = [&objects](const nlohmann::json& ref) {
    return objects.at("obj:" + ref.get<std::string>()).at("value");
  };
  const auto catalog = obj(objects.at("trailer").at("value").at("/Root"));
  const auto ocgs = catalog.at("/OCProperties").at("/OCGs");
  ASSERT_EQ(ocgs.size(), 1u);
  const auto ocg = obj(ocgs[0]);
  EXPECT_EQ(ocg.at("/Type"), "/OCG");
  // The "u:" is qpdf's mark for a Unicode text string in this JSON form and not part of the
  // layer's name.
  EXPECT_EQ(ocg.at("/Name"), "u:report");

  // Every page names the group in its resources and marks all its content
  // with it.
  int pages = 0;
  for (const auto& [key, value] : objects.items()) {
    // The map also holds the trailer and the streams. Entries without a "value" are passed over
    // here, and those that are not pages by their type below.
    const auto found = value.find("value");
    if (found == value.end()) continue;
    const auto& v = *found;
    if (!v.is_object() || v.value("/Type", "") != "/Page") continue;
    ++pages;
    bool named = false;
    // A page may call the group by a name of its own, so the reference is compared with the
    // catalogue's entry and the name is ignored.
    for (const auto& [name, ref] : v.at("/Resources").at("/Properties").items()) {
      named = named || ref == ocgs[0];
    }
    EXPECT_TRUE(named) << key;
  }
  EXPECT_GE(pages, 2);
  // The QDF form has its content streams uncompressed, so the operators can be found by a plain
  // text search.
  const fs::path qdf = tmp.path() / "report.qdf";
  ASSERT_EQ(run("qpdf --qdf --object-streams=disable " + quoted(pdf) + " " + quoted(qdf)).status,
            0);
  std::ifstream in(qdf, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // BDC opens marked content that carries properties. The total must equal the number of pages, so
  // a page split into several marked stretches would fail.
  size_t marks = 0;
  for (size_t at = text.find(" BDC"); at != std::string::npos; at = text.find(" BDC", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, static_cast<size_t>(pages));
}

TEST_F(QcPdfTest, WritingReplacesOrFailsCleanly) {
  const QcResult r = full_result();
  // The braces close the stream before the report is written, so the old text is really on disk
  // and has to be replaced.
  const fs::path out = tmp.path() / "report.pdf";
  { std::ofstream(out) << "previous report"; }
  ASSERT_TRUE(write_qc_pdf(r, "", out.string()).has_value());
  std::ifstream in(out, std::ios::binary);
  // Starts as five NUL bytes, so a file shorter than that cannot pass for a PDF.
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");

  struct Case {
    const char* name;
    std::string path;
    std::string kind;
    std::string message;
  };
  fs::create_directory(tmp.path() / "a-folder");
  // The NUL is added through a counted string because a literal would end there. A C call would
  // cut that path to "r" and create a file, which the listing at the end would show. 256 letters
  // is one more than the 255 bytes Linux file systems commonly allow for a name.
  const Case cases[] = {
      {"missing folder", (tmp.path() / "missing" / "r.pdf").string(), "Io",
       "io: No such file or directory (os error 2)"},
      {"NUL in the path", (tmp.path() / "r").string() + std::string(1, '\0') + ".pdf", "Io",
       "io: file name contained an unexpected NUL byte"},
      {"a folder in the way", (tmp.path() / "a-folder").string(), "Io",
       "io: Is a directory (os error 21)"},
      {"an empty path", "", "Io", "io: No such file or directory (os error 2)"},
      {"a name longer than the folder allows", (tmp.path() / std::string(256, 'r')).string(), "Io",
       "io: File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto st = write_qc_pdf(r, "", c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind_name(), c.kind);
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a-folder"));
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-folder", "report.pdf"}));
}

TEST(QcPdfTextTest, WrapsWordsIntoLinesOfNinetyCharacters) {
  const std::string word90(90, 'x');
  const std::string word120(120, 'y');
  // "survey " has 7 characters, so 13 words fill a line exactly: 13 * 7 - 1 = 90. The 200
  // characters give two such lines and a rest of 18, which makes three.
  std::string prose;  // 200 characters of ordinary words
  while (prose.size() < 200) prose += "survey ";
  prose.resize(200);
  struct Case {
    const char* name;
    std::string text;
    std::vector<size_t> lengths;
  };
  // No-break, em and ideographic spaces count as white space like tabs and line breaks. A word
  // over 90 characters is not cut but gets a line of its own, so the limit does not hold for such
  // a line. Lengths are in bytes, which equal characters in these results.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space only", " \t\n\u00a0\u3000 ", {}},
      {"runs collapse", "  a \t\n b\u2003c  ", {5}},
      {"exactly 90", word90, {90}},
      {"one over", word90 + " z", {90, 1}},
      {"long word alone", "a " + word120 + " b", {1, 120, 1}},
      {
          "prose",
          prose,
          {},
      },
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = wrap_pdf_text(c.text);
    if (std::string_view(c.name) == "prose") {
      ASSERT_EQ(lines.size(), 3u);
      for (const auto& l : lines) EXPECT_LE(l.size(), 90u);
      continue;
    }
    std::vector<size_t> lengths;
    for (const auto& l : lines) lengths.push_back(l.size());
    EXPECT_EQ(lengths, c.lengths);
  }
  // The table compares lengths alone; this checks that a run becomes a single plain space and that
  // the ends are trimmed.
  EXPECT_EQ(wrap_pdf_text("  a \t\n b\u2003c  "), (std::vector<std::string>{"a b c"}));
  // Characters, not bytes: 45 two-byte letters and a space make 91 bytes
  // but 46 characters.
  std::string accents;
  // Two words of 44 letters and the space between them are 89 characters but 177 bytes. Counting
  // bytes would split them into two lines.
  for (int i = 0; i < 44; ++i) accents += "\u00e9";
  const auto lines = wrap_pdf_text(accents + " " + accents);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(QcPdfTextTest, WinAnsiBytes) {
  EXPECT_EQ(to_win_ansi("a \u2013 b \u2014 c \u2026"), "a \x96 b \x97 c \x85");
  // The accented letter and the no-break space keep their code point as the byte, while the euro
  // sign moves to 0x80.
  EXPECT_EQ(to_win_ansi("\u00e9\u00a0\u20ac"), "\xe9\xa0\x80");
  EXPECT_EQ(to_win_ansi("\u4e2d\u0416x"), "??x");
  EXPECT_EQ(to_win_ansi("a\tb\nc"), "a b c");
  // A byte that is not valid UTF-8 costs one question mark, and the text after it is still
  // converted.
  EXPECT_EQ(to_win_ansi("bad \xff byte"), "bad ? byte");
}

}  // namespace
}  // namespace qv::app::commands

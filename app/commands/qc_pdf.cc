// QC report layout and writing. Positions are millimetres from the page's
// bottom-left corner, x of the first character and y of the baseline; the
// vertical position is one float that the layout steps down.
#include "app/commands/qc_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <hpdf.h>
// Clang 14 cannot compile qpdf's headers against libstdc++ 12 in C++20; the
// fuzz build (Clang only) leaves the report layer out, and no fuzz target
// writes a report.
#ifndef QV_FUZZ_BUILD
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#endif

#include "app/spine/output_file.h"
#include "core/fd.h"
#include "formats/utf8.h"

#ifndef QV_PUBLISHER_URL
// Joined to the text of kFooter as adjacent literals, so a build that defines its own value must
// give a quoted string literal.
#define QV_PUBLISHER_URL "https://quorvane.com"
#endif

namespace qv::app::commands {

namespace {

// ---------------------------------------------------------------------------
// Characters

// Decodes one UTF-8 scalar at s[i], advancing i; U+FFFD for a bad sequence.
char32_t next_scalar(std::string_view s, size_t& i) {
  // Needs i < s.size(). The lead byte gives the length and the top bits, and each continuation
  // byte adds six more: E2 80 93 goes 0x02, 0x80, 0x2013. A bad sequence advances i by one byte
  // only, so callers' loops still make progress and decoding picks up again at the very next byte.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

// Windows-1252 bytes 0x80..0x9F and the characters they stand for.
struct Cp1252Entry {
  char32_t cp;
  unsigned char byte;
};
constexpr Cp1252Entry kCp1252High[] = {
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
    {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
    {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
    {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
    {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F},
};

}  // namespace

// Each decoded scalar gives exactly one byte, so the output never outgrows the reserved size.
// Control characters, NUL among them, become spaces; Layout::text relies on this because it hands
// the result on as a C string, which a NUL would cut short.
std::string to_win_ansi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = next_scalar(utf8, i);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      // In these two ranges the Windows-1252 byte equals the code point, so U+00E9 becomes 0xE9
      // without a lookup.
      out.push_back(static_cast<char>(c));
    } else {
      // Stays '?' for a character outside the table, which includes the U+FFFD that next_scalar
      // returns for bad input.
      char b = '?';
      for (const auto& e : kCp1252High) {
        if (e.cp == c) b = static_cast<char>(e.byte);
      }
      out.push_back(b);
    }
  }
  return out;
}

// Greedy filling, measured in scalars and not bytes, so accented text wraps at the same width as
// plain text. A line of 84 takes a word of 5 (84 + 1 + 5 = 90), while a word of 6 starts a new
// line. A word longer than 90 is not split and gets a line to itself. Runs of white space shrink
// to one space, and blank text yields no lines.
std::vector<std::string> wrap_pdf_text(std::string_view text) {
  constexpr size_t kMaxChars = 90;
  std::vector<std::string> lines;
  std::string line;
  size_t line_chars = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Skip white space, then take one word with its length in scalars.
    size_t at = i;
    if (formats::is_unicode_white_space(next_scalar(text, i))) continue;
    // The test above already moved past the word's first scalar; going back lets the loop below
    // count it.
    i = at;
    size_t word_chars = 0;
    while (i < text.size()) {
      const size_t before = i;
      if (formats::is_unicode_white_space(next_scalar(text, i))) {
        // Step back onto the white space so that the word's view, cut at i, leaves it out.
        i = before;
        break;
      }
      ++word_chars;
    }
    const std::string_view word = text.substr(at, i - at);
    if (line.empty()) {
      line = word;
      line_chars = word_chars;
    } else if (line_chars + 1 + word_chars <= kMaxChars) {
      line += ' ';
      line += word;
      line_chars += 1 + word_chars;
    } else {
      lines.push_back(std::move(line));
      line = word;
      line_chars = word_chars;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

namespace {

// ---------------------------------------------------------------------------
// Drawing with libharu

struct Rgb {
  float r, g, b;
};
constexpr Rgb kText{0.1f, 0.1f, 0.1f};
constexpr Rgb kMuted{0.4f, 0.4f, 0.4f};
constexpr Rgb kGood{27.0f / 255.0f, 94.0f / 255.0f, 32.0f / 255.0f};
constexpr Rgb kWarning{139.0f / 255.0f, 0.0f, 0.0f};
constexpr Rgb kSkipped{110.0f / 255.0f, 110.0f / 255.0f, 110.0f / 255.0f};

// Millimetres.
constexpr float kLeftX = 18;
constexpr float kValueX = 60;
constexpr float kCheckNameX = 22;
constexpr float kIndentX = 26;
constexpr float kStatusX = 170;
constexpr float kTopY = 284;
// Lowest baseline for the lines of a check; the page is changed before one would fall below it,
// which keeps them clear of the footer at 10 mm.
constexpr float kBottomY = 22;
constexpr float kFooterY = 10;

// A4, 210 by 297 mm, at 72 points to the inch.
constexpr float kPageWidthPt = 595.2756f;
constexpr float kPageHeightPt = 841.8898f;

constexpr std::string_view kFooter = "Generated in Quorvane software, by " QV_PUBLISHER_URL;

// 25.4 mm make an inch of 72 points, so the left margin of 18 mm becomes about 51.02 pt.
float mm_to_pt(float mm) {
  return static_cast<float>(static_cast<double>(mm) * 72.0 / 25.4);
}

// libharu reports errors through a callback; the first one is kept.
struct HaruError {
  HPDF_STATUS code = 0;
  HPDF_STATUS detail = 0;
};
// Returns normally, so the libharu calls after a failure still run. Drawing code ignores their
// results, and draw_pdf looks at the recorded code at its checkpoints instead. Keeping the first
// error preserves the cause when later calls fail as a consequence.
void on_haru_error(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
  auto* e = static_cast<HaruError*>(user);
  if (e->code == 0) {
    e->code = code;
    e->detail = detail;
  }
}

struct HaruDocDeleter {
  void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};
using HaruDoc = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, HaruDocDeleter>;

AppError pdf_error(std::string_view text) {
  return AppError::internal(fmt::format("QC PDF: {}", text));
}
AppError haru_failure(const HaruError& e, std::string_view what) {
  return pdf_error(fmt::format("{} (libharu error 0x{:04X}, detail {})", what, e.code, e.detail));
}

struct Fonts {
  HPDF_Font regular = nullptr;
  HPDF_Font bold = nullptr;
  HPDF_Font oblique = nullptr;
};

// Holds the current page and the vertical position. Nothing here lowers y or checks for the bottom
// margin: draw_report does both and calls new_page when needed. The document handle is borrowed,
// so the HaruDoc must outlive this object.
class Layout {
 public:
  Layout(HPDF_Doc doc, Fonts fonts) : doc_(doc), fonts_(fonts) { add_page(); }

  float y = kTopY;

  void text(float x_mm, float y_mm, HPDF_Font font, float size, Rgb colour, std::string_view utf8) {
    const std::string bytes = to_win_ansi(utf8);
    // Colour and font are set on each call, so no text depends on what was drawn before it. Text
    // output is valid only between BeginText and EndText.
    HPDF_Page_SetRGBFill(page_, colour.r, colour.g, colour.b);
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, size);
    HPDF_Page_TextOut(page_, mm_to_pt(x_mm), mm_to_pt(y_mm), bytes.c_str());
    HPDF_Page_EndText(page_);
  }

  void footer() { text(kLeftX, kFooterY, fonts_.regular, 8, kMuted, kFooter); }

  void new_page() {
    // Must come before add_page, which replaces page_; after that the finished page can no longer
    // be reached from here.
    footer();
    add_page();
    y = kTopY;
  }

 private:
  void add_page() {
    page_ = HPDF_AddPage(doc_);
    HPDF_Page_SetWidth(page_, kPageWidthPt);
    HPDF_Page_SetHeight(page_, kPageHeightPt);
  }

  HPDF_Doc doc_;
  Fonts fonts_;
  HPDF_Page page_ = nullptr;
};

std::string fixed2(double v) {
  return fmt::format("{:.2f}", v);
}

struct StatusLook {
  std::string_view label;
  Rgb colour;
};
StatusLook status_look(QcStatus s) {
  switch (s) {
    case QcStatus::Good:
      return {"OK", kGood};
    case QcStatus::Warning:
      return {"Warning", kWarning};
    case QcStatus::Skipped:
      break;
  }
  // Placed after the switch so that a value outside the enum also returns something, shown as
  // skipped.
  return {"Skipped", kSkipped};
}

// Steps l.y down from the top of the first page. The header and statistics are drawn without page
// checks, while each check below tests the remaining height before it draws.
void draw_report(Layout& l, const Fonts& f, const QcResult& r, std::string_view generated_at) {
  l.text(kLeftX, l.y, f.bold, 17, kText, "Sensor data quality control");
  l.y = 276.5f;

  std::vector<std::pair<std::string_view, std::string>> header = {
      {"Generated", std::string(generated_at)},
      {"Layer", r.layer_name},
      {"Sensor model", r.sensor_model.value_or("Unknown")},
      {"Sensor type", r.sensor_type_label},
  };
  // An absent time takes no row, and what follows moves up, because positions derive from l.y and
  // not from fixed coordinates.
  if (r.data_time_utc) header.emplace_back("Collected (UTC)", *r.data_time_utc);
  if (r.data_time_local) header.emplace_back("Collected (local TZ)", *r.data_time_local);
  for (const auto& [label, value] : header) {
    l.text(kLeftX, l.y, f.regular, 9.5f, kMuted, label);
    l.text(kValueX, l.y, f.regular, 9.5f, kText, value);
    l.y -= 4.8f;
  }
  l.text(kLeftX, l.y, f.regular, 9.5f, kMuted, "Overall data quality");
  if (r.overall_ok) {
    l.text(kValueX, l.y, f.bold, 9.5f, kGood, "Good");
  } else {
    l.text(kValueX, l.y, f.bold, 9.5f, kWarning, "Warnings detected. Please read report");
  }

  l.text(kLeftX, l.y - 8, f.bold, 12, kText, "Statistics");
  // With both times present, six rows bring y from 276.5 to 247.7 for the overall line; the
  // heading then sits at 239.7 and the first statistic at 233.7.
  l.y = l.y - 8 - 6;
  const std::string frequency =
      r.value_frequency_hz ? fmt::format("{} Hz", fixed2(*r.value_frequency_hz)) : "n/a";
  const std::string range =
      r.value_min && r.value_max
          ? fmt::format("{} \u2013 {}", fixed2(*r.value_min), fixed2(*r.value_max))
          : "n/a";
  const std::pair<std::string_view, std::string> stats[] = {
      {"Records", fmt::format("{}", r.total_records)},
      {"Value frequency", frequency},
      {"Value range", range},
  };
  for (const auto& [label, value] : stats) {
    l.text(kLeftX, l.y, f.regular, 10, kMuted, label);
    l.text(kValueX, l.y, f.bold, 10, kText, value);
    l.y -= 5.5f;
  }
  l.y -= 5;

  for (size_t i = 0; i < r.checks.size(); ++i) {
    const QcCheck& c = r.checks[i];
    // Only the previous check is compared, so the checks must arrive sorted by group; otherwise a
    // group's heading would be printed again each time the group came back.
    if (i == 0 || c.group != r.checks[i - 1].group) {
      if (l.y - 18 < kBottomY) l.new_page();
      l.y -= 2;
      l.text(kLeftX, l.y, f.bold, 12.5f, kText, c.group);
      l.y -= 6.5f;
    }
    // Leaves y at 35 mm or more, so the name and status share a page with at least the first two
    // text lines, at 30.2 and 25.8 mm.
    if (l.y - 13 < kBottomY) l.new_page();
    const StatusLook look = status_look(c.status);
    l.text(kCheckNameX, l.y, f.bold, 11, kText, c.name);
    l.text(kStatusX, l.y, f.bold, 11, look.colour, look.label);
    l.y -= 4.8f;
    for (const auto& [label, field] :
         {std::pair<std::string_view, const std::string*>{"Observation", &c.observation},
          {"Reference", &c.reference}}) {
      // The label is wrapped with the text and counts towards the line width. It also means that
      // an empty field still prints its label, whereas an empty explanation prints nothing.
      const auto lines = wrap_pdf_text(fmt::format("{}: {}", label, *field));
      for (size_t k = 0; k < lines.size(); ++k) {
        // Tested per line, so a long text can run on to the next page.
        if (l.y < kBottomY) l.new_page();
        l.text(kIndentX, l.y, f.regular, 9.5f, k == 0 ? kText : kMuted, lines[k]);
        l.y -= 4.4f;
      }
    }
    for (const std::string& line : wrap_pdf_text(c.explanation)) {
      if (l.y < kBottomY) l.new_page();
      l.text(kIndentX, l.y, f.oblique, 9.5f, kMuted, line);
      l.y -= 4.4f;
    }
    l.y -= 4;
  }
  // new_page draws the footer only on the page it leaves, so the last page gets its footer here.
  l.footer();
}

// The pages as libharu writes them, without the layer.
AppResult<std::string> draw_pdf(const QcResult& r, std::string_view generated_at) {
  // Declared before doc so that it is destroyed after it: libharu keeps this address for its error
  // callback.
  HaruError err;
  HaruDoc doc(HPDF_New(on_haru_error, &err));
  if (!doc) return Err(pdf_error("cannot create the document"));
  HPDF_SetCompressionMode(doc.get(), HPDF_COMP_ALL);
  HPDF_SetInfoAttr(doc.get(), HPDF_INFO_TITLE, "Sensor data quality control");
  Fonts fonts;
  fonts.regular = HPDF_GetFont(doc.get(), "Helvetica", "WinAnsiEncoding");
  fonts.bold = HPDF_GetFont(doc.get(), "Helvetica-Bold", "WinAnsiEncoding");
  fonts.oblique = HPDF_GetFont(doc.get(), "Helvetica-Oblique", "WinAnsiEncoding");
  // err.code also catches a failure of the compression or title calls above, whose results are not
  // tested.
  if (!fonts.regular || !fonts.bold || !fonts.oblique || err.code != 0) {
    return Err(haru_failure(err, "cannot register the fonts"));
  }
  Layout layout(doc.get(), fonts);
  draw_report(layout, fonts, r, generated_at);
  // The one check for all drawing calls; it must precede saving, or an incomplete report could be
  // passed on.
  if (err.code != 0) return Err(haru_failure(err, "cannot lay out the report"));
  if (HPDF_SaveToStream(doc.get()) != HPDF_OK) {
    return Err(haru_failure(err, "cannot produce the document"));
  }
  std::string bytes(HPDF_GetStreamSize(doc.get()), '\0');
  // Capacity on the way in, bytes actually read on the way out. Reaching the end of the stream
  // counts as success, but a short read does not.
  HPDF_UINT32 got = static_cast<HPDF_UINT32>(bytes.size());
  const HPDF_STATUS st =
      HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(bytes.data()), &got);
  if ((st != HPDF_OK && st != HPDF_STREAM_EOF) || got != bytes.size()) {
    return Err(haru_failure(err, "cannot read the document back"));
  }
  return bytes;
}

// Puts every page's content inside the optional-content group "report"
// (one group for the document, listed in the catalogue's OCProperties).
AppResult<std::string> add_report_layer(const std::string& pdf) {
#ifdef QV_FUZZ_BUILD
  (void)pdf;
  return Err(pdf_error("the report layer is not available in the fuzz build"));
#else
  try {
    QPDF q;
    // Keeps qpdf from printing its warnings to standard error.
    q.setSuppressWarnings(true);
    // qpdf reads from this buffer without copying it, so pdf must stay alive and unchanged as long
    // as q is in use.
    q.processMemoryFile("qc-report", pdf.data(), pdf.size());
    // Made indirect so that the catalogue and every page refer to one and the same group object.
    QPDFObjectHandle ocg =
        q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (report) >>"));
    QPDFObjectHandle ocgs = QPDFObjectHandle::newArray();
    ocgs.appendItem(ocg);
    QPDFObjectHandle config = QPDFObjectHandle::newDictionary();
    config.replaceKey("/Order", ocgs.shallowCopy());
    // Lists the group as visible by default.
    config.replaceKey("/ON", ocgs.shallowCopy());
    QPDFObjectHandle props = QPDFObjectHandle::newDictionary();
    props.replaceKey("/OCGs", ocgs);
    props.replaceKey("/D", config);
    q.getRoot().replaceKey("/OCProperties", props);
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(q).getAllPages()) {
      // The true argument gives the page its own copy of a shared or inherited dictionary, so the
      // entry added below does not alter other pages.
      QPDFObjectHandle resources = page.getAttribute("/Resources", true);
      QPDFObjectHandle properties = resources.getKey("/Properties");
      if (!properties.isDictionary()) {
        properties = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Properties", properties);
      }
      properties.replaceKey("/QvReport", ocg);
      // Prepended here and closed by the appended EMC, so the pair encloses the whole page
      // content. The name must match the /Properties key set above. The newlines keep the
      // operators apart from the neighbouring streams.
      page.addPageContents(QPDFObjectHandle::newStream(&q, "/OC /QvReport BDC\n"), true);
      page.addPageContents(QPDFObjectHandle::newStream(&q, "\nEMC\n"), false);
    }
    QPDFWriter w(q);
    w.setOutputMemory();
    w.setMinimumPDFVersion("1.5");  // optional content
    w.setStaticID(false);
    w.write();
    const auto buffer = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& e) {
    return Err(pdf_error(e.what()));
  }
#endif
}

}  // namespace

AppResult<std::string> build_qc_pdf(const QcResult& result, std::string_view generated_at) {
  QV_ASSIGN_OR_RETURN(std::string drawn, draw_pdf(result, generated_at));
  return add_report_layer(drawn);
}

// The steps run in a fixed order: create, build, write, sync and close, put in place. Any failure
// returns before put_in_place is called, so only a fully written and synced document gets that
// far.
AppStatus write_qc_pdf(const QcResult& result, std::string_view generated_at,
                       std::string_view output_path) {
  // The output is opened first: what is known about the path (a folder in
  // the way, a missing folder) is said before the document is drawn.
  auto created = OutputFile::create(std::string(output_path));
  // Passed on as it is, whereas later failures carry the "QC PDF: " prefix from pdf_error.
  if (!created) return Err(AppError(std::move(created).error()));
  OutputFile& out = *created;
  QV_ASSIGN_OR_RETURN(const std::string bytes, build_qc_pdf(result, generated_at));
  // 8 KiB at a time, as the report has always been written.
  constexpr size_t kChunk = 8192;
  size_t done = 0;
  while (done < bytes.size()) {
    // 20000 bytes are asked for as 8192, 8192 and 3616. A write may accept fewer than requested,
    // so done advances by the returned count and the rest is offered again.
    const size_t want = std::min(kChunk, bytes.size() - done);
    const ssize_t n = ::write(out.fd(), bytes.data() + done, want);
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same chunk is tried again.
      if (errno == EINTR) continue;
      return Err(pdf_error(IoError::from_errno(errno).text()));
    }
    done += static_cast<size_t>(n);
  }
  if (auto st = out.sync_and_close(); !st) return Err(pdf_error(st.error().text()));
  if (auto st = out.put_in_place(); !st) return Err(pdf_error(st.error().text()));
  return {};
}

}  // namespace qv::app::commands

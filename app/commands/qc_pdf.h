// The QC report: one QC result laid out on A4 pages (libharu draws the
// text) with the one optional-content layer "report" on every page (added
// with libqpdf, which libharu cannot make), and written through a temporary
// file in the target's folder that is renamed into place, so a failed
// write keeps the previous report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/commands/qc.h"
#include "app/spine/error.h"

namespace qv::app::commands {

// The text's words (split at runs of Unicode white space) packed greedily
// into lines of at most 90 characters (Unicode scalar values); a longer word
// stands alone on its line. No words, no lines.
std::vector<std::string> wrap_pdf_text(std::string_view text);

// UTF-8 as the standard fonts' WinAnsi (Windows-1252) bytes: the en and em
// dashes and the other punctuation of that code page map to their bytes; a
// character it cannot represent becomes "?", a control character a space.
std::string to_win_ansi(std::string_view utf8);

// The whole report as PDF bytes; Internal "QC PDF: {}" with the writer's
// error when a font cannot be registered or the document cannot be made.
AppResult<std::string> build_qc_pdf(const QcResult& result, std::string_view generated_at);

// Builds the report in memory, then writes it to output_path: Io with the
// system's text when the file cannot be created in that folder (missing
// folder, no permission, a NUL in the path), Internal "QC PDF: {}" when
// writing or renaming fails. On any failure the file at output_path is
// left as it was.
AppStatus write_qc_pdf(const QcResult& result, std::string_view generated_at,
                       std::string_view output_path);

}  // namespace qv::app::commands

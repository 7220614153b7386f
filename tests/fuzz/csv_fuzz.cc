// Fuzz target: the delimited-log reader through each built-in template, and
// template matching on the file's first lines. The first byte picks the
// template; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/bundled_templates.h"
#include "formats/csv_parse.h"
#include "formats/match_file.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::vector<qv::formats::Template>& templates() {
  static const std::vector<qv::formats::Template> all = *qv::formats::bundled_templates();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static fuzz::MemFile file;
  if (size == 0) return 0;
  const auto& all = templates();
  const formats::Template& tmpl = all[data[0] % all.size()];
  const std::filesystem::path& path = file.hold(data + 1, size - 1);

  (void)formats::match_text(fuzz::as_text(data + 1, size - 1), all);
  (void)formats::read_header_window(path, formats::kHeaderWindowLines);

  auto reader = formats::parse_csv_file(path, tmpl);
  if (!reader) return 0;
  // Rows are bounded by the input: each needs at least a line feed or a
  // cell, so this ends; the cap keeps a slow reader visible as a timeout.
  for (size_t i = 0; i <= size; ++i) {
    auto row = reader->next_row();
    if (!row || !*row) break;
  }
  return 0;
}

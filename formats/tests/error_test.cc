// Display texts of FormatError.
#include "formats/error.h"

#include <gtest/gtest.h>

namespace qv::formats {
namespace {

TEST(FormatError, DisplayTexts) {
  const std::pair<FormatError, const char*> cases[] = {
      {FormatError::invalid_template("X", "m"), "template 'X' is invalid: m"},
      {FormatError::invalid_template("", "m"), "template '' is invalid: m"},
      {FormatError::missing_field("X", "data-mapping.latitude"),
       "template 'X' is missing a required field: data-mapping.latitude"},
      {FormatError::unsupported_file_type("X", "non-CSV"),
       "unsupported file-type for template 'X': \"non-CSV\" (v1 supports CSV only)"},
      {FormatError::unsupported_file_type("X", "a\"b\\c"),
       "unsupported file-type for template 'X': \"a\\\"b\\\\c\" (v1 supports CSV only)"},
      {FormatError::invalid_regex("X", "bad"), "invalid regex in template 'X': bad"},
      {FormatError::ingest_row("a.csv", 12, "m"), "ingest error at a.csv:12: m"},
      {FormatError::ingest_setup("m"), "ingest setup error: m"},
      {FormatError::kml("m"), "kml parse error: m"},
      {FormatError::io(IoError::unexpected_eof()), "io: failed to fill whole buffer"},
      {FormatError::core(CoreError::layer_not_found(LayerId(7))),
       "core: layer not found: LayerId(7)"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(FormatError, DebugQuote) {
  EXPECT_EQ(debug_quote("a\tb\n\x01"), "\"a\\tb\\n\\u{1}\"");
  EXPECT_EQ(debug_quote("é"), "\"é\"");
}

}  // namespace
}  // namespace qv::formats

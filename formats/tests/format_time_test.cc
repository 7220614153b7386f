// Java-style pattern conversion.
#include "formats/format_time.h"

#include <gtest/gtest.h>

namespace qv::formats {
namespace {

TEST(JavaToStrftime, ConversionTable) {
  struct Case {
    const char* pattern;
    const char* format;
  };
  const Case cases[] = {
      {"", ""},
      {"yyyy/MM/dd", "%Y/%m/%d"},
      {"HH:mm:ss.SSS", "%H:%M:%S%.3f"},
      {"HH:mm:ss.fff", "%H:%M:%S%.3f"},
      {"yyyy-MM-dd HH:mm:ss", "%Y-%m-%d %H:%M:%S"},
      {"yyyy-MM-dd'T'HH:mm:ss", "%Y-%m-%dT%H:%M:%S"},
      {"HHmmssSSS", "%H%M%S%3f"},
      {"ss SSS", "%S %3f"},
      // Runs are consumed from the left; shorter runs stay letters.
      {"MMM", "%mM"},
      {"yyyyy", "%Yy"},
      {"SSSS", "%3fS"},
      {"HHH", "%HH"},
      {"yy M d H S a E z Z", "yy M d H S a E z Z"},
      {"hh:mm", "hh:%M"},
      // Quoted literals.
      {"'day' dd", "day %d"},
      {"'50%' HH", "50%% %H"},
      {"'it''s' HH", "it's %H"},
      {"''HH''", "'%H'"},
      {"yyyy'", "%Y"},
      {"'HH:mm", "HH:mm"},
      {"dd'.'MM'.'yyyy' г.'", "%d.%m.%Y г."},
      {"dd·MM", "%d·%m"},
      // A strftime format given directly passes through.
      {"%Y-%m-%d", "%Y-%m-%d"},
      {"%H:%M:%S", "%H:%M:%S"},
      {"50% HH", "50% %H"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(java_to_strftime(c.pattern), c.format) << "pattern: " << c.pattern;
  }
}

}  // namespace
}  // namespace qv::formats

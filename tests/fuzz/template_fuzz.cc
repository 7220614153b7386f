// Fuzz target: the format-template reader (YAML text from the user's
// templates folder). A template it accepts must compile its expression.
#include <cstddef>
#include <cstdint>

#include "formats/template.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  const std::string_view text = fuzz::as_text(data, size);
  (void)formats::found_template_name(text);
  auto parsed = formats::Template::parse(text, formats::TemplateSource::User);
  if (parsed) fuzz::require(formats::Template::compile_match(*parsed).has_value());
  return 0;
}

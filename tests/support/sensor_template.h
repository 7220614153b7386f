// The sensor template the tests ingest their logs with, kept once in
// tests/fixtures/templates/test_sensor.yaml (the page's browser tests copy
// the same file): "Test sensor", a TDLAS log whose header begins
// lat,lon,ts,ch4 with times as "yyyy-MM-dd HH:mm:ss". Header-only; for test
// targets that are given QV_FIXTURES_DIR.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qv::test_support {

// The template's YAML under the name `name`, its times read with
// `date_format` and its data mapping extended by `more_mapping` (entries
// indented by two spaces, as the file's own).
inline std::string sensor_template(std::string_view name = "Test sensor",
                                   std::string_view date_format = "yyyy-MM-dd HH:mm:ss",
                                   std::string_view more_mapping = "") {
  std::string yaml =
      read_file(std::filesystem::path(QV_FIXTURES_DIR) / "templates" / "test_sensor.yaml");
  const auto swap = [&](std::string_view from, const std::string& to) {
    const size_t at = yaml.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "the sensor template fixture lacks " << from;
      return;
    }
    yaml.replace(at, from.size(), to);
  };
  swap("\nname: Test sensor\n", "\nname: " + std::string(name) + "\n");
  swap("format: 'yyyy-MM-dd HH:mm:ss'\n", "format: '" + std::string(date_format) + "'\n");
  return yaml + std::string(more_mapping);
}

}  // namespace qv::test_support

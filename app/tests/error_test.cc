// AppError: kind names, message texts, the JSON error object and the
// conversions from core and format errors.
#include "app/spine/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::app {
namespace {

// One row drives three checks: the kind name, the message, and the JSON object built from those
// same two strings.
struct Case {
  AppError error;
  std::string kind;
  std::string message;
};

TEST(AppErrorTest, KindsAndTexts) {
  // The version pair is found first, supported second, so project_too_new(3, 2) reads "schema v3
  // ... up to v2". The negative pair shows both numbers printed as given, sign included, without a
  // range check.
  const Case cases[] = {
      {AppError::no_active_project(), "NoActiveProject", "no project is currently open"},
      {AppError::not_a_directory("/a/b"), "NotADirectory", "path is not a directory: /a/b"},
      {AppError::missing_database("/p"), "MissingDatabase",
       "directory does not contain a project (no project.db): /p"},
      {AppError::project_too_new(3, 2), "ProjectTooNew",
       "project requires a newer version of the app (project schema v3, this app supports up to "
       "v2)"},
      {AppError::project_too_new(-1, -7), "ProjectTooNew",
       "project requires a newer version of the app (project schema v-1, this app supports up "
       "to v-7)"},
      {AppError::recent("bad json"), "Recent", "recent-projects store: bad json"},
      {AppError(IoError::from_errno(2)), "Io", "io: No such file or directory (os error 2)"},
      {AppError::sensor_mismatch("a", "b"), "SensorMismatch",
       "this file comes from a different sensor ('a') than the data already in the layer ('b'); "
       "load it into a separate layer"},
      {AppError::cancelled(), "Cancelled", "cancelled"},
      {AppError::internal(""), "Internal", "internal: "},
      {AppError::internal("x"), "Internal", "internal: x"},
  };
  for (const auto& c : cases) {
    // The two ProjectTooNew rows, like the two Internal rows, share a trace label, so only the
    // message tells which of them failed.
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    // Comparing parsed values ignores key order and escaping; the exact bytes are pinned by the
    // next test.
    const auto parsed = nlohmann::json::parse(c.error.to_json());
    EXPECT_EQ(parsed, (nlohmann::json{{"kind", c.kind}, {"message", c.message}}));
  }
}

TEST(AppErrorTest, JsonObjectHasKindThenMessageAndEscapes) {
  // A raw string comparison fixes what the parsed one cannot see: kind comes before message, with
  // no spaces between tokens.
  EXPECT_EQ(AppError::no_active_project().to_json(),
            R"({"kind":"NoActiveProject","message":"no project is currently open"})");
  // Quotes and backslashes in a path are escaped by the writer, not the text.
  const AppError e = AppError::not_a_directory(R"(C:\x "y")");
  // The message keeps the path as given, with one backslash and bare quotes. Only to_json doubles
  // the backslash and escapes the quotes.
  EXPECT_EQ(e.message(), R"(path is not a directory: C:\x "y")");
  EXPECT_EQ(e.to_json(),
            R"({"kind":"NotADirectory","message":"path is not a directory: C:\\x \"y\""})");
}

TEST(AppErrorTest, FromCoreError) {
  struct Conv {
    CoreError in;
    std::string kind;
    std::string message;
  };
  // Two core errors get kinds of their own: an unsupported schema becomes ProjectTooNew and a
  // cancel becomes Cancelled. The other rows land in Core, where "core: " is put before the core
  // error's own text.
  const Conv cases[] = {
      {CoreError::schema_version_unsupported(3, 2), "ProjectTooNew",
       "project requires a newer version of the app (project schema v3, this app supports up to "
       "v2)"},
      {CoreError::cancelled(), "Cancelled", "cancelled"},
      {CoreError::layer_not_found(LayerId(7)), "Core", "core: layer not found: LayerId(7)"},
      {CoreError::invalid_input("bad"), "Core", "core: invalid input: bad"},
      {CoreError::storage("disk I/O error"), "Core", "core: storage error: disk I/O error"},
  };
  for (const auto& c : cases) {
    const AppError e = AppError(c.in);
    EXPECT_EQ(e.kind_name(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(AppError(CoreError::cancelled()).to_json(),
            R"({"kind":"Cancelled","message":"cancelled"})");
}

TEST(AppErrorTest, FromFormatError) {
  using formats::FormatError;
  // A cancel is recognised through the format wrapper too, so it gives the same JSON as a direct
  // one, without a "format: core:" prefix.
  EXPECT_EQ(AppError(FormatError::core(CoreError::cancelled())).to_json(),
            R"({"kind":"Cancelled","message":"cancelled"})");

  // A wrapped schema refusal stays a format error, text nested twice.
  const AppError too_new = AppError(FormatError::core(CoreError::schema_version_unsupported(3, 2)));
  // The same (3, 2) refusal passed directly as a CoreError gives ProjectTooNew, so the wrapper
  // decides the kind here.
  EXPECT_EQ(too_new.kind(), AppError::Kind::Format);
  EXPECT_EQ(too_new.message(),
            "format: core: schema version unsupported: file has 3, app supports up to 2");

  const AppError setup = AppError(FormatError::ingest_setup("unknown template: x"));
  EXPECT_EQ(setup.kind_name(), "Format");
  EXPECT_EQ(setup.message(), "format: ingest setup error: unknown template: x");
}

TEST(AppErrorTest, HugeSchemaVersionDoesNotWrapNegative) {
  const AppError e = AppError(CoreError::schema_version_unsupported(3000000000u, 2));
  // 3000000000 is above the int32 maximum of 2147483647. A plain narrowing would give -1294967296,
  // so the value has to stop at the maximum instead.
  EXPECT_EQ(e.found(), 2147483647);
}

}  // namespace
}  // namespace qv::app

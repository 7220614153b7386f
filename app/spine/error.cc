// AppError texts, conversions from the lower layers' errors and the JSON
// error object.
#include "app/spine/error.h"

#include <limits>

#include <fmt/format.h>

#include "app/spine/json.h"

namespace qv::app {

namespace {
// Schema versions are 32-bit unsigned in the store; the wire form is signed.
// Clamp rather than wrap, so a huge version never prints as negative.
int32_t to_i32(uint32_t v) {
  constexpr auto kMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(v > kMax ? kMax : v);
}
}  // namespace

AppError AppError::no_active_project() {
  return AppError(Kind::NoActiveProject);
}

AppError AppError::not_a_directory(std::string path) {
  return AppError(Kind::NotADirectory, std::move(path));
}

AppError AppError::missing_database(std::string dir) {
  return AppError(Kind::MissingDatabase, std::move(dir));
}

AppError AppError::project_too_new(int32_t found, int32_t supported) {
  AppError e(Kind::ProjectTooNew);
  e.found_ = found;
  e.supported_ = supported;
  return e;
}

AppError AppError::recent(std::string text) {
  return AppError(Kind::Recent, std::move(text));
}

AppError AppError::sensor_mismatch(std::string file_template, std::string layer_template) {
  return AppError(Kind::SensorMismatch, std::move(file_template), std::move(layer_template));
}

AppError AppError::cancelled() {
  return AppError(Kind::Cancelled);
}

AppError AppError::internal(std::string text) {
  return AppError(Kind::Internal, std::move(text));
}

AppError::AppError(CoreError err) : kind_(Kind::Core) {
  switch (err.kind()) {
    case CoreError::Kind::SchemaVersionUnsupported:
      kind_ = Kind::ProjectTooNew;
      found_ = to_i32(err.found());
      supported_ = to_i32(err.supported());
      return;
    case CoreError::Kind::Cancelled:
      kind_ = Kind::Cancelled;
      return;
    default:
      core_ = std::move(err);
      return;
  }
}

AppError::AppError(formats::FormatError err) : kind_(Kind::Format) {
  if (err.kind() == formats::FormatError::Kind::Core &&
      err.core_error().kind() == CoreError::Kind::Cancelled) {
    kind_ = Kind::Cancelled;
    return;
  }
  format_ = std::move(err);
}

AppError::AppError(IoError err) : kind_(Kind::Io), io_(std::move(err)) {}

std::string_view AppError::kind_name() const {
  switch (kind_) {
    case Kind::NoActiveProject:
      return "NoActiveProject";
    case Kind::NotADirectory:
      return "NotADirectory";
    case Kind::MissingDatabase:
      return "MissingDatabase";
    case Kind::ProjectTooNew:
      return "ProjectTooNew";
    case Kind::Recent:
      return "Recent";
    case Kind::Io:
      return "Io";
    case Kind::Core:
      return "Core";
    case Kind::Format:
      return "Format";
    case Kind::SensorMismatch:
      return "SensorMismatch";
    case Kind::Cancelled:
      return "Cancelled";
    case Kind::Internal:
      return "Internal";
  }
  return "Internal";
}

std::string AppError::message() const {
  switch (kind_) {
    case Kind::NoActiveProject:
      return "no project is currently open";
    case Kind::NotADirectory:
      return fmt::format("path is not a directory: {}", text_);
    case Kind::MissingDatabase:
      return fmt::format("directory does not contain a project (no project.db): {}", text_);
    case Kind::ProjectTooNew:
      return fmt::format(
          "project requires a newer version of the app (project schema v{}, this app supports "
          "up to v{})",
          found_, supported_);
    case Kind::Recent:
      return fmt::format("recent-projects store: {}", text_);
    case Kind::Io:
      return fmt::format("io: {}", io_.text());
    case Kind::Core:
      return fmt::format("core: {}", core_.message());
    case Kind::Format:
      return fmt::format("format: {}", format_.message());
    case Kind::SensorMismatch:
      return fmt::format(
          "this file comes from a different sensor ('{}') than the data already in the layer "
          "('{}'); load it into a separate layer",
          text_, text2_);
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Internal:
      return fmt::format("internal: {}", text_);
  }
  return {};
}

std::string AppError::debug() const {
  switch (kind_) {
    case Kind::NoActiveProject:
    case Kind::Cancelled:
      return std::string(kind_name());
    case Kind::ProjectTooNew:
      return fmt::format("ProjectTooNew {{ found: {}, supported: {} }}", found_, supported_);
    case Kind::SensorMismatch:
      return fmt::format("SensorMismatch {{ file_template: {}, layer_template: {} }}",
                         formats::debug_quote(text_), formats::debug_quote(text2_));
    case Kind::Io:
      return fmt::format("Io({})", formats::debug_quote(io_.text()));
    case Kind::Core:
      return fmt::format("Core({})", core_.debug());
    case Kind::Format:
      return fmt::format("Format({})", formats::debug_quote(format_.message()));
    default:
      return fmt::format("{}({})", kind_name(), formats::debug_quote(text_));
  }
}

std::string AppError::to_json() const {
  std::string out;
  JsonObject o(out);
  o.field("kind", kind_name()).field("message", message());
  o.close();
  return out;
}

}  // namespace qv::app

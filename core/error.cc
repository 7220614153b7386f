// Display and debug texts of CoreError.
#include "core/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv {

std::shared_ptr<const SourceError> SourceError::make(std::string message,
                                                     std::shared_ptr<const SourceError> source) {
  return std::make_shared<const SourceError>(SourceError{std::move(message), std::move(source)});
}

IoError IoError::from_errno(int err) {
  IoError e;
  e.kind = err == ENOENT ? Kind::NotFound : Kind::Os;
  e.os_code = err;
  // strerror_r's GNU form returns the text; thread-safe unlike strerror.
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  e.message = fmt::format("{} (os error {})", text, err);
  return e;
}

IoError IoError::unexpected_eof() {
  IoError e;
  e.kind = Kind::UnexpectedEof;
  e.message = "failed to fill whole buffer";
  return e;
}

IoError IoError::other(std::string message) {
  IoError e;
  e.kind = Kind::Other;
  e.message = std::move(message);
  return e;
}

CoreError CoreError::project_not_initialized(std::string dir) {
  return CoreError(Kind::ProjectNotInitialized, std::move(dir));
}

CoreError CoreError::layer_not_found(LayerId id) {
  CoreError e(Kind::LayerNotFound);
  e.layer_id_ = id;
  return e;
}

CoreError CoreError::layer_name_conflict(LayerKind kind, std::string name) {
  CoreError e(Kind::LayerNameConflict, std::move(name));
  e.layer_kind_ = kind;
  return e;
}

CoreError CoreError::schema_version_unsupported(uint32_t found, uint32_t supported) {
  CoreError e(Kind::SchemaVersionUnsupported);
  e.found_ = found;
  e.supported_ = supported;
  return e;
}

CoreError CoreError::invalid_input(std::string text) {
  return CoreError(Kind::InvalidInput, std::move(text));
}

CoreError CoreError::storage(std::string message, std::shared_ptr<const SourceError> source) {
  return storage(SourceError::make(std::move(message), std::move(source)));
}

CoreError CoreError::storage(std::shared_ptr<const SourceError> inner) {
  CoreError e(Kind::Storage);
  e.inner_ = inner ? std::move(inner) : SourceError::make("");
  return e;
}

CoreError CoreError::io(IoError err) {
  CoreError e(Kind::Io);
  e.io_ = std::move(err);
  return e;
}

CoreError CoreError::cancelled() {
  return CoreError(Kind::Cancelled);
}

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::ProjectNotInitialized:
      return fmt::format("project directory not initialized: {}", text_);
    case Kind::LayerNotFound:
      return fmt::format("layer not found: {}", layer_id_.debug());
    case Kind::LayerNameConflict:
      return fmt::format("layer name conflict for kind {}: {}", layer_kind_debug(layer_kind_),
                         text_);
    case Kind::SchemaVersionUnsupported:
      return fmt::format("schema version unsupported: file has {}, app supports up to {}", found_,
                         supported_);
    case Kind::InvalidInput:
      return fmt::format("invalid input: {}", text_);
    case Kind::Storage:
      return fmt::format("storage error: {}", inner_->message);
    case Kind::Io:
      return fmt::format("io error: {}", io_.message);
    case Kind::Cancelled:
      return "cancelled";
  }
  return "cancelled";
}

namespace {
// Rust-like quoted string for debug forms.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string CoreError::debug() const {
  switch (kind_) {
    case Kind::ProjectNotInitialized:
      return fmt::format("ProjectNotInitialized({})", quoted(text_));
    case Kind::LayerNotFound:
      return fmt::format("LayerNotFound({})", layer_id_.debug());
    case Kind::LayerNameConflict:
      return fmt::format("LayerNameConflict({}, {})", layer_kind_debug(layer_kind_), quoted(text_));
    case Kind::SchemaVersionUnsupported:
      return fmt::format("SchemaVersionUnsupported {{ found: {}, supported: {} }}", found_,
                         supported_);
    case Kind::InvalidInput:
      return fmt::format("InvalidInput({})", quoted(text_));
    case Kind::Storage:
      return fmt::format("Storage({})", quoted(inner_->message));
    case Kind::Io:
      return fmt::format("Io({})", quoted(io_.message));
    case Kind::Cancelled:
      return "Cancelled";
  }
  return "Cancelled";
}

std::shared_ptr<const SourceError> CoreError::source() const {
  if (kind_ == Kind::Storage) return inner_;
  if (kind_ == Kind::Io) return SourceError::make(io_.message);
  return nullptr;
}

}  // namespace qv

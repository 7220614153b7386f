// CoreError: the error of the model, the configuration readers and the whole
// project store. Each variant has one fixed display text that reaches the
// user inside command errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/model.h"

namespace qv {

// An owned, thread-shareable error value with a display text and an
// optional source: what a wrapped library error (SQLite, YAML, JSON) becomes.
struct SourceError {
  std::string message;
  std::shared_ptr<const SourceError> source;

  static std::shared_ptr<const SourceError> make(std::string message,
                                                 std::shared_ptr<const SourceError> source = {});
};

// An operating-system input/output error, displayed by its own text.
struct IoError {
  enum class Kind : uint8_t { Os, NotFound, UnexpectedEof, InvalidData, Other };
  Kind kind = Kind::Other;
  int os_code = 0;  // errno, for Kind::Os and NotFound
  std::string message;

  // "No such file or directory (os error 2)".
  static IoError from_errno(int err);
  // "failed to fill whole buffer": a read that needed more bytes than remain.
  static IoError unexpected_eof();
  static IoError other(std::string message);

  const std::string& text() const { return message; }
};

class CoreError {
 public:
  enum class Kind : uint8_t {
    ProjectNotInitialized,
    LayerNotFound,
    LayerNameConflict,
    SchemaVersionUnsupported,
    InvalidInput,
    Storage,
    Io,
    Cancelled,
  };

  static CoreError project_not_initialized(std::string dir);
  static CoreError layer_not_found(LayerId id);
  static CoreError layer_name_conflict(LayerKind kind, std::string name);
  static CoreError schema_version_unsupported(uint32_t found, uint32_t supported);
  static CoreError invalid_input(std::string text);
  static CoreError storage(std::string message, std::shared_ptr<const SourceError> source = {});
  static CoreError storage(std::shared_ptr<const SourceError> inner);
  static CoreError io(IoError err);
  static CoreError cancelled();

  Kind kind() const { return kind_; }
  // ProjectNotInitialized: the directory; LayerNameConflict: the name;
  // InvalidInput: the text. Empty otherwise.
  const std::string& text() const { return text_; }
  LayerId layer_id() const { return layer_id_; }
  LayerKind layer_kind() const { return layer_kind_; }
  uint32_t found() const { return found_; }
  uint32_t supported() const { return supported_; }
  // Storage: the inner error; Io: absent (see io_error()).
  const std::shared_ptr<const SourceError>& inner() const { return inner_; }
  const IoError& io_error() const { return io_; }

  // The fixed display text, e.g. "layer not found: LayerId(7)".
  std::string message() const;
  // Variant name with its payload: "LayerNotFound(LayerId(7))",
  // "SchemaVersionUnsupported { found: 3, supported: 2 }", "Cancelled".
  std::string debug() const;
  // Storage's inner error, or the Io error's text as a SourceError; null for
  // every other variant.
  std::shared_ptr<const SourceError> source() const;

 private:
  // Every variant is built here; the factories only name the payload.
  explicit CoreError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  LayerId layer_id_{};
  LayerKind layer_kind_ = LayerKind::Sensor;
  uint32_t found_ = 0;
  uint32_t supported_ = 0;
  std::shared_ptr<const SourceError> inner_;
  IoError io_;
};

}  // namespace qv

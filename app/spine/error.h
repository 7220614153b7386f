// AppError: the one failure of every command body and job closure. The page
// receives it as {"kind", "message"} and decides what to show by the kind
// alone, so the kind names and message texts below are fixed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "formats/error.h"

namespace qv::app {

class AppError {
 public:
  // Wire order and names; kind_name() spells each exactly as listed.
  enum class Kind : uint8_t {
    NoActiveProject,
    NotADirectory,
    MissingDatabase,
    ProjectTooNew,
    Recent,
    Io,
    Core,
    Format,
    SensorMismatch,
    Cancelled,
    Internal,
  };

  // Converting constructors: the one place where an error of a lower library
  // becomes an AppError, so a body propagates a store or reader failure with
  // QV_TRY / QV_ASSIGN_OR_RETURN and never spells the conversion itself.
  // CoreError: SchemaVersionUnsupported -> ProjectTooNew (same numbers),
  // Cancelled -> Cancelled, anything else -> Core carrying the error.
  AppError(CoreError err);  // NOLINT(google-explicit-constructor)
  // FormatError: a wrapped core Cancelled -> Cancelled; anything else (also a
  // wrapped SchemaVersionUnsupported) -> Format carrying it.
  AppError(formats::FormatError err);  // NOLINT(google-explicit-constructor)
  // IoError -> Io carrying it.
  AppError(IoError err);  // NOLINT(google-explicit-constructor)

  static AppError no_active_project();
  static AppError not_a_directory(std::string path);
  static AppError missing_database(std::string dir);
  // Only reached through the CoreError conversion in practice.
  static AppError project_too_new(int32_t found, int32_t supported);
  static AppError recent(std::string text);
  static AppError sensor_mismatch(std::string file_template, std::string layer_template);
  static AppError cancelled();
  static AppError internal(std::string text);

  Kind kind() const { return kind_; }
  // "NoActiveProject", "ProjectTooNew", ...
  std::string_view kind_name() const;
  // The fixed display text, e.g. "internal: " for an empty Internal text.
  std::string message() const;
  // Kind name with its payload, for diagnostics only.
  std::string debug() const;
  // The error object {"kind":…,"message":…}, compact, in this order.
  std::string to_json() const;

  // Payload accessors (empty / zero where the kind has none).
  const std::string& text() const { return text_; }
  const std::string& second_text() const { return text2_; }
  int32_t found() const { return found_; }
  int32_t supported() const { return supported_; }
  const IoError& io_error() const { return io_; }
  // Meaningful for Kind::Core only.
  const CoreError& core_error() const { return core_; }
  // Meaningful for Kind::Format only.
  const formats::FormatError& format_error() const { return format_; }

 private:
  // Every variant is built here; the factories only name the payload.
  explicit AppError(Kind k, std::string text = {}, std::string text2 = {})
      : kind_(k), text_(std::move(text)), text2_(std::move(text2)) {}

  Kind kind_;
  std::string text_;   // path, folder, recent text, file template, internal text
  std::string text2_;  // layer template of SensorMismatch
  int32_t found_ = 0;
  int32_t supported_ = 0;
  IoError io_;
  CoreError core_ = CoreError::cancelled();
  formats::FormatError format_ = formats::FormatError::ingest_setup("");
};

template <class T>
using AppResult = Result<T, AppError>;
using AppStatus = Result<void, AppError>;

}  // namespace qv::app

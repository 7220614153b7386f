// The onboarding file.
#include "app/userfiles/onboarding.h"

#include <fmt/format.h>

#include "app/spine/json.h"
#include "app/userfiles/prefs.h"

namespace qv::app::onboarding {

// Remembers in one small JSON file which onboarding version the user finished. mark_seen writes
// the current version and time, status reads the record back through parse_record and compares
// versions, and reset deletes the file so that status reports not seen.
void Status::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("seen", seen).field("currentVersion", current_version);
  o.close();
}

std::string record_json(const Record& r) {
  return fmt::format("{{\n  \"seenVersion\": {},\n  \"seenAtMs\": {}\n}}", r.seen_version,
                     r.seen_at_ms);
}

AppResult<Record> parse_record(std::string_view text, const std::filesystem::path& file) {
  // The inner function gathers every failure as plain text, so the file path is put in front in
  // one place.
  auto parsed = [&]() -> Result<Record, std::string> {
    QV_ASSIGN_OR_RETURN(const nlohmann::json v, userfile::parse_strict(text));
    QV_TRY(userfile::require_object(v));
    Record r;
    // Members are checked in the reader's key order, like every record.
    QV_ASSIGN_OR_RETURN(const nlohmann::json* at, userfile::require_member(v, "seenAtMs"));
    QV_ASSIGN_OR_RETURN(r.seen_at_ms, userfile::read_i64(*at));
    QV_ASSIGN_OR_RETURN(const nlohmann::json* version, userfile::require_member(v, "seenVersion"));
    QV_ASSIGN_OR_RETURN(r.seen_version, userfile::read_u32(*version));
    return r;
  }();
  if (!parsed) {
    return Err(AppError::internal(fmt::format("parse {}: {}", file.string(), parsed.error())));
  }
  return *parsed;
}

AppResult<Status> status(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kFileName;
  QV_ASSIGN_OR_RETURN(const std::optional<std::string> text, userfile::read_text(file));
  Status s;
  // The defaults already say not seen, with the current version filled in.
  if (!text) return s;
  QV_ASSIGN_OR_RETURN(const Record r, parse_record(*text, file));
  // With kVersion at 2, a record of version 1 counts as not seen, while 2 or a higher one counts
  // as seen.
  s.seen = r.seen_version >= kVersion;
  return s;
}

AppStatus mark_seen(const std::filesystem::path& data_dir) {
  const Record r{kVersion, userfile::now_ms()};
  return userfile::write_text(data_dir / kFileName, record_json(r));
}

AppStatus reset(const std::filesystem::path& data_dir) {
  return userfile::remove_if_exists(data_dir / kFileName);
}

}  // namespace qv::app::onboarding

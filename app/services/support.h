// Support: the report archive (a ZIP with what support needs to understand
// a problem), the window screenshot command and the ticket submitted to an
// outside issue collector with that archive attached.
//
// Files: the archive is an output file (app/spine/output_file.h): a
// private temporary file beside the chosen path, renamed into place when
// complete, so a failed build keeps any earlier file. The copies that go
// into it (log files, the project database) and the ticket's archive are
// made in private working folders (0700, files 0600) in the application's
// cache folder, removed afterwards; folders a killed build left there are
// removed by the next one. Only regular files of the log folder are read
// (links are skipped and never followed). The project database goes in as
// a consistent copy taken under the store's connection lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/spine/error.h"
#include "core/fd.h"

namespace qv::app {

class ActivityLog;
class AppHandle;
class AppState;

struct SupportReportInput {
  std::string output_path;
  std::string app_name;
  std::string app_version;
  std::optional<std::string> screenshot_png_base64;
  std::optional<std::string> request_text;
  std::optional<std::string> contact_name;
  std::optional<std::string> contact_email;
  std::optional<std::filesystem::path> log_dir;
  bool include_database = false;
  // The application's cache folder, which holds the build's working folder.
  std::filesystem::path cache_dir;
};

struct SupportReportResult {
  std::string path;    // output_path as given
  uint64_t bytes = 0;  // size of the finished file; 0 when unreadable
  void append_json(std::string& out) const;
};

// Writes the archive to input.output_path (see the file comment). Io, before
// anything is gathered, when the path cannot be written (as OutputFile
// refuses it); Io when the finished file cannot be made durable or put in
// place, or the working folder cannot be made; Internal
// "zip …", "serialize …" or "finalize zip: …" for archive failures. Blocks
// for at least 200 ms (processor sampling); runs on the blocking pool.
AppResult<SupportReportResult> build_report(AppState& state, const ActivityLog& activity,
                                            SupportReportInput input);

// "layers.json": {"activeProject", "layers": [...]}. Never fails.
nlohmann::json layers_summary_json(AppState& state);

// "system.json" from uname, /etc/os-release and /proc; samples processor
// use over `sample` (200 ms in reports).
nlohmann::json system_info_json(std::chrono::milliseconds sample);

// A JSON document in the archive's pretty layout (two spaces, one member a
// line, invalid UTF-8 as U+FFFD, no final line break).
std::string pretty_json(const nlohmann::json& v);

// The temporary attachment id of the collector's upload reply, and the
// issue key of its ticket reply; absent when the reply has none.
std::optional<std::string> parse_temp_id(std::string_view reply);
std::optional<std::string> parse_issue_key(std::string_view reply);

struct CollectorSettings {
  std::string base_url;      // scheme and host (and port), no trailing "/"; empty: none
  std::string collector_id;  // 8 lower-case hex characters
  std::string product_field = "QUORVANE";
  std::chrono::milliseconds timeout{120000};

  // QV_COLLECTOR_BASE_URL and QV_COLLECTOR_ID of this build.
  static CollectorSettings from_build();
};

// A working folder only this user can enter, "report-XXXXXX" (mkdtemp,
// 0700) in the application's cache folder (made or set 0700), held
// locked by its maker (app/spine/writer_lock.h) and removed with its
// content on destruction. Making one first removes the folders of that
// name that no maker holds any longer.
class PrivateDir {
 public:
  static AppResult<PrivateDir> create(const std::filesystem::path& cache_dir);
  PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)), held_(std::move(o.held_)) {
    o.path_.clear();
  }
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateDir(std::filesystem::path p, UniqueFd held)
      : path_(std::move(p)), held_(std::move(held)) {}
  std::filesystem::path path_;
  UniqueFd held_;
};

// What the page's "Ask support" form sends with a ticket.
struct SupportTicket {
  std::optional<std::string> screenshot, request_text, contact_name, contact_email, subject;
  bool include_database = false;
};

// Builds the support report in a private folder and sends it with the
// request to the issue collector; the created issue's key when its reply
// names one.
AppResult<std::optional<std::string>> submit_support_ticket(AppState& state,
                                                            const ActivityLog& activity,
                                                            const AppHandle& app,
                                                            const CollectorSettings& collector,
                                                            SupportTicket ticket);

}  // namespace qv::app

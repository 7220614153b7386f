// Per-user file helpers and the interface-preferences file.
#include "app/userfiles/prefs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "app/spine/json_read.h"
#include "app/spine/private_dirs.h"
#include "core/fd.h"
#include "core/numfmt.h"
#include "formats/utf8.h"

namespace qv::app {

namespace userfile {

namespace {

// Reads, writes and deletes small per-user files, and parses their JSON strictly. A write goes to
// a temporary file in the same folder, is flushed, and only then renamed over the target, so
// readers find either the old or the new content. Each write first sweeps away temporary files
// whose writer's process is gone, which it learns from the process id in their names. System
// failures become Io errors; the JSON helpers return plain text for the caller to wrap.
AppError io_from_errno(int err) {
  return IoError::from_errno(err);
}

// Distinct temporary names for concurrent writers in one process.
std::atomic<uint64_t> temp_counter{0};

// The writer's process id of a temporary name "<file>.tmp-<pid>-<n>";
// absent for any other name.
std::optional<pid_t> temp_writer_pid(std::string_view name) {
  // The last mark counts, since the file's own name may contain ".tmp-" too: "a.tmp-b.tmp-42-7"
  // gives writer 42.
  const size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = name.substr(mark + 5);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_u64(rest.substr(0, dash));
  const auto n = parse_u64(rest.substr(dash + 1));
  // Allows nothing but digits and dashes, whatever else parse_u64 might accept.
  const bool digits_only = rest.find_first_not_of("0123456789-") == std::string_view::npos;
  // The result goes to kill, where 0 means the caller's own process group and a number too large
  // for pid_t could turn negative and name a group as well.
  if (!pid || !n || !digits_only || *pid == 0 ||
      *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

}  // namespace

bool exists(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

AppResult<std::optional<std::string>> read_text(const std::filesystem::path& file) {
  if (!userfile::exists(file)) return std::optional<std::string>();
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // A file deleted after the existence test ends up here as an Io error, not as absent.
  if (fd.get() < 0) return Err(io_from_errno(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(io_from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!formats::is_valid_utf8(text)) {
    // The InvalidData kind lets a caller tell damaged content from a failed read; the
    // recent-projects loader depends on it.
    IoError e;
    e.kind = IoError::Kind::InvalidData;
    e.message = "stream did not contain valid UTF-8";
    return Err(std::move(e));
  }
  return std::optional<std::string>(std::move(text));
}

void remove_dead_writers_files(const std::filesystem::path& dir,
                               std::optional<pid_t> (*writer_pid)(std::string_view name)) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // With the error_code forms nothing is thrown: a folder that cannot be opened, or a failing
  // step, just ends the sweep.
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> pid = writer_pid(it->path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    // Signal 0 sends nothing and only tests for the process. EPERM means it exists under another
    // user, so ESRCH alone proves the writer gone. If the id has been reused, the file stays for a
    // later sweep.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is left alone.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(it->path().c_str());
  }
}

AppStatus write_text(const std::filesystem::path& file, std::string_view text, unsigned mode) {
  const std::filesystem::path dir = file.parent_path();
  // A bare file name has an empty parent: there is no folder to create, and the sweep looks in the
  // current one.
  if (!dir.empty()) QV_TRY(create_private_dirs(dir));
  remove_dead_writers_files(dir.empty() ? std::filesystem::path(".") : dir, &temp_writer_pid);
  QV_ASSIGN_OR_RETURN(TempFile created, create_temp_beside(file, mode));
  UniqueFd fd = std::move(created.fd);
  const std::filesystem::path temp = std::move(created.path);
  // The error number arrives as an argument, taken before the removal can change errno. The target
  // has not been touched at any point where this is called.
  auto fail = [&temp](int err) -> AppStatus {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Err(io_from_errno(err));
  };
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was accepted.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Flushing before the rename keeps a crash from leaving the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Closing can still report a delayed write error, so it is checked while the old file is in
  // place.
  if (const int err = fd.close_now(); err != 0) return fail(err);
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
  return {};
}

AppResult<TempFile> create_temp_beside(const std::filesystem::path& file, unsigned mode) {
  // Bounded, though only names of killed writers are ever passed over.
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path temp = file;
    // The counter moves on with each attempt, so a retry tries a new name, and threads of this
    // process never share one.
    temp += fmt::format(".tmp-{}-{}", static_cast<long>(::getpid()), temp_counter.fetch_add(1));
    UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd.valid()) return TempFile{std::move(fd), std::move(temp)};
    const int err = errno;
    // Only a taken name is worth another try; other errors, such as a missing folder, would just
    // repeat.
    if (err != EEXIST || attempt == kAttempts) return Err(io_from_errno(err));
  }
}

AppStatus remove_if_exists(const std::filesystem::path& file) {
  if (!userfile::exists(file)) return {};
  if (::unlink(file.c_str()) != 0) return Err(io_from_errno(errno));
  return {};
}

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // Only the part below a full second is left here: 1.5 s gives 1 * 1000 + 500000000 / 1000000 =
  // 1500.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<int64_t>(secs.count()) * 1000 + static_cast<int64_t>(nanos.count()) / 1000000;
}

Result<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // One set of keys for each object still open, innermost last. {"a":{"a":1}} passes because the
  // two keys lie in different objects; {"a":1,"a":2} is refused.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> duplicate;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t ev,
                                             nlohmann::json& parsed) {
    switch (ev) {
      case nlohmann::json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!duplicate && !keys.empty() && parsed.is_string() &&
            !keys.back().insert(parsed.get<std::string>()).second) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Keeps every value and lets parsing run to the end, so a syntax error further on is reported
    // instead of the duplicate.
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, cb);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string(e.what()));
  }
  if (duplicate) return Err(fmt::format("duplicate field `{}`", *duplicate));
  return value;
}

Result<void, std::string> require_object(const nlohmann::json& v) {
  if (!v.is_object()) return Err(invalid_type(v, "a map"));
  return {};
}

// The pointer leads into `object`, which must outlive it. Call require_object first, or a value
// that is no object is reported as a missing field.
Result<const nlohmann::json*, std::string> require_member(const nlohmann::json& object,
                                                          std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return Err(fmt::format("missing field `{}`", key));
  return &*it;
}

Result<uint32_t, std::string> read_u32(const nlohmann::json& v) {
  return ArgKind<uint32_t>::decode(v);
}

Result<int64_t, std::string> read_i64(const nlohmann::json& v) {
  return ArgKind<int64_t>::decode(v);
}

Result<std::string, std::string> read_string(const nlohmann::json& v) {
  return ArgKind<std::string>::decode(v);
}

}  // namespace userfile

namespace prefs {

// The text is not parsed here; read_text's UTF-8 check is the only test it goes through.
AppResult<std::optional<std::string>> load(const std::filesystem::path& data_dir) {
  return userfile::read_text(data_dir / kFileName);
}

AppStatus save(const std::filesystem::path& data_dir, std::string_view text) {
  return userfile::write_text(data_dir / kFileName, text);
}

}  // namespace prefs

}  // namespace qv::app

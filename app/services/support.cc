// Support report archive (libzip), Linux system information, the window
// screenshot command and the ticket sent to the issue collector.
#include "app/services/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/host/shell_config.h"
#include "app/services/activity.h"
#include "app/services/base64.h"
#include "app/services/http_client.h"
#include "app/services/screenshot.h"
#include "app/spine/channel.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "app/spine/output_file.h"
#include "app/spine/private_dirs.h"
#include "app/spine/state.h"
#include "app/spine/writer_lock.h"
#include "app/userfiles/prefs.h"
#include "core/fd.h"
#include "formats/utf8.h"
#include "storage/backup.h"
#include "storage/schema.h"
#include "storage/snapshot.h"
#include "storage/store.h"

#ifndef QV_COLLECTOR_BASE_URL
// Gathers a support report into a ZIP archive and sends it to the issue collector.
// submit_support_ticket has build_report write the archive into a private folder, reads it back,
// uploads it and names the returned temporary id in a second request that opens the ticket.
// build_report copies JSON and text entries into memory at once, but log files and the database go
// in as copies on disk that libzip reads only in ZipWriter::finish, so their folder must last
// until then. The archive itself passes through ZipSink into the output file's descriptor and is
// renamed into place last.
#define QV_COLLECTOR_BASE_URL ""
#endif
#ifndef QV_COLLECTOR_ID
#define QV_COLLECTOR_ID "b71d02ae"
#endif

namespace qv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "qv_app::commands::support_report";
constexpr std::string_view kNoMessage = "(no message provided)";

// ---------------------------------------------------------------------------
// Text helpers

// White space of the Unicode set removed at both ends.
std::string trim_unicode(std::string_view s) {
  return std::string(formats::trim_white_space(s));
}

// Absent, empty and all-white-space texts all come out absent, so the manifest shows null for each
// of them.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t = trim_unicode(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Bytes that are not UTF-8 become U+FFFD (names read from the file system).
std::string lossy_utf8(std::string_view s) {
  // A bad byte costs one replacement character and decoding resumes at the very next byte, so
  // valid text after it is kept: "a", a stray 0xFF, "b" becomes "a", U+FFFD, "b".
  std::string out;
  while (!s.empty()) {
    if (const auto c = formats::decode_utf8(s)) {
      out.append(s.substr(0, c->length));
      s.remove_prefix(c->length);
    } else {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    }
  }
  return out;
}

// JSON has no NaN or infinity. A figure that could not be measured is carried as NaN and becomes
// null here.
nlohmann::json finite_or_null(double v) {
  return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr);
}

// ---------------------------------------------------------------------------
// System information (Linux)

std::string read_small_file(const char* path) {
  // Read to the end of the stream rather than by file size, because files under /proc report a
  // size of 0. A file that cannot be opened gives an empty text.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counters that run since boot: one reading says little, and system_info_json works with the
// difference of two.
struct CpuTimes {
  uint64_t total = 0;
  uint64_t idle = 0;
};

CpuTimes read_cpu_times() {
  std::istringstream in(read_small_file("/proc/stat"));
  std::string label;
  in >> label;
  CpuTimes t;
  if (label != "cpu") return t;
  // Columns that the kernel does not supply stay 0.
  uint64_t v[10] = {0};
  for (auto& x : v) in >> x;
  for (int i = 0; i < 8; ++i) t.total += v[i];  // guest time is inside user time
  // Columns four and five are idle and I/O wait; both count as idle. The line "cpu 10 0 5 80 5 0 0
  // 0 0 0" gives a total of 100 and an idle time of 85.
  t.idle = v[3] + v[4];
  return t;
}

// utime + stime of this process, in clock ticks; absent when unreadable.
std::optional<uint64_t> read_process_ticks() {
  const std::string stat = read_small_file("/proc/self/stat");
  // The program name stands in parentheses and may itself contain spaces or a ")", so the fields
  // are counted from the last one. In "12 (a) b) S 1" the text after it is " S 1", and skipping
  // the bracket and the space makes "S" field 3.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i <= 15; ++i) {
    if (!(in >> field)) return std::nullopt;
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

uint64_t meminfo_bytes(const std::string& meminfo, std::string_view key) {
  const size_t at = meminfo.find(std::string(key) + ":");
  if (at == std::string::npos) return 0;
  // The number follows the colon; strtoull skips the blanks before it and stops at " kB".
  // "MemTotal:   2048 kB" gives 2097152. A missing key gives 0, which the caller cannot tell from
  // a real zero.
  return std::strtoull(meminfo.c_str() + at + key.size() + 1, nullptr, 10) * 1024;
}

std::optional<uint64_t> process_rss_bytes() {
  const std::string status = read_small_file("/proc/self/status");
  const size_t at = status.find("VmRSS:");
  // Without this line the whole process section of the report becomes null.
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Values of /etc/os-release (quotes removed).
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" is part of the comparison and the match starts at the line's beginning, so NAME does
    // not pick up PRETTY_NAME. The first matching line wins.
    if (!line.starts_with(std::string(key) + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    // Quotes go only as a matching pair. The size test keeps a value that is one lone quote from
    // counting as both ends of a pair.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// ZIP writing

// An entry's bytes read from a file when libzip asks for them (at close),
// reopened without following links and checked to be the file first seen,
// and never more than its size then: one descriptor open at a time, nothing
// of the file held in memory.
struct LazyFile {
  std::string path;
  // Device and inode number identify the file that probe_regular_file saw; the open callback
  // compares them with what the path leads to later.
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  // Bytes handed to libzip since the last open; size minus done is what may still be read.
  uint64_t done = 0;
  int fd = -1;
  zip_error_t error;
};

zip_int64_t lazy_file_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<LazyFile*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // This runs while the archive is being finished, possibly long after the file was probed. If
      // another file has taken the path meanwhile, the open fails and so does the writing of the
      // archive, instead of storing content nobody chose.
      f->fd = ::open(f->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      struct stat st {};
      if (f->fd < 0 || ::fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f->dev ||
          st.st_ino != f->ino) {
        // errno tells something only when open itself failed; a file of the wrong kind or identity
        // is reported with system error 0.
        zip_error_set(&f->error, ZIP_ER_OPEN, f->fd < 0 ? errno : 0);
        if (f->fd >= 0) ::close(f->fd);
        f->fd = -1;
        return -1;
      }
      f->done = 0;
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // With a size of 100, 96 bytes done and a buffer of 8192, 4 bytes are asked for and the next
      // call returns 0, the end of the entry. Growth since the probe is thus left out.
      const uint64_t want = std::min<uint64_t>(len, f->size - f->done);
      if (want == 0) return 0;
      const ssize_t n = ::read(f->fd, data, want);
      if (n < 0) {
        zip_error_set(&f->error, ZIP_ER_READ, errno);
        return -1;
      }
      f->done += static_cast<uint64_t>(n);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      if (f->fd >= 0) ::close(f->fd);
      f->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      // No field is marked valid, so libzip is promised no size in advance.
      zip_stat_init(st);
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&f->error, data, len);
    case ZIP_SOURCE_FREE:
      // The last command a source receives. libzip owns the LazyFile from the creation of the
      // source on, so this is where it is deleted, with its descriptor closed if a read was cut
      // short.
      if (f->fd >= 0) ::close(f->fd);
      zip_error_fini(&f->error);
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list must agree with the cases above, and -1 ends it. Seeking is not offered, so
      // libzip reads the file from start to end.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Opens a regular file without following links; size and identity for a
// LazyFile. Absent when it is not a readable regular file.
std::optional<LazyFile*> probe_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) return std::nullopt;
  // The caller owns the result until ZipWriter::add_file takes it, successful or not. The
  // descriptor is already closed: only path, identity and size are kept, so a folder with many
  // logs does not use up descriptors.
  auto* f = new LazyFile;
  f->path = path.string();
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->size = static_cast<uint64_t>(st.st_size);
  zip_error_init(&f->error);
  return f;
}

// The archive's own bytes, written by libzip into the output file's open
// descriptor (the output file does the naming, the mode and the rename).
// The archive is always new: there is nothing to read back.
struct ZipSink {
  int fd = -1;
  // Kept apart from the descriptor's offset, because libzip moves back to fill in headers it has
  // already written.
  uint64_t end = 0;  // one past the last byte written
  zip_error_t error;
};

zip_int64_t zip_sink_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ZipSink*>(state);
  // Reads errno, so it must be called directly after the system call that failed.
  const auto fail = [s](int zip_code) -> zip_int64_t {
    zip_error_set(&s->error, zip_code, errno);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // A known size of 0 tells libzip that there is no earlier archive to parse.
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    // The readable side is empty: reads end at once and the offset stays 0. Rollback and removal
    // leave the descriptor alone, since the temporary file belongs to the output file.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;
    case ZIP_SOURCE_SEEK:
      // Computed against length 0 and offset 0, so position 0 is the one valid target for a read
      // seek.
      return zip_source_seek_compute_offset(0, 0, data, len, &s->error) < 0 ? -1 : 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      s->end = 0;
      return ::lseek(s->fd, 0, SEEK_SET) < 0 ? fail(ZIP_ER_SEEK) : 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const char*>(data);
      // write may take fewer bytes than asked or be interrupted by a signal. The loop goes on
      // until all are written, because the return value below reports the full length to libzip.
      for (zip_uint64_t done = 0; done < len;) {
        const ssize_t n = ::write(s->fd, bytes + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ZIP_ER_WRITE);
        done += static_cast<zip_uint64_t>(n);
      }
      const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
      if (at < 0) return fail(ZIP_ER_TELL);
      // The larger value is kept because a rewrite does not shorten the archive. With end at 1000,
      // 30 bytes rewritten at offset 200 leave the descriptor at 230 and end at 1000.
      s->end = std::max<uint64_t>(s->end, static_cast<uint64_t>(at));
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (!args) return -1;
      const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
      if (at < 0) return fail(ZIP_ER_TELL);
      // Turns the three kinds of seek into one absolute offset: with end at 500, SEEK_END and -22
      // give 478. An unknown kind becomes -1 and is refused together with targets before the
      // start.
      const zip_int64_t to = args->whence == SEEK_SET   ? args->offset
                             : args->whence == SEEK_CUR ? at + args->offset
                             : args->whence == SEEK_END
                                 ? static_cast<zip_int64_t>(s->end) + args->offset
                                 : -1;
      if (to < 0) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      return ::lseek(s->fd, to, SEEK_SET) < 0 ? fail(ZIP_ER_SEEK) : 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
      return at < 0 ? fail(ZIP_ER_TELL) : at;
    }
    case ZIP_SOURCE_COMMIT_WRITE:
      // Left at the end: a file written in place is cut there.
      return ::lseek(s->fd, static_cast<off_t>(s->end), SEEK_SET) < 0 ? fail(ZIP_ER_SEEK) : 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      // The descriptor is not closed here. It belongs to the output file, which still has to sync
      // and rename it.
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE,
          ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A new archive written into fd; the libzip error's text on failure.
Result<zip_t*, std::string> open_zip_on(int fd) {
  zip_error_t error;
  zip_error_init(&error);
  auto* sink = new ZipSink;
  sink->fd = fd;
  zip_error_init(&sink->error);
  zip_source_t* src = zip_source_function_create(&zip_sink_callback, sink, &error);
  // Until a source exists nobody else owns the sink, so it is released by hand. Afterwards the
  // free command of zip_sink_callback deletes it, and deleting it here as well would free it
  // twice.
  if (!src) {
    zip_error_fini(&sink->error);
    delete sink;
  }
  zip_t* za = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  // libzip takes over the source only when the open succeeds; after a failure this call releases
  // it, and the sink with it.
  if (!za && src) zip_source_free(src);
  // Copied before zip_error_fini, which releases the memory the message may live in.
  std::string text = za ? std::string() : std::string(zip_error_strerror(&error));
  zip_error_fini(&error);
  if (!za) return Err(std::move(text));
  return za;
}

class ZipWriter {
 public:
  ZipWriter(zip_t* za, std::tm utc) : za_(za) {
    // The MS-DOS time packs hour, minute and half the seconds into 5, 6 and 5 bits, so it has a
    // resolution of two seconds. 13:45:30 becomes 26624 + 1440 + 15 = 28079.
    dos_time_ =
        static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    // tm_year counts from 1900 and tm_mon from 0, while the DOS form counts years from 1980 and
    // months from 1. A tm_year of 100, tm_mon of 2 and tm_mday of 9 give 10240 + 96 + 9 = 10345.
    dos_date_ = static_cast<zip_uint16_t>(((utc.tm_year + 1900 - 1980) << 9) |
                                          ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // An archive never finished is discarded: nothing is written.
  ~ZipWriter() {
    if (za_) zip_discard(za_);
  }

  // Needs an open archive, so it may be called until finish has succeeded, not after.
  std::string last_error() const { return zip_strerror(za_); }

  // Adds an entry with bytes copied now; false on failure (see last_error).
  bool add_bytes(const std::string& name, std::string_view bytes) {
    // Allocated with malloc because libzip releases the buffer with free. An empty entry still
    // asks for one byte, since malloc(0) may return null and would look like a failure.
    void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
    if (!copy) return false;
    std::memcpy(copy, bytes.data(), bytes.size());
    // The last argument hands the copy to libzip, but only if the source is created; otherwise it
    // is still ours to free.
    zip_source_t* src = zip_source_buffer(za_, copy, bytes.size(), 1);
    if (!src) {
      std::free(copy);
      return false;
    }
    return add(name, src);
  }

  // Adds an entry read from the file when the archive is finished.
  bool add_file(const std::string& name, LazyFile* file) {
    zip_source_t* src = zip_source_function(za_, &lazy_file_callback, file);
    // No source means that the free command will never run, so the LazyFile is deleted here. This
    // keeps the promise that add_file takes ownership in either case.
    if (!src) {
      zip_error_fini(&file->error);
      delete file;
      return false;
    }
    return add(name, src);
  }

  // Writes the archive; false on failure (see last_error).
  bool finish() {
    // Compression and the reading of the lazy files happen here, so an unreadable copy shows up
    // now and not in add_file. After a failure the archive stays open: last_error still works and
    // the destructor discards it.
    if (zip_close(za_) != 0) return false;
    za_ = nullptr;
    return true;
  }

 private:
  bool add(const std::string& name, zip_source_t* src) {
    const zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // zip_file_add takes the source only on success. From then on the archive owns it, so a
    // failure of the settings below must not free it.
    if (idx < 0) {
      zip_source_free(src);
      return false;
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // The Unix mode sits in the upper 16 bits of the external attributes: a regular file with 0644
    // is 0x81A4, stored as 0x81A40000. All entries carry the one time given to the constructor,
    // not their files' own times.
    return zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, 6) == 0 &&
           zip_file_set_external_attributes(za_, i, 0, ZIP_OPSYS_UNIX,
                                            static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) == 0 &&
           zip_file_set_dostime(za_, i, dos_time_, dos_date_, 0) == 0;
  }

  zip_t* za_;
  zip_uint16_t dos_time_ = 0;
  zip_uint16_t dos_date_ = 0;
};

AppError io_errno(int err) {
  return AppError(IoError::from_errno(err));
}

AppStatus write_json_entry(ZipWriter& zip, const std::string& name, const nlohmann::json& value) {
  std::string text;
  try {
    text = pretty_json(value);
  } catch (const std::exception& e) {
    return Err(AppError::internal(fmt::format("serialize {}: {}", name, e.what())));
  }
  if (!zip.add_bytes(name, text)) {
    return Err(AppError::internal(fmt::format("zip {}: {}", name, zip.last_error())));
  }
  return {};
}

nlohmann::json manifest_json(const SupportReportInput& in, int64_t generated_at_ms) {
  nlohmann::json m = nlohmann::json::object();
  m["app"] = in.app_name;
  m["buildType"] = "release";
  m["channel"] = trim_unicode(channel::build_channel());
  const auto opt = [](const std::optional<std::string>& s) {
    auto t = trimmed_or_none(s);
    return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
  };
  m["contactEmail"] = opt(in.contact_email);
  m["contactName"] = opt(in.contact_name);
  m["generatedAtMs"] = generated_at_ms;
  m["schema"] = "quorvane-support-report/1";
  m["version"] = in.app_version;
  return m;
}

nlohmann::json activity_json(const std::vector<ActivityEntry>& entries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json o = nlohmann::json::object();
    o["action"] = e.action;
    o["detail"] = e.detail;
    o["tsMs"] = e.ts_ms;
    out.push_back(std::move(o));
  }
  return out;
}

// A copy of the regular file at `src` as it is now (its first `size` bytes
// as opened, links not followed) at `dst`, made 0600; the copy's LazyFile.
// Absent when the file cannot be read or copied. The log rotates by
// renaming its file while records keep coming, so the archive, which reads
// its entries only when finished, takes copies rather than the files.
std::optional<LazyFile*> copy_regular_file(const fs::path& src, const fs::path& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_EXCL refuses a name that already exists, so a copy neither overwrites another nor is written
  // through a link.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return std::nullopt;
  // Counting down from the size at opening keeps a log that is still being written from prolonging
  // the copy.
  uint64_t left = static_cast<uint64_t>(st.st_size);
  char buf[1 << 16];
  while (left > 0) {
    const ssize_t n = ::read(in.get(), buf, std::min<uint64_t>(left, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // shorter now than when opened: what there is
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::nullopt;
      done += w;
    }
    left -= static_cast<uint64_t>(n);
  }
  // Some file systems report a failed write only at close, so a copy counts as good only after
  // this succeeds.
  if (out.close_now() != 0) return std::nullopt;
  // Probing the copy and not the source gives the size actually copied, which is smaller if the
  // source shrank meanwhile.
  return probe_regular_file(dst);
}

// Regular files of the log folder, in the order the folder lists them, as
// they are when listed (copied into `copies`); links, folders and anything
// unreadable are skipped.
void add_log_files(ZipWriter& zip, const fs::path& dir, const fs::path& copies, AppStatus& status) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // k advances for skipped entries too, so the names of the copies are unique but may have gaps. A
  // log's own name is not used for its copy. The loop ends as soon as status holds an error.
  for (uint64_t k = 0; status; ++k) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    auto file = copy_regular_file(dir / name, copies / std::to_string(k));
    // A log that vanished or cannot be read costs only its own entry; failing to add a good copy
    // to the archive fails the report.
    if (!file) continue;
    const std::string entry = lossy_utf8(name);
    if (!zip.add_file(entry, *file)) {
      status = Err(AppError::internal(fmt::format("zip log {}: {}", entry, zip.last_error())));
    }
  }
  ::closedir(d);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string pretty_json(const nlohmann::json& v) {
  // Indented by two spaces. Strings with invalid UTF-8 get replacement characters, where the
  // library's default would throw.
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SupportReportResult::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("path", path).field("bytes", bytes);
  o.close();
}

namespace {

// "report-XXXXXX" as mkdtemp fills it: the one name the sweep of the cache
// folder may remove.
constexpr std::string_view kWorkPrefix = "report-";

bool is_work_dir_name(std::string_view name) {
  // The length must fit exactly and the six characters must be letters or digits: "report-a1B2c3"
  // passes, while "report-old" and "report-a1-2c3" do not. Loosening this would let the sweep
  // delete other folders.
  if (!name.starts_with(kWorkPrefix) || name.size() != kWorkPrefix.size() + 6) return false;
  for (const char c : name.substr(kWorkPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

AppResult<PrivateDir> PrivateDir::create(const fs::path& cache_dir) {
  if (cache_dir.empty()) return Err(AppError::internal("support report: no cache folder"));
  QV_TRY(make_folder_private(cache_dir));
  remove_unheld(cache_dir, Held::kFolders, &is_work_dir_name);
  // Bounded, though a name is only lost to a sweep that met it unheld.
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    // mkdtemp replaces the six X in place, so the string is the pattern before the call and the
    // real path after it.
    std::string pattern = (cache_dir / kWorkPrefix).string() + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return Err(io_errno(errno));
    UniqueFd held(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Between mkdtemp and the hold, another process's sweep may remove the new folder. Opening or
    // holding it then fails, and the loop starts over with a fresh name.
    if (held.valid() && hold_as_writer(held.get(), pattern)) {
      // mkdtemp's 0700 passes through the mask, which may leave it unusable.
      if (::fchmod(held.get(), 0700) != 0) return Err(io_errno(errno));
      return PrivateDir(fs::path(pattern), std::move(held));
    }
    if (attempt == kAttempts) return Err(io_errno(EEXIST));
  }
}

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  // Errors are collected and dropped, because a destructor must not throw; what could not be
  // deleted stays for a later sweep.
  std::error_code ec;
  fs::remove_all(path_, ec);  // does not follow links inside; removed while still held
}

nlohmann::json system_info_json(std::chrono::milliseconds sample) {
  const std::string cpuinfo = read_small_file("/proc/cpuinfo");
  std::string brand;
  std::optional<double> mhz;
  uint64_t cores = 0;
  {
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = trim_unicode(line.substr(0, colon));
      std::string value = trim_unicode(line.substr(colon + 1));
      // Each processor's block begins with this key, so cores is 1 exactly while the first block
      // is read. Brand and frequency come from that block alone, while the count runs on to the
      // end.
      if (key == "processor") ++cores;
      if (cores == 1 && key == "model name" && brand.empty()) brand = value;
      if (cores == 1 && key == "cpu MHz" && !mhz) mhz = std::strtod(value.c_str(), nullptr);
    }
  }

  // Usage needs two readings with the sample time between them, so this call blocks for at least
  // that long. The elapsed time is measured and not assumed, since a sleep may overrun.
  const CpuTimes cpu0 = read_cpu_times();
  const auto proc0 = read_process_ticks();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(sample);
  const CpuTimes cpu1 = read_cpu_times();
  const auto proc1 = read_process_ticks();
  const double elapsed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  float global = NAN;
  // Without progress in the counters, for instance when /proc/stat cannot be read, usage stays NaN
  // and is reported as null. A total grown by 80 with 60 of it idle gives 25 percent.
  if (cpu1.total > cpu0.total) {
    const double total = double(cpu1.total - cpu0.total);
    const double idle = double(cpu1.idle - cpu0.idle);
    global = static_cast<float>((total - idle) / total * 100.0);
  }

  nlohmann::json cpu = nlohmann::json::object();
  cpu["brand"] = brand;
  cpu["frequencyMhz"] =
      (cores > 0 && mhz && *mhz >= 100) ? nlohmann::json(uint64_t(*mhz)) : nlohmann::json(nullptr);
  cpu["globalUsagePct"] = finite_or_null(static_cast<double>(global));
  cpu["logicalCores"] = cores;

  const std::string meminfo = read_small_file("/proc/meminfo");
  const uint64_t total = meminfo_bytes(meminfo, "MemTotal");
  uint64_t available = meminfo_bytes(meminfo, "MemAvailable");
  const uint64_t used = total > available ? total - available : 0;
  if (available == 0) available = total > used ? total - used : 0;
  nlohmann::json memory = nlohmann::json::object();
  memory["availableBytes"] = available;
  memory["totalBytes"] = total;
  memory["usedBytes"] = used;

  nlohmann::json os = nlohmann::json::object();
  struct utsname u {};
  const bool have_uname = ::uname(&u) == 0;
  const std::string release = read_small_file("/etc/os-release");
  const auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? nlohmann::json(lossy_utf8(*s)) : nlohmann::json(nullptr);
  };
  os["arch"] = have_uname ? std::string(u.machine) : std::string("x86_64");
  os["hostname"] = have_uname ? nlohmann::json(lossy_utf8(u.nodename)) : nlohmann::json(nullptr);
  os["kernelVersion"] =
      have_uname ? nlohmann::json(lossy_utf8(u.release)) : nlohmann::json(nullptr);
  os["longVersion"] = text_or_null(os_release_value(release, "PRETTY_NAME"));
  auto name = os_release_value(release, "NAME");
  if (!name && have_uname) name = std::string(u.sysname);
  os["name"] = text_or_null(name);
  os["version"] = text_or_null(os_release_value(release, "VERSION_ID"));

  nlohmann::json process = nullptr;
  if (const auto rss = process_rss_bytes()) {
    process = nlohmann::json::object();
    float pct = NAN;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (proc0 && proc1 && ticks > 0 && elapsed_s > 0) {
      // Ticks become seconds of processor time, which are set against elapsed time: 10 ticks at
      // 100 per second within 0.2 s are 50 percent. Several busy threads can take the figure above
      // 100.
      pct = static_cast<float>(double(*proc1 - *proc0) / double(ticks) / elapsed_s * 100.0);
    }
    process["cpuUsagePct"] = finite_or_null(static_cast<double>(pct));
    process["memoryBytes"] = *rss;
  }

  nlohmann::json out = nlohmann::json::object();
  out["cpu"] = std::move(cpu);
  out["memory"] = std::move(memory);
  out["os"] = std::move(os);
  out["process"] = std::move(process);
  return out;
}

namespace {

// Each layer with its row count and extent, read on conn; a layer list that
// cannot be read leaves the list empty, a count or extent that cannot be
// read is null.
nlohmann::json layer_summaries(storage::Connection& conn) {
  nlohmann::json out = nlohmann::json::array();
  auto layers = storage::read_layers(conn);
  if (!layers) return out;
  for (const Layer& layer : *layers) {
    const auto count = storage::row_count(conn, storage::data_table_for(layer.kind), layer.id);
    const auto bbox = storage::layer_bbox(conn, storage::index_table_for(layer.kind), layer.id);
    nlohmann::json o = nlohmann::json::object();
    // Two levels: the outer one says whether the query worked, the inner one whether the layer has
    // an extent. Either one missing gives null.
    if (bbox && *bbox) {
      const Bbox& b = **bbox;
      o["bbox"] = {{"maxLat", finite_or_null(b.max_lat)},
                   {"maxLon", finite_or_null(b.max_lon)},
                   {"minLat", finite_or_null(b.min_lat)},
                   {"minLon", finite_or_null(b.min_lon)}};
    } else {
      o["bbox"] = nullptr;
    }
    o["createdAtMs"] = layer.created_at_ms;
    o["featureCount"] = count ? nlohmann::json(*count) : nlohmann::json(nullptr);
    o["id"] = layer.id.value;
    o["kind"] = std::string(layer_kind_text(layer.kind));
    o["name"] = layer.name;
    o["styleJson"] = layer.style_json ? nlohmann::json(*layer.style_json) : nlohmann::json(nullptr);
    o["updatedAtMs"] = layer.updated_at_ms;
    o["visible"] = layer.visible;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

nlohmann::json layers_summary_json(AppState& state) {
  nlohmann::json out = nlohmann::json::object();
  // Both keys are filled in first, so each early return below still yields a complete object.
  out["activeProject"] = nullptr;
  out["layers"] = nlohmann::json::array();
  // The folder and the layers come from one guard section, so both are of
  // the same project. Counting a large layer's rows takes a while: they are
  // read on a snapshot taken there, so the summary is the project as it was
  // then and the guard is free while it is counted.
  std::optional<storage::Snapshot> snapshot;
  {
    auto guard = state.lock();
    if (!guard || !guard->get()) return out;
    out["activeProject"] = lossy_utf8(guard->get()->dir().string());
    storage::SqliteStore& store = guard->get()->store();
    auto taken = storage::Snapshot::take(store);
    if (taken) {
      // Moved out of the block so that the snapshot outlives the guard.
      snapshot.emplace(std::move(*taken));
    } else {
      log_warn(kTarget, "support report: layers read under the lock, no snapshot: {}",
               taken.error().message());
      auto conn = store.lock();
      if (conn) out["layers"] = layer_summaries(conn->conn());
      return out;
    }
  }
  out["layers"] = layer_summaries(snapshot->conn());
  return out;
}

AppResult<SupportReportResult> build_report(AppState& state, const ActivityLog& activity,
                                            SupportReportInput input) {
  // 1.-2. The output file (refused here when its path cannot be written),
  // then the archive writer on it. The archive is written into a private
  // temporary file that is renamed into place when complete.
  auto created = OutputFile::create(input.output_path);
  if (!created) return Err(AppError(std::move(created).error()));
  // Declared before zip, so on an early return the archive is discarded before the output file
  // goes away.
  OutputFile out = std::move(*created);
  const auto now = std::chrono::system_clock::now();
  const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&now_t, &utc);
  auto za = open_zip_on(out.fd());
  if (!za) return Err(AppError(IoError::other(za.error())));
  ZipWriter zip(*za, utc);

  // 3.-4. Manifest.
  const int64_t generated_at_ms = unix_ms(now);
  QV_TRY(write_json_entry(zip, "manifest.json", manifest_json(input, generated_at_ms)));

  // 5. The request text.
  std::string request = trim_unicode(input.request_text.value_or(""));
  if (request.empty()) request = std::string(kNoMessage);
  if (!zip.add_bytes("request.txt", request)) {
    return Err(AppError::internal(fmt::format("zip request: {}", zip.last_error())));
  }

  // 6.-8. Machine, activity, layers.
  QV_TRY(write_json_entry(zip, "system.json", system_info_json(std::chrono::milliseconds(200))));
  QV_TRY(write_json_entry(zip, "activity.json", activity_json(activity.snapshot())));
  QV_TRY(write_json_entry(zip, "layers.json", layers_summary_json(state)));

  // The copies that go into the archive (log files, the database) are made
  // in one private working folder, made when first needed, that lives
  // until the archive is written.
  std::optional<PrivateDir> work;
  const auto work_dir = [&]() -> AppResult<fs::path> {
    // A report without log files and database makes no folder. On later calls the existing one is
    // returned, so the numbered log copies and the database copy share it.
    if (!work) {
      QV_ASSIGN_OR_RETURN(PrivateDir dir, PrivateDir::create(input.cache_dir));
      work.emplace(std::move(dir));
    }
    return work->path();
  };

  // 9. Log files.
  if (input.log_dir) {
    QV_ASSIGN_OR_RETURN(const fs::path copies, work_dir());
    AppStatus status;
    add_log_files(zip, *input.log_dir, copies, status);
    if (!status) return Err(std::move(status).error());
  }

  // 10. Screenshot.
  if (input.screenshot_png_base64) {
    std::string_view text = *input.screenshot_png_base64;
    // Accepts a data URL as well as bare base64: "data:image/png;base64,AAAA" is cut to "AAAA".
    // The base64 alphabet has no comma, so bare text passes whole.
    if (const size_t comma = text.rfind(','); comma != std::string_view::npos) {
      text = text.substr(comma + 1);
    }
    auto png = base64::decode(text);
    // A screenshot that cannot be decoded is logged and left out; the rest of the report is still
    // worth sending.
    if (!png) {
      log_warn(kTarget, "support report: screenshot base64 decode failed: {}", png.error());
    } else if (!zip.add_bytes("screenshot.png", *png)) {
      return Err(AppError::internal(fmt::format("zip screenshot: {}", zip.last_error())));
    }
  }

  // 11. The database: one consistent copy, read from a snapshot taken
  // under the project guard and copied after it is released (a large
  // project takes seconds).
  if (input.include_database) {
    // Three outcomes: empty when no project is open or the lock fails, which skips the database
    // silently; an error, which is logged below; or a snapshot to copy. The guard ends with the if
    // statement, before the copying starts.
    std::optional<CoreResult<storage::Snapshot>> snapshot;
    if (auto guard = state.lock(); guard && guard->get()) {
      snapshot = storage::Snapshot::take(guard->get()->store());
    }
    if (snapshot) {
      QV_ASSIGN_OR_RETURN(const fs::path dir, work_dir());
      const fs::path copy = dir / "project.db";
      CoreStatus copied = *snapshot ? storage::backup_database((*snapshot)->conn(), copy)
                                    : CoreStatus(Err(snapshot->error()));
      if (!copied) {
        log_warn(kTarget, "support report: cannot read {}: {}", "project.db",
                 copied.error().message());
      } else {
        // SQLite creates it readable by all; inside the private folder it
        // is private too.
        (void)::chmod(copy.c_str(), 0600);
        if (auto file = probe_regular_file(copy);
            file && !zip.add_file("database/project.db", *file)) {
          return Err(
              AppError::internal(fmt::format("zip db {}: {}", "project.db", zip.last_error())));
        }
      }
    }
  }

  // 12. Finish: compress into the temporary file, make it durable, rename
  // it into place.
  if (!zip.finish()) {
    return Err(AppError::internal(fmt::format("finalize zip: {}", zip.last_error())));
  }
  work.reset();
  if (auto st = out.sync_and_close(); !st) return Err(AppError(std::move(st).error()));
  if (auto st = out.put_in_place(); !st) return Err(AppError(std::move(st).error()));

  // 13.-14.
  std::error_code ec;
  const uintmax_t size = fs::file_size(out.destination(), ec);
  // A size that cannot be read is reported as 0; the archive is already in place by then, so this
  // is no failure.
  SupportReportResult result{input.output_path, ec ? 0 : static_cast<uint64_t>(size)};
  log_info(kTarget, "support report written: {} ({} bytes)", result.path, result.bytes);
  return result;
}

// ---------------------------------------------------------------------------
// Collector replies

std::optional<std::string> parse_temp_id(std::string_view reply) {
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  const nlohmann::json v = nlohmann::json::parse(reply, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  if (v.is_object()) {
    // A string "id" wins. Otherwise the first string value by key order is taken:
    // {"b":"2","a":"1"} gives "1". A numeric id is passed over.
    if (auto it = v.find("id"); it != v.end() && it->is_string()) return it->get<std::string>();
    for (const auto& [key, value] : v.items()) {  // ascending key order
      if (value.is_string()) return value.get<std::string>();
    }
    return std::nullopt;
  }
  // For an array only the first element counts, and only its "id"; there is no fallback to other
  // keys as there is for an object.
  if (v.is_array() && !v.empty() && v[0].is_object()) {
    if (auto it = v[0].find("id"); it != v[0].end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_issue_key(std::string_view reply) {
  const nlohmann::json v = nlohmann::json::parse(reply, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  if (auto it = v.find("issueKey"); it != v.end() && it->is_string()) {
    return it->get<std::string>();
  }
  return std::nullopt;
}

CollectorSettings CollectorSettings::from_build() {
  CollectorSettings s;
  // Address and id come from build definitions; the remaining settings keep the initial values of
  // the structure.
  s.base_url = QV_COLLECTOR_BASE_URL;
  s.collector_id = QV_COLLECTOR_ID;
  return s;
}

// ---------------------------------------------------------------------------
// The ticket

AppResult<std::optional<std::string>> submit_support_ticket(AppState& state,
                                                            const ActivityLog& activity,
                                                            const AppHandle& app,
                                                            const CollectorSettings& collector,
                                                            SupportTicket args) {
  // Known before anything is gathered: a build without a collector cannot
  // send the archive it would build.
  if (collector.base_url.empty()) {
    return Err(
        AppError::internal("http client: no issue collector address is configured in this build"));
  }
  const int64_t ms = unix_ms(std::chrono::system_clock::now());
  const std::string file_name = fmt::format("quorvane-support-{}.zip", ms);
  // Lives until the function returns, so the archive is deleted on success and on each error path
  // alike.
  QV_ASSIGN_OR_RETURN(PrivateDir dir, PrivateDir::create(app.paths().cache_dir));
  const fs::path zip_path = dir.path() / file_name;
  // Made 0600 first (whatever the mask): the archive keeps the mode of the
  // file it replaces.
  if (UniqueFd made(::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      !made.valid() || ::fchmod(made.get(), 0600) != 0) {
    return Err(io_errno(errno));
  }

  SupportReportInput input;
  input.output_path = zip_path.string();
  input.app_name = app.config().product_name;
  input.app_version = app.config().version;
  input.screenshot_png_base64 = args.screenshot;
  input.request_text = args.request_text;
  input.contact_name = args.contact_name;
  input.contact_email = args.contact_email;
  // An empty path leaves log_dir unset, and build_report then skips the log files.
  if (!app.paths().log_dir.empty()) input.log_dir = app.paths().log_dir;
  input.include_database = args.include_database;
  // build_report makes a second working folder beneath this one. Its sweep meets dir there as
  // well, which is why dir has to stay held.
  input.cache_dir = app.paths().cache_dir;
  QV_TRY(build_report(state, activity, std::move(input)));

  std::string zip_bytes;
  {
    const int fd = ::open(zip_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err(io_errno(errno));
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Err(io_errno(err));
      }
      if (n == 0) break;
      zip_bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }

  const std::string summary = [&] {
    std::string s = trim_unicode(args.subject.value_or(""));
    return s.empty() ? std::string("Quorvane support request") : s;
  }();
  std::string message = trim_unicode(args.request_text.value_or(""));
  if (message.empty()) message = std::string(kNoMessage);
  const std::string description =
      fmt::format("{}\n\n---\n{} {} ({})", message, app.config().product_name, app.config().version,
                  trim_unicode(channel::build_channel()));
  const std::string full_name = trim_unicode(args.contact_name.value_or(""));
  const std::string email = trim_unicode(args.contact_email.value_or(""));

  // The limit of 1 MiB applies to the collector's replies, not to the archive sent. The time-out
  // covers each of the two requests separately.
  const http::Client client(http::ClientOptions{collector.timeout, 1u << 20});

  http::Request upload;
  upload.method = "POST";
  // The archive travels as the plain request body, with its name and size in the query. The size
  // is taken here, before zip_bytes is moved into the body below; the other way round it would no
  // longer be the archive's size.
  upload.url = fmt::format(
      "{}/rest/collectors/1.0/tempattachment/{}?{}", collector.base_url, collector.collector_id,
      http::form_encode({{"filename", file_name}, {"size", std::to_string(zip_bytes.size())}}));
  upload.headers = {{"Content-Type", "application/zip"}, {"X-Atlassian-Token", "no-check"}};
  upload.body = std::move(zip_bytes);
  auto uploaded = client.send(upload);
  if (!uploaded) {
    return Err(AppError::internal(fmt::format("jira attachment upload: {}", uploaded.error())));
  }
  // send reports any HTTP status as a success, so the status is judged here. Redirects are not
  // followed and therefore count as failures too.
  if (uploaded->status < 200 || uploaded->status > 299) {
    return Err(AppError::internal(
        fmt::format("jira attachment upload: HTTP status {}", uploaded->status)));
  }
  const auto temp_id = parse_temp_id(uploaded->body);
  // Without this id the ticket could not refer to the uploaded archive, so no ticket is sent at
  // all.
  if (!temp_id) {
    return Err(AppError::internal(
        fmt::format("jira attachment upload: no temp id in response: {}", uploaded->body)));
  }

  http::Request ticket;
  ticket.method = "POST";
  ticket.url = fmt::format("{}/rest/collectors/1.0/template/custom/{}", collector.base_url,
                           collector.collector_id);
  ticket.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                    {"X-Atlassian-Token", "no-check"}};
  // The id from the first reply is what ties the uploaded archive to this ticket, so the two
  // requests cannot be swapped or run side by side.
  ticket.body = http::form_encode({{"customfield_12517", collector.product_field},
                                   {"summary", summary},
                                   {"description", description},
                                   {"fullname", full_name},
                                   {"email", email},
                                   {"filetoconvert", *temp_id}});
  auto submitted = client.send(ticket);
  if (!submitted) {
    return Err(AppError::internal(fmt::format("jira submit: {}", submitted.error())));
  }
  if (submitted->status < 200 || submitted->status > 299) {
    return Err(AppError::internal(fmt::format("jira submit: HTTP status {}", submitted->status)));
  }
  // A reply without an issue key is still a submitted ticket: the caller gets a success with an
  // absent key.
  auto key = parse_issue_key(submitted->body);
  log_info(kTarget, "support ticket submitted (issue={})",
           key ? fmt::format("Some(\"{}\")", *key) : std::string("None"));
  return key;
}

}  // namespace qv::app

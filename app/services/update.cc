// Release feed reading, version comparison, release notes and the checked
// download.
#include "app/services/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/host/shell_config.h"
#include "app/services/http_client.h"
#include "app/services/minisign.h"
#include "app/spine/json.h"
#include "app/spine/logging.h"
#include "app/userfiles/prefs.h"
#include "formats/utf8.h"

#ifndef QV_RELEASE_HOST
#define QV_RELEASE_HOST ""
#endif
#ifndef QV_UPDATER_PUBKEY
#define QV_UPDATER_PUBKEY ""
#endif

namespace qv::app {

namespace fs = std::filesystem;

namespace update {

namespace {

constexpr std::string_view kTarget = "qv_app::commands::update";
constexpr int kMaxRedirects = 10;

// Builds the text from the parsed numbers rather than the input, so "v1.02.3" is logged as
// "1.2.3".
std::string version_text(const Version& v) {
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

AppError internal(std::string text) {
  return AppError::internal(std::move(text));
}

// GET without redirects; a status of 400 or more fails.
AppResult<http::Response> fetch(const Settings& s, const std::string& url) {
  const http::Client client(http::ClientOptions{std::chrono::milliseconds(0), s.max_text_bytes});
  auto response = client.get(url);
  if (!response) return Err(internal(fmt::format("fetch {}: {}", url, response.error())));
  // A 3xx answer passes this test on purpose; fetch_text turns it away afterwards with its status
  // in the message.
  if (response->status >= 400) {
    return Err(internal(fmt::format("fetch {}: HTTP status {}", url, response->status)));
  }
  return std::move(*response);
}

// The body of a successful answer only: a redirect's or other non-2xx
// body is not the file asked for, and its status says more than a parse
// error of it would.
AppResult<std::string> fetch_text(const Settings& s, const std::string& url) {
  QV_ASSIGN_OR_RETURN(auto response, fetch(s, url));
  if (response.status < 200 || response.status > 299) {
    return Err(internal(fmt::format("fetch {}: HTTP status {}", url, response.status)));
  }
  return std::move(response.body);
}

Result<std::string, std::string> read_string(const nlohmann::json& v) {
  return userfile::read_string(v);
}

// Accepts an object or an array. The array form takes the URL from its first element and leaves
// the signature unset.
Result<PlatformEntry, std::string> read_platform_entry(const nlohmann::json& v) {
  PlatformEntry e;
  if (v.is_array()) {
    if (v.empty()) return Err(std::string("invalid length 0, expected struct PlatformEntry"));
    QV_ASSIGN_OR_RETURN(e.url, read_string(v[0]));
    return e;
  }
  if (!v.is_object()) return Err(userfile::require_object(v).error());
  QV_ASSIGN_OR_RETURN(const nlohmann::json* url, userfile::require_member(v, "url"));
  QV_ASSIGN_OR_RETURN(e.url, read_string(*url));
  // A signature that is missing or not a string reads as none instead of failing, so one such
  // entry does not stop check, which needs just the URL. download is where a signature becomes
  // mandatory.
  if (auto it = v.find("signature"); it != v.end() && it->is_string()) {
    e.signature = it->get<std::string>();
  }
  return e;
}

// The file name of a download: the URL path's last segment.
std::optional<std::string> file_name_of(const http::UrlOrigin& origin) {
  const size_t slash = origin.path.rfind('/');
  const std::string name =
      slash == std::string::npos ? std::string() : origin.path.substr(slash + 1);
  // "." and ".." would name the folder itself or its parent once joined to the downloads path. A
  // URL path ending in "/" gives an empty name and is refused as well.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// Closes the descriptor and removes the part file unless released.
class PartFile {
 public:
  PartFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Copies are forbidden because two owners would close the same descriptor and unlink the same
  // path twice.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // This is what cleans up on each early return of download after the part file is opened.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Flushes, closes and renames over target; Io on failure.
  AppStatus commit(const fs::path& target) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
      fd_ = -1;
      return Err(AppError(IoError::from_errno(errno)));
    }
    fd_ = -1;
    // The rename comes after the flush and the close, so an earlier file at target is replaced by
    // complete contents in one step. Part file and target share a folder, hence a file system,
    // which rename requires.
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return Err(AppError(IoError::from_errno(errno)));
    }
    // Set after the rename has succeeded; a failed rename leaves it false and the destructor
    // removes the part file.
    kept_ = true;
    return {};
  }

 private:
  fs::path path_;
  int fd_;
  bool kept_ = false;
};

}  // namespace

// Both accepted shapes end in two pointers into v, so the checks that follow are shared and v has
// to outlive them. A single malformed platform entry fails the whole manifest, even if it belongs
// to another platform.
Result<Manifest, std::string> read_manifest(std::string_view text) {
  QV_ASSIGN_OR_RETURN(const nlohmann::json v, userfile::parse_strict(text));
  const nlohmann::json* version = nullptr;
  const nlohmann::json* platforms = nullptr;
  if (v.is_array()) {
    // Elements after the second are ignored; an array of one gives "invalid length 1".
    if (v.size() < 2) {
      return Err(
          fmt::format("invalid length {}, expected struct Manifest with 2 elements", v.size()));
    }
    version = &v[0];
    platforms = &v[1];
  } else {
    QV_TRY(userfile::require_object(v));
    QV_ASSIGN_OR_RETURN(version, userfile::require_member(v, "version"));
    QV_ASSIGN_OR_RETURN(platforms, userfile::require_member(v, "platforms"));
  }
  Manifest m;
  QV_ASSIGN_OR_RETURN(m.version, read_string(*version));
  QV_TRY(userfile::require_object(*platforms));
  for (const auto& [key, value] : platforms->items()) {
    QV_ASSIGN_OR_RETURN(PlatformEntry entry, read_platform_entry(value));
    m.platforms.emplace_back(key, std::move(entry));
  }
  return m;
}

// Cuts one part off the front of text on each pass. "v1.12.3" gives {1, 12, 3}; "1.2" fails on the
// second pass, where no dot is left; "1.2.3-rc1" fails because its third part is "3-rc1".
std::optional<Version> parse_version(std::string_view text) {
  text = formats::trim_ascii_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    // Checked by hand because from_chars stops quietly at the first non-digit. It also rejects
    // "++1", since one plus sign at most was removed above.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    // With digits alone left, the error still possible is a number beyond 64 bits, such as
    // 18446744073709551616; it makes the version unreadable instead of wrapping.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

// A "## " heading switches copying on or off, and the lines below it follow until the next such
// heading. With 1.2.0 running, "## 1.3.0" and its body are copied and "## 1.2.0" ends that.
// Sections are judged one by one, so their order does not matter. A "### " line is ordinary text
// here, as its third character is not a space.
std::string notes_since(std::string_view notes, const Version& running) {
  std::string out;
  bool included = false;
  while (!notes.empty()) {
    const size_t nl = notes.find('\n');
    std::string_view line = notes.substr(0, nl);
    notes = nl == std::string_view::npos ? std::string_view() : notes.substr(nl + 1);
    // Drops the carriage return of CRLF files, so the output has plain newlines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 2 && line.starts_with("## ")) {
      // A heading without a readable version, such as "## Unreleased", leaves out its whole
      // section.
      const auto v = parse_version(line.substr(3));
      included = v && *v > running;
      if (!included) continue;
    }
    if (included) {
      out.append(line);
      out.push_back('\n');
    }
  }
  return std::string(formats::trim_ascii_white_space(out));
}

Settings Settings::from_build() {
  Settings s;
  const std::string host = QV_RELEASE_HOST;
  // The build supplies a bare host without a scheme or a trailing slash; check and download append
  // "/latest.json" to the result directly.
  if (!host.empty()) s.base_url = "https://" + host;
  s.public_key = QV_UPDATER_PUBKEY;
  return s;
}

void UpdateInfo::append_json(std::string& out) const {
  JsonObject o(out);
  o.field("version", version).field("url", url).field("notes", notes);
  o.close();
}

// Versions are compared as numbers, not text, so 1.10.0 counts as newer than 1.9.0. The running
// version and the host are checked before any request goes out.
AppResult<std::optional<UpdateInfo>> check(const Settings& s, std::string_view running_version) {
  const auto running = parse_version(running_version);
  if (!running) return Err(internal(fmt::format("unparseable app version: {}", running_version)));
  const std::string current = version_text(*running);
  if (s.base_url.empty()) return Err(internal("http client: no release host in this build"));

  QV_ASSIGN_OR_RETURN(std::string text, fetch_text(s, s.base_url + "/latest.json"));
  auto manifest = read_manifest(text);
  if (!manifest) return Err(internal("update check: bad manifest: " + manifest.error()));
  const auto latest = parse_version(manifest->version);
  if (!latest) {
    return Err(internal("update check: bad version in manifest: " + manifest->version));
  }
  // Covers an equal version and also a feed older than the running build, so a downgrade is not
  // offered.
  if (!(*latest > *running)) {
    log_info(kTarget, "up to date (current {}, latest {})", current, manifest->version);
    return std::optional<UpdateInfo>();
  }
  // Points into manifest, which must stay alive until the result is built at the end.
  const PlatformEntry* entry = nullptr;
  for (const auto& [key, value] : manifest->platforms) {
    if (key == s.platform_key) entry = &value;
  }
  // A release without an installer for this platform is a normal state, so it is logged and
  // reported as no update.
  if (!entry) {
    log_warn(kTarget, "latest.json has no entry for {}", s.platform_key);
    return std::optional<UpdateInfo>();
  }
  std::string notes;
  // Notes are optional: if they cannot be fetched, the update is still reported with empty notes.
  if (auto md = fetch_text(s, s.base_url + "/RELEASE_NOTES.md")) {
    notes = notes_since(*md, *running);
  } else {
    log_warn(kTarget, "release notes fetch failed: {}", md.error().message());
  }
  log_info(kTarget, "update available: {} -> {}", current, manifest->version);
  return std::optional<UpdateInfo>(UpdateInfo{manifest->version, entry->url, std::move(notes)});
}

// Settles host, file name, folder, key and signature before touching the disk, then hashes the
// body while streaming it to the part file, and renames the file once the hash has been verified.
AppResult<fs::path> download(const Settings& s, std::string_view url_text,
                             const fs::path& downloads) {
  const std::string url(url_text);
  const auto release = http::parse_url_origin(s.base_url);
  const auto origin = http::parse_url_origin(url);
  if (!release || !origin || !(*origin == *release)) {
    return Err(internal(fmt::format("refusing to download from a foreign host: {}", url)));
  }
  const auto name = file_name_of(*origin);
  if (!name) return Err(internal(fmt::format("no file name in url: {}", url)));
  if (downloads.empty()) {
    return Err(
        internal("Downloads folder unavailable: no Downloads folder among the XDG user folders"));
  }
  const fs::path target = downloads / *name;

  // The installer's signature comes from the feed itself.
  auto key = minisign::parse_public_key(s.public_key);
  if (!key) return Err(internal("update download: updater public key: " + key.error()));
  // The caller passes just a URL, so the feed is read again here to find the signature that
  // belongs to it.
  QV_ASSIGN_OR_RETURN(std::string feed, fetch_text(s, s.base_url + "/latest.json"));
  auto manifest = read_manifest(feed);
  if (!manifest) return Err(internal("update download: bad manifest: " + manifest.error()));
  std::optional<std::string> signature_text;
  for (const auto& [platform, entry] : manifest->platforms) {
    // The URL has to equal the feed's text exactly. If several signed entries share it, the last
    // one wins.
    if (entry.url == url && entry.signature) signature_text = entry.signature;
  }
  if (!signature_text) {
    return Err(internal(fmt::format("update download: no signature for {} in latest.json", url)));
  }
  auto signature = minisign::parse_signature(*signature_text);
  if (!signature) return Err(internal("update download: " + signature.error()));

  log_info(kTarget, "downloading {} -> {}", url, target.string());
  const fs::path part_path = target.string() + ".part";
  // O_TRUNC discards what an interrupted run left behind. O_NOFOLLOW makes the open fail if the
  // part name is a symbolic link, instead of writing to wherever it points.
  const int fd =
      ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Err(AppError(IoError::from_errno(errno)));
  PartFile part(part_path, fd);

  const http::Client client(http::ClientOptions{std::chrono::milliseconds(0), 0});
  minisign::Prehash hash;
  // Carries a disk error out of the callback, which can itself only return false to stop the
  // transfer.
  int write_errno = 0;
  http::Request request;
  request.on_body = [&](long status, std::string_view chunk) {
    if (status < 200 || status > 299) return true;  // redirect or error bodies are not kept
    // Must come before the write loop, which shrinks chunk to nothing.
    hash.update(chunk);
    while (!chunk.empty()) {
      const ssize_t n = ::write(part.fd(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      // write may take fewer bytes than asked; the loop goes on with the rest.
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  std::string current = url;
  // Redirects are followed by hand so that each new address is compared with the release host
  // before a request is sent to it.
  for (int hop = 0;; ++hop) {
    request.url = current;
    auto response = client.send(request);
    // Tested before the response, so a full disk is reported as an Io error and not as a failed
    // download.
    if (write_errno) return Err(AppError(IoError::from_errno(write_errno)));
    if (!response) return Err(internal(fmt::format("download failed: {}", response.error())));
    // A 3xx answer without a target address falls through to the status check below and fails
    // there.
    if (response->status >= 300 && response->status <= 399 && !response->redirect_url.empty()) {
      const auto next = http::parse_url_origin(response->redirect_url);
      if (!next || !(*next == *release)) {
        return Err(internal(
            fmt::format("refusing to download from a foreign host: {}", response->redirect_url)));
      }
      // hop starts at 0, so a redirect in answer to the request at hop 9 gives 9 + 1 >= 10 and
      // fails; ten requests are the most that are sent.
      if (hop + 1 >= kMaxRedirects) {
        return Err(internal(fmt::format("fetch {}: too many redirects", url)));
      }
      current = response->redirect_url;
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      return Err(internal(fmt::format("fetch {}: HTTP status {}", current, response->status)));
    }
    break;
  }
  // Bodies of redirects were skipped by the callback, so the digest covers the bytes written to
  // the part file and nothing else.
  const std::string digest = hash.finish();
  if (auto ok = minisign::verify_prehashed(*key, *signature, digest); !ok) {
    return Err(internal(fmt::format("update download: bad signature for {}: {}", url, ok.error())));
  }
  // Has to stay after the verification: until this point an earlier file of the same name is
  // untouched.
  QV_TRY(part.commit(target));
  log_info(kTarget, "downloaded {}", target.string());
  return target;
}

}  // namespace update

}  // namespace qv::app

// Update check and download: the release host publishes "latest.json" (the
// newest version and, per platform, the installer's URL and its minisign
// signature) and "RELEASE_NOTES.md". update_check tells the page whether a
// newer version exists and what changed; update_download saves the
// installer into the Downloads folder once its signature checks out
// against the updater public key.
//
// Downloads stay on the release host: the URL, every redirect and the final
// address must have its scheme, host and port, and no user information.
// The file is written to "<name>.part", checked, and renamed into place; a
// failed download removes the part file and keeps any earlier file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/spine/error.h"

namespace qv::app {

namespace update {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Trims white space, drops leading lower-case "v"s, and reads three
// "."-separated unsigned decimal parts (an optional "+" before each); parts
// after the third are ignored.
std::optional<Version> parse_version(std::string_view text);

// The sections of RELEASE_NOTES.md whose "## <version>" heading names a
// version newer than `running`, headings included, trimmed.
std::string notes_since(std::string_view notes, const Version& running);

struct PlatformEntry {
  std::string url;
  std::optional<std::string> signature;
};

// "latest.json": the newest version and, per platform, its installer.
struct Manifest {
  std::string version;
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
};
// The feed's text as a Manifest: an object with "version" and "platforms"
// (other members ignored, none repeated) or the array of those two values;
// the error is the JSON reader's message.
Result<Manifest, std::string> read_manifest(std::string_view text);

// The platform key of this build's installers.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";

struct Settings {
  // Absolute http(s) URL of the release host without path or trailing "/";
  // empty: this build has no release host.
  std::string base_url;
  // The minisign public key (the ".pub" file's text, or it in base64).
  std::string public_key;
  std::string platform_key = std::string(kPlatformKey);
  // Largest latest.json and RELEASE_NOTES.md read.
  uint64_t max_text_bytes = 4u << 20;

  // QV_RELEASE_HOST (https) and QV_UPDATER_PUBKEY of this build.
  static Settings from_build();
};

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string notes;
  void append_json(std::string& out) const;
};

// The check: null when up to date or the feed has nothing for this
// platform; Internal errors as listed in update.cc.
AppResult<std::optional<UpdateInfo>> check(const Settings& settings,
                                           std::string_view running_version);

// Downloads `url` into `downloads` and returns the saved file's path.
AppResult<std::filesystem::path> download(const Settings& settings, std::string_view url,
                                          const std::filesystem::path& downloads);

}  // namespace update

}  // namespace qv::app

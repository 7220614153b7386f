// app/host: the shell's plumbing below the GTK glue: the compiled-in
// configuration, the embedded assets and the qv: scheme.
//
// The shell configuration compiled into the program: identity, the one
// window, packaging and updater settings, and the package information. It is
// built once at start-up, together with the page's access list and asset
// provider, and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/host/assets.h"
#include "app/userfiles/acl.h"

namespace qv::app {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with no pre-release or build part; absent otherwise.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string page;  // asset path relative to the origin
  std::string title;
  double width = 0, height = 0;          // inner size, px
  double min_width = 0, min_height = 0;  // px; no maximum
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool file_drop = true;  // files dropped on the window go to the page, not a navigation
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // HTTPS URLs of the release feed
  std::string pubkey;                  // base64 of a minisign public-key file
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-DNS; names the data and log folders
  std::string dev_url;     // development server; unused by this build
  std::vector<WindowConfig> windows;
  std::vector<std::string> bundle_icons;
  std::string licence_file;
  std::string minimum_system_version;
  UpdaterSettings updater;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string module_name;
};

// What the shell receives at start: all of it read-only for the process.
struct StartupContext {
  ShellConfig config;
  PackageInfo package;
  std::span<const uint8_t> default_window_icon;  // 32 x 32 RGBA, 4,096 bytes
  AccessList access_list;
  AssetProvider assets;
};

// Builds the start-up context around the given assets. Fails only when one
// of the fixed texts it parses (development address, version) is invalid.
Result<StartupContext, std::string> build_startup_context(std::span<const EmbeddedAsset> assets,
                                                          std::span<const uint8_t> window_icon);

// The default window icon compiled into the program (32 x 32 RGBA).
std::span<const uint8_t> default_window_icon_rgba();

}  // namespace qv::app

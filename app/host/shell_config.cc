// The compiled-in shell configuration. Deployment values (identifier,
// release host, updater key) are build settings passed in by CMake.
#include "app/host/shell_config.h"

#include "core/numfmt.h"

#ifndef QV_APP_IDENTIFIER
#error "QV_APP_IDENTIFIER must be set by the build"
#endif
#ifndef QV_UPDATER_ENDPOINT
#error "QV_UPDATER_ENDPOINT must be set by the build"
#endif
#ifndef QV_UPDATER_PUBKEY
#error "QV_UPDATER_PUBKEY must be set by the build"
#endif

namespace qv::app {

// Assembles the fixed start-up data of the shell: version, one window, packaging and updater
// values, access list and asset provider. build_startup_context first checks its version and
// address texts, parsing the version with parse_semver, and returns an error before building
// anything if either is malformed. The finished parts are then moved into a single StartupContext.
std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(pos, end - pos);
    // Digits only, without a leading zero (as semantic versions require).
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    auto n = parse_u64(digits);
    if (!n) return std::nullopt;
    *parts[i] = *n;
    pos = end + 1;
  }
  return v;
}

Result<StartupContext, std::string> build_startup_context(std::span<const EmbeddedAsset> assets,
                                                          std::span<const uint8_t> window_icon) {
  constexpr std::string_view kVersion = "0.19.0";
  constexpr std::string_view kDevUrl = "http://localhost:1420";

  // One constant feeds both forms of the version, the text in the configuration and the numbers in
  // the package information, so the two can't differ.
  auto version = parse_semver(kVersion);
  if (!version) return Err(std::string("invalid version ") + std::string(kVersion));
  if (!kDevUrl.starts_with("http://") && !kDevUrl.starts_with("https://")) {
    return Err(std::string("invalid development address ") + std::string(kDevUrl));
  }

  ShellConfig config;
  config.product_name = "Quorvane";
  config.version = std::string(kVersion);
  config.identifier = QV_APP_IDENTIFIER;
  config.dev_url = std::string(kDevUrl);
  // Only identity and size are set here; the flags, such as resizable and file_drop, keep the
  // defaults of WindowConfig.
  WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Quorvane";
  main.width = 1280;
  main.height = 800;
  main.min_width = 960;
  main.min_height = 600;
  config.windows.push_back(std::move(main));
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.licence_file = "../../legal/EULA.txt";
  config.minimum_system_version = "14.0";
  config.updater.endpoints = {QV_UPDATER_ENDPOINT};
  config.updater.pubkey = QV_UPDATER_PUBKEY;

  PackageInfo package{"Quorvane", *version, "Quorvane", "Desktop analysis of drone methane surveys",
                      "qv-app"};

  // The values follow the member order of StartupContext, so reordering that struct means
  // reordering these. The icon and the asset table are kept as views: their memory must outlive
  // the context, and the table must be sorted by path for the provider's look-up.
  return StartupContext{std::move(config), std::move(package), window_icon, build_access_list(),
                        AssetProvider(assets)};
}

}  // namespace qv::app

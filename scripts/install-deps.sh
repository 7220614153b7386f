#!/usr/bin/env bash
# Installs what building and testing Quorvane needs on Debian 12.
# Idempotent: packages already present are left alone, so a warm machine
# spends no time here.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git clang-format ccache
  libexpected-dev libfmt-dev libspdlog-dev
  libsqlite3-dev libzstd-dev libbz2-dev libbrotli-dev
  nlohmann-json3-dev libyaml-cpp-dev libre2-dev libpugixml-dev libzip-dev
  libhowardhinnant-date-dev libfast-float-dev
  libasio-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libpng-dev
  libprotozero-dev libboost-dev libhpdf-dev libqpdf-dev qpdf
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 poppler-utils wrk
  fonts-open-sans libfreetype-dev libcairo2-dev libwebp-dev
  chromium locales clang
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A locale with a decimal comma, so that the tests of locale-free number
# texts have one to switch to (GTK switches to the user's locale).
if ! locale -a 2>/dev/null | grep -qx 'de_DE.utf8'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "generating locale de_DE.UTF-8"
  $SUDO localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi

# The page's npm packages (ui/), installed again only when the lockfile is
# newer than the installed tree. Node 20 or newer with npm is needed.
root="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v npm >/dev/null 2>&1; then
  echo "npm (Node 20 or newer) is needed to build the page in ui/" >&2
  exit 1
fi
stamp="$root/ui/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$root/ui/package-lock.json" -nt "$stamp" ]; then
  (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The official MCP client that checks the tool server (tests/mcp_sdk),
# installed the same way from its own lockfile.
stamp="$root/tests/mcp_sdk/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$root/tests/mcp_sdk/package-lock.json" -nt "$stamp" ]; then
  (cd "$root/tests/mcp_sdk" && npm ci --no-audit --no-fund --loglevel=error)
fi

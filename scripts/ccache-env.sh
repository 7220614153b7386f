# Sourced by the build scripts: compiles through ccache when it is installed,
# so that later runs on the same machine (and other clones of the repository
# on it) reuse earlier compiles. Sets CCACHE_LAUNCHER to the CMake options
# that turn it on (or off, without ccache).
#
# The cache lives in the user's cache folder (ccache 4's own default,
# $XDG_CACHE_HOME/ccache or ~/.cache/ccache). Paths inside the repository are
# made relative (base_dir) and the build folder is left out of the hash, so a
# second clone at another path hits the same entries. Whatever the user set
# in ccache's configuration is kept.

CCACHE_LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then
  # ccache_default <key>: true when <key> has ccache's built-in value.
  ccache_default() {
    ccache --show-config 2>/dev/null | grep -q "^(default) $1 ="
  }
  # ccache 3 (no --get-config) kept its cache in ~/.ccache.
  if [ -z "${CCACHE_DIR:-}" ] && ! ccache --get-config cache_dir >/dev/null 2>&1; then
    export CCACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/ccache"
  fi
  if [ -z "${CCACHE_BASEDIR:-}" ] && ccache_default base_dir; then
    export CCACHE_BASEDIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  fi
  if [ -z "${CCACHE_HASHDIR:-}" ] && ccache_default hash_dir; then
    export CCACHE_NOHASHDIR=1
  fi
  # The four builds of the test command take about 1 GB of the (compressed)
  # cache; room for ten of them keeps a few branches warm at once.
  if [ -z "${CCACHE_MAXSIZE:-}" ] && ccache_default max_size; then
    export CCACHE_MAXSIZE=10G
  fi
  CCACHE_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  # A build folder made while ccache was there must not keep asking for it.
  CCACHE_LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
fi

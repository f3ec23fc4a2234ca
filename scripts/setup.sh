# Shared set-up of scripts/demo and scripts/test: installs what is missing (on Debian, as root),
# then configures and builds. Sourced, not run.

KERF_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KERF_BUILD=${KERF_BUILD:-$KERF_ROOT/build}

kerf_say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# kerf_need PACKAGE...: installs the Debian packages that are not installed yet.
kerf_need() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null; then
    echo "kerf: missing packages ${missing[*]}, and no apt-get to install them" >&2
    return 1
  fi
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  kerf_say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # Wait for another installer holding dpkg's lock instead of failing at once.
  local wait=(-o DPkg::Lock::Timeout=900)
  $sudo apt-get "${wait[@]}" update -q >/dev/null || return 1
  $sudo apt-get "${wait[@]}" install -y -q --no-install-recommends "${missing[@]}" >/dev/null || return 1
}

# python3-numpy and python3-soundfile (libsndfile): the command-line tools' sample arithmetic and
# sound file I/O.
KERF_BUILD_PACKAGES=(cmake make g++ python3 python3-numpy python3-soundfile puredata-core puredata-dev
                     puredata-utils)
# The sanitizer build and the fuzz targets (scripts/test, scripts/fuzz): clang 14 with its
# sanitizer and libFuzzer runtimes.
KERF_SANITIZER_PACKAGES=(clang libclang-rt-14-dev)

# kerf_build [CMAKE OPTION...]: configures (Release by default) and builds into $KERF_BUILD.
kerf_build() {
  kerf_say "building into ${KERF_BUILD#"$KERF_ROOT"/}"
  cmake -S "$KERF_ROOT" -B "$KERF_BUILD" "$@" >/dev/null || return 1
  local out
  out=$(cmake --build "$KERF_BUILD" -j "$(nproc)" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
  grep -E "warning|error" <<<"$out" >&2 || true
}

# Shared set-up of scripts/qlix and scripts/test: installs the missing Debian
# packages and configures the build tree. Sourced, not run.
set -euo pipefail
QLIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QLIX_BUILD="${QLIX_BUILD_DIR:-$QLIX_ROOT/build}"

qlix_missing_packages() {
  local pkg missing=()
  while read -r pkg; do
    case "$pkg" in ''|'#'*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$QLIX_ROOT/scripts/packages.txt"
  printf '%s\n' "${missing[@]}"
}

qlix_install_packages() {
  local missing
  missing=$(qlix_missing_packages | tr '\n' ' ')
  [ -z "${missing// /}" ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: $missing" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >&2
  else
    echo "These Debian packages are missing: $missing" >&2
    echo "Install them with: sudo apt-get install $missing" >&2
    exit 1
  fi
}

# ON or OFF for a CMake truth value (empty when it is none).
qlix_bool() {
  case "${1^^}" in
    1|ON|YES|Y|TRUE) echo ON ;;
    0|OFF|NO|N|FALSE|'') echo OFF ;;
  esac
}

# Configures the tree when it has no build files yet; settings given as
# arguments (-DNAME=VALUE) also reach a tree that exists.
#
# Warnings are errors when QLIX_WERROR is ON (.ci/run sets it, so a new
# warning fails CI). Unset, a tree keeps what it was configured with (off for
# a new one), so scripts/qlix and scripts/test share one configuration and
# neither compiles again what the other built.
qlix_configure() {
  if [ -n "${QLIX_WERROR:-}" ]; then
    local want cached
    want=$(qlix_bool "$QLIX_WERROR")
    [ -n "$want" ] || { echo "QLIX_WERROR must be ON or OFF, not '$QLIX_WERROR'" >&2; exit 2; }
    cached=$(sed -n 's/^QLIX_WERROR:BOOL=//p' "$QLIX_BUILD/CMakeCache.txt" 2>/dev/null || true)
    if [ ! -f "$QLIX_BUILD/build.ninja" ] || [ "$(qlix_bool "$cached")" != "$want" ]; then
      set -- "-DQLIX_WERROR=$want" "$@"
    fi
  fi
  if [ -f "$QLIX_BUILD/build.ninja" ] && [ "$#" -gt 0 ]; then
    cmake "$QLIX_BUILD" "$@" >&2
  elif [ ! -f "$QLIX_BUILD/build.ninja" ]; then
    local launcher=()
    # A compiler cache, when the machine has one, makes rebuilds of fresh
    # checkouts cheap; nothing requires it.
    if command -v ccache >/dev/null; then
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$QLIX_ROOT" -B "$QLIX_BUILD" -G Ninja "${launcher[@]}" "$@" >&2
  fi
}

qlix_build() {
  cmake --build "$QLIX_BUILD" "$@" >&2
}

# The npm packages of the agent tests (tests/agent) and of the client
# programs that read what `mcp install` writes (tests/clients), each from its
# package-lock.json: installed when node_modules is missing or older than the
# lockfile. The client programs use `npm install` with the lockfile (which it
# keeps as it is): their lockfile lacks the platform builds for other systems
# that the registry does not carry, which `npm ci` refuses.
qlix_install_agent_test_packages() {
  local dir
  command -v npm >/dev/null || { echo "npm is missing: the agent and client tests cannot run" >&2; return 0; }
  for dir in "$QLIX_ROOT/tests/agent" "$QLIX_ROOT/tests/clients"; do
    [ -f "$dir/package-lock.json" ] || continue
    if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      if [ "$dir" = "$QLIX_ROOT/tests/clients" ]; then
        (cd "$dir" && npm install --no-audit --no-fund --no-save >&2)
      else
        (cd "$dir" && npm ci --no-audit --no-fund >&2)
      fi
    fi
  done
}

#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet, in a Wine prefix of
# its own. CMake and CTest use it as the cross-compiling emulator.
#
#   wine-run.sh --prefix=DIR PROGRAM.exe [ARGS...]   run a program
#   wine-run.sh --prefix=DIR --start                 create the prefix if needed and
#                                                    start the Wine server (before CTest)
#   wine-run.sh --prefix=DIR --stop                  stop the Wine server
#
# The Wine server and wineboot must be started before CTest runs tests, with
# their output sent to /dev/null: when Wine starts for the first time inside
# a test, its background programs inherit CTest's pipes and CTest waits for
# them forever. A run that finds no server starts one in the same way.
set -euo pipefail

prefix=
case "${1:-}" in
  --prefix=*) prefix=${1#--prefix=}; shift ;;
esac
[ -n "$prefix" ] || prefix=${WINEPREFIX:-}
if [ -z "$prefix" ]; then
  echo "wine-run.sh: no Wine prefix given (--prefix=DIR or WINEPREFIX)" >&2
  exit 2
fi

export WINEPREFIX=$prefix
export WINEDEBUG=-all
# Wine prefers its built-in system libraries to files of the same name
# wherever they lie; Windows loads such a file from the program's folder
# unless the library is one of its known ones. For the libraries that the
# program loads, or that the system loads on its behalf, Wine takes files
# first ("n,b") and so searches as Windows does, so that the tests see a
# library planted beside the program wherever Windows would load it.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d;bcrypt,bcryptprimitives,cryptbase,dbghelp=n,b"
export LC_ALL=C.UTF-8
export WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY

# Makes sure that the prefix exists and that a Wine server for it runs,
# started here with all output sent to /dev/null. `persist` is the server's
# persistence: empty for "until wineserver -k", else seconds.
ensure_server() {
  local persist=$1 rc=0
  mkdir -p "$WINEPREFIX"
  # One starter at a time (tests may run in parallel); the lock's descriptor
  # is not handed on to Wine.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  wineserver "-p$persist" </dev/null >/dev/null 2>&1 9>&- || rc=$?
  if [ ! -f "$WINEPREFIX/.datev_lodas_ready" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/.datev_lodas_ready"
  elif [ "$rc" -eq 0 ]; then
    # A fresh server: bring up the prefix's background programs now rather
    # than inside the program's run.
    wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
  flock -u 9
  exec 9>&-
}

case "${1:-}" in
  --start) ensure_server ""; exit 0 ;;
  --stop) wineserver -k >/dev/null 2>&1 || true; exit 0 ;;
  "") echo "wine-run.sh: no program given" >&2; exit 2 ;;
esac

# Started by CTest alone, the server outlives the tests by two minutes.
ensure_server 120
exec wine "$@"

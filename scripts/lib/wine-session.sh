#!/usr/bin/env bash
# Runs a command inside one Wine session: an X display (from xvfb-run), a Wine prefix in the
# build tree and one wine server kept alive for the whole command.
# Usage: wine-session.sh BUILD_DIR COMMAND...
set -euo pipefail
build=$(cd "$1" && pwd)
shift
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=;d3d12=n,b"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  # A crashing test ends with its exception instead of waiting in the debugger.
  wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
    >/dev/null 2>&1 || true
  wineserver -w
fi
wineserver -p
# The first program of a session starts Wine's own services, and its first window the desktop
# process; both inherit that program's standard handles and outlive it. Start them here with
# null handles, or readers of a test's output would wait for them forever.
wine cmd /c exit </dev/null >/dev/null 2>&1
wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$@"

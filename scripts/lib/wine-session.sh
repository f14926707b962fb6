#!/usr/bin/env bash
# Runs a command inside one Wine session: an X display (from xvfb-run), a Wine prefix in the
# build tree and one wine server kept alive for the whole command.
# Usage: wine-session.sh BUILD_DIR COMMAND...
set -euo pipefail
# Debian's Wine has no preloader to reserve Wine's fixed address ranges before the system places
# anything, so with address-space randomization a new Wine process now and then finds one of them
# taken (its mmap fails with EEXIST) and ends at once with exit code 1 and no message: under
# CreateProcess the parent sees error 1359. The session and all it starts run without address
# randomization (the flag is inherited), so every process gets the same layout.
if (( (0x$(cat /proc/self/personality) & 0x0040000) == 0 )); then
  exec setarch "$(uname -m)" -R "$0" "$@"
fi
build=$(cd "$1" && pwd)
shift
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=;d3d12=n,b"
# Wine's Direct3D 12 here refuses every descriptor table unless the Vulkan device lists
# VK_EXT_descriptor_indexing, which the CPU driver does not: the build's test-environment layer
# (tests/standins/vulkan_layer/) lists it and keeps it from the driver.
layer="$build/test-bin/vulkan-layer"
# The manifest is written when the build is configured, the library only when it is built: a
# manifest without its library would name a layer the loader cannot load.
if [[ -f "$layer/movra_descriptor_indexing.json" && -f "$layer/libmovra_descriptor_indexing_layer.so" ]]; then
  export VK_LAYER_PATH="$layer"
  export VK_INSTANCE_LAYERS=VK_LAYER_MOVRA_descriptor_indexing
else
  echo "wine-session: no Vulkan layer in $layer: descriptor tables stay refused" >&2
fi
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wineserver -p
# The first program of a session starts Wine's own services, and its first window the desktop
# process; both inherit that program's standard handles and outlive it. Start them here with
# null handles, or readers of a test's output would wait for them forever.
wine cmd /c exit </dev/null >/dev/null 2>&1
# No crash debugger: a program that faults ends at once with its exception code (a crash, not a
# time-out). Without a Debugger value Wine starts winedbg, which under the tests waits until the
# time limit; an empty one names no program, so none starts. Auto skips the message box. Set in
# every session, so prefixes made before this rule follow it too.
aedebug='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
wine reg add "$aedebug" /v Debugger /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
wine reg add "$aedebug" /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1
wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$@"

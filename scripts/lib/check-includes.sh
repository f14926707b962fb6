#!/usr/bin/env bash
# Fails when a file of src/ includes a folder above its own, by the levels of
# the source layout (bottom to top):
#   xenos/ platform/ d3d12/ jov/        each includes nothing of src/ but itself
#   common/                             the bottom folders
#   command_processor/ translator/ formats/
#                                       common/ and below, not each other
#   debug_protocol/                     common/ and below (the debug server's protocol)
#   presenter/ pipelines/ renderer/ uploads/ edram/ upscaling/ game/ diagnostics/
#                                       one another and everything below, never shell/
#   shell/                              everything
# and when a file of xenos/, common/, translator/, command_processor/, formats/ or debug_protocol/
# includes a Windows or Direct3D header (or d3d12/, whose helpers bring them). Includes are rooted at src/; the
# records of include/, shared with the other deliverables, may be included anywhere.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root/src"

d3d12_folders="presenter pipelines renderer uploads edram upscaling game diagnostics"
allowed() {
  case $1 in
    xenos | platform | d3d12 | jov) echo "$1" ;;
    common) echo "common xenos platform jov" ;;
    command_processor) echo "command_processor common xenos platform jov" ;;
    translator) echo "translator common xenos platform jov" ;;
    debug_protocol) echo "debug_protocol common xenos platform jov" ;;
    formats) echo "formats common xenos platform jov" ;;
    presenter | pipelines | renderer | uploads | edram | upscaling | game | diagnostics)
      echo "$d3d12_folders command_processor translator formats debug_protocol common xenos platform d3d12 jov" ;;
    shell) echo "shell $d3d12_folders command_processor translator formats debug_protocol common xenos platform d3d12 jov" ;;
    *) return 1 ;;
  esac
}
console_folders=" xenos common translator command_processor formats debug_protocol "
# Windows-only and Direct3D headers: the Win32 API, COM, the C runtime's Windows extras.
windows_header='^(windows|win[a-z0-9]*|ws2[a-z0-9]*|shellapi|shlobj|shlwapi|objbase|combaseapi|unknwn|ole2|oleauto|psapi|dbghelp|tlhelp32|synchapi|processthreadsapi|process|io|direct|d3d[a-z0-9_]*|dxgi[a-z0-9_]*|dxcapi|dxcore[a-z0-9_]*)\.h$|^(wrl|directx|dxguids)/'

status=0
fail() {
  echo "check-includes: $1" >&2
  status=1
}

while IFS= read -r file; do
  folder=${file%%/*}
  if [[ $file != */* ]]; then
    continue  # the build scripts at the top of src/
  fi
  if ! permitted=$(allowed "$folder"); then
    [[ $folder == shaders ]] && continue
    fail "src/$file: folder $folder/ has no level in the layout"
    continue
  fi
  while IFS=: read -r line text; do
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target=${BASH_REMATCH[1]}
      if [[ $target != */* ]]; then
        fail "src/$file:$line: \"$target\" is not rooted at src/"
        continue
      fi
      wanted=${target%%/*}
      [[ -d $root/include/$wanted ]] && continue
      if [[ " $permitted " != *" $wanted "* ]]; then
        fail "src/$file:$line: $folder/ includes $target ($folder/ may include only: $permitted)"
      fi
      if [[ $console_folders == *" $folder "* && $wanted == d3d12 ]]; then
        fail "src/$file:$line: $folder/ includes $target, a Direct3D helper"
      fi
    elif [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^\>]+)\> ]]; then
      header=${BASH_REMATCH[1]}
      header_lower=${header,,}
      if [[ $console_folders == *" $folder "* && $header_lower =~ $windows_header ]]; then
        fail "src/$file:$line: $folder/ includes <$header>, a Windows or Direct3D header"
      fi
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include' "$file" || true)
done < <(find . -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.in' \) | sed 's|^\./||' | sort)

if [[ $status -ne 0 ]]; then
  echo "check-includes: a folder includes only folders below it" >&2
  exit 1
fi
echo "check-includes: every include of src/ goes downward"

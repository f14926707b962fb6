# Configures and builds the Windows tree into $1 (sourced by run.sh and test.sh).
movra_build() {
  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=$1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-posix.cmake" >/dev/null
  cmake --build "$build" -j"$(nproc)"
}

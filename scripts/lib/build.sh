# Configures and builds the Windows tree into $1 (sourced by run.sh and test.sh).

# Compile jobs: MOVRA_JOBS when set, else one per core but no more than one per 1.5 GB of
# available memory (at least 2), so builds beside other work are not killed for memory.
movra_jobs() {
  if [[ -n "${MOVRA_JOBS:-}" ]]; then
    echo "$MOVRA_JOBS"
    return
  fi
  local cores available_kb jobs
  cores=$(nproc)
  available_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  jobs=$cores
  if [[ -n "$available_kb" ]]; then
    jobs=$((available_kb / 1572864))
    ((jobs < 2)) && jobs=2
    ((jobs > cores)) && jobs=$cores
  fi
  echo "$jobs"
}

movra_build() {
  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  build=$1
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-posix.cmake" >/dev/null
  cmake --build "$build" -j"$(movra_jobs)"
}

/*
 * Holds one process-wide table that set-up replaces whole and readers get by reference without a
 * lock, so installing must finish before other threads read it. Sealing takes the copy that later
 * checks compare against.
 */
#include "common/host_table.h"

#include <atomic>
#include <cassert>
#include <cstring>

namespace quab2gpu {
namespace {

struct HostState {
  Host table{};
  std::atomic<bool> sealed{false};
  Host sealedCopy{};
};

HostState& State() {
  static HostState state;
  return state;
}

}  // namespace

const Host& GetHost() { return State().table; }

void InstallHost(const Host& table) {
  HostState& state = State();
  assert(!state.sealed.load() && "the Host table is installed before the core starts");
  state.table = table;
}

void SealHost() {
  HostState& state = State();
  state.sealedCopy = state.table;
  // Set only after the copy is complete, so a check that sees true cannot compare against a
  // half-written one.
  state.sealed.store(true);
}

void CheckHostUnchanged() {
#ifndef NDEBUG
  const HostState& state = State();
  // Slots are plain pointers: the bytes are the table.
  assert((!state.sealed.load() ||
          std::memcmp(&state.table, &state.sealedCopy, sizeof(Host)) == 0) &&
         "the Host table changed after the core started");
#endif
}

}  // namespace quab2gpu

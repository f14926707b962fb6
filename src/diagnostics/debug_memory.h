// The debug server's guest-memory commands: peek, poke and find, on the host's view of the
// guest's 32-bit address space (GuestBase). Every access is tested against the host's
// virtual-memory map first and made through the guarded calls, so a command never faults.
#pragma once

#include <cstdint>
#include <string>

namespace quab2gpu {

class ArgStream;

// Any thread. True when [address, address + length) lies inside its 512 MiB part of the guest
// space and inside one committed host region without no-access or guard protection; with
// `write`, also only in a writable region. A length of 0 needs only the region of `address`.
bool GuestRangeMapped(uint32_t address, uint32_t length, bool write = false);

// A client thread. The replies of peek ADDR [COUNT], poke ADDR HEX and find TEXT.
std::string DebugPeek(ArgStream& args);
std::string DebugPoke(ArgStream& args);
std::string DebugFind(ArgStream& args);

}  // namespace quab2gpu

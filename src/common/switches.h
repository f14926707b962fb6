// Behaviour switches that can change while the game runs: each reads its environment variable
// once when first reached, then follows only SetSwitch. Free of Windows headers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quab2gpu {

struct Switch;

// Any thread; the construction of a Switch. Sets its name and its first value (a value kept by
// an earlier SetSwitch, else whether the environment holds the name with a non-empty value) and
// registers it. The switch must live until the process ends; name is not copied.
void RegisterSwitch(Switch* s, const char* name);

// A flag that any thread reads and any thread writes without a lock: each access is a relaxed
// atomic one, so none is a data race and a reader may see a change one read late. On x86 a read
// costs what a plain byte read costs.
class RelaxedFlag {
 public:
  RelaxedFlag() = default;
  RelaxedFlag(const RelaxedFlag&) = delete;
  RelaxedFlag& operator=(const RelaxedFlag&) = delete;

  operator bool() const { return value_.load(std::memory_order_relaxed); }
  RelaxedFlag& operator=(bool on) {
    value_.store(on, std::memory_order_relaxed);
    return *this;
  }

 private:
  std::atomic<bool> value_{false};
};

// A live switch, meant as a function-local static of the code that tests it:
//   static Switch s("MOVRA_X");
//   if (s.on) ...
// Any thread reads on at every use; SetSwitch changes it from any thread.
struct Switch {
  const char* name;
  RelaxedFlag on;

  explicit Switch(const char* variable) { RegisterSwitch(this, variable); }
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;
};

// A group of live switches that a component reads as one word of bits: bit i is on while the
// i-th name's switch is. Meant as a function-local static, like Switch (one guard for the group);
// the switches register in the order the names are given.
//   static SwitchBits<2> s{"MOVRA_X", "MOVRA_Y"};
//   const uint32_t bits = s.Bits();
// Any thread reads Bits at every use; each switch follows SetSwitch on its own.
template <size_t N>
class SwitchBits {
  static_assert(N > 0 && N <= 32, "a group is one 32-bit word of switches");

 public:
  template <typename... Names>
  explicit SwitchBits(Names... names) : switches_{Switch(names)...} {
    static_assert(sizeof...(Names) == N, "one name for each switch of the group");
  }
  SwitchBits(const SwitchBits&) = delete;
  SwitchBits& operator=(const SwitchBits&) = delete;

  uint32_t Bits() const {
    uint32_t bits = 0;
    for (size_t i = 0; i < N; ++i)
      if (switches_[i].on) bits |= 1u << i;
    return bits;
  }

 private:
  Switch switches_[N];
};

// Any thread. Sets the variable in the environment ("1", or removed when off) and every
// registered switch of that name, and logs a "switch:" line. Returns false when no switch of
// that name has been reached yet; the value is then kept for the first one that is.
bool SetSwitch(std::string_view name, bool on);

// Any thread. SetSwitch for a C string.
bool SetNamedSwitch(const char* name, bool on);

// Any thread. One (name, on) pair per registered switch, in registration order.
std::vector<std::pair<std::string, bool>> ListSwitches();

}  // namespace quab2gpu

// The tables of function pointers between components (downstream slots, renderer entries, route
// ends, clock hooks, frame-end waits) are filled in one place at start, the shell's wiring, and
// do not change afterwards. Each lives in a WiredTable: Install replaces it whole until the
// wiring is sealed; a debug build (!NDEBUG) asserts that no install comes after the seal and that
// every read finds the table as it was installed. A test installs its own tables before it
// starts anything. Free of Windows headers.
#pragma once

#include <atomic>
#include <cassert>
#include <cstring>
#include <type_traits>

namespace quab2gpu {

namespace wiring_detail {
inline std::atomic<bool>& SealedFlag() {
  static std::atomic<bool> sealed{false};
  return sealed;
}
}  // namespace wiring_detail

// Set-up thread, once the wiring has installed every table and before the threads that read
// them start.
inline void SealWiring() { wiring_detail::SealedFlag().store(true, std::memory_order_release); }

// Any thread. Whether SealWiring has run.
inline bool WiringSealed() { return wiring_detail::SealedFlag().load(std::memory_order_acquire); }

// Tests of the seal itself only: lets tables be installed again.
inline void UnsealWiringForTest() {
  wiring_detail::SealedFlag().store(false, std::memory_order_release);
}

// One table, meant as a function-local static behind the accessors of the component that owns
// the table's type. Lives until the process ends.
template <typename Table>
class WiredTable {
  static_assert(std::is_trivially_copyable_v<Table> &&
                    std::has_unique_object_representations_v<Table>,
                "a wired table is a record of plain pointers, compared byte for byte");

 public:
  constexpr explicit WiredTable(const Table& initial) : table_(initial), installed_(initial) {}
  WiredTable(const WiredTable&) = delete;
  WiredTable& operator=(const WiredTable&) = delete;

  // Any thread. The table as last installed.
  const Table& Get() const {
    assert(std::memcmp(&table_, &installed_, sizeof(Table)) == 0 &&
           "a wired table changed without an install");
    return table_;
  }

  // Set-up thread, or a test, while no other thread reads the table; before the seal.
  void Install(const Table& table) {
    assert(!WiringSealed() && "a wired table was installed after the wiring was sealed");
    table_ = table;
    installed_ = table;
  }

 private:
  Table table_;
  Table installed_;  // what Get compares the table with in debug builds
};

}  // namespace quab2gpu

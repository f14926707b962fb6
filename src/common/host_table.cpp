#include "common/host_table.h"

namespace quab2gpu {

Host& GetHost() {
  static Host host{};
  return host;
}

}  // namespace quab2gpu

#include "upscaling/active_upscaler.h"

#include <string>

#include "platform/process.h"

namespace quab2gpu {

void PublishActiveUpscaler(std::string_view name) {
  // Nothing is published at load: the first empty name finds nothing to remove.
  static std::string* last = new std::string;
  if (*last == name) return;
  last->assign(name);
  SetEnvironmentValue("MOVRA_ACTIVE", last->empty() ? nullptr : last->c_str());
}

}  // namespace quab2gpu

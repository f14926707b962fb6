/*
 * Registers the category through a local static, once even under concurrent first calls.
 */
#include "game/overlay_log.h"

namespace quab2gpu {

jov::LogCategoryId CoreLogCategory() {
  static const jov::LogCategoryId category = jov::RegisterLogCategory("core");
  return category;
}

}  // namespace quab2gpu

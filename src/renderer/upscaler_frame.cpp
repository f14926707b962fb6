#include "renderer/upscaler_frame.h"

namespace quab2gpu {

TemporalFrameState& TemporalFrame() {
  static TemporalFrameState state;
  return state;
}

}  // namespace quab2gpu

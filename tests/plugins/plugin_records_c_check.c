/* The records and the upscaler plug-in's declarations compile as C too, with their layout
   checks: the plug-ins' interface is plain C. */
#include "jovgpu/plugin_records.h"
#include "jovgpu/upscaler_plugin.h"

uint32_t MovraRecordsCheckC(void) {
  FrameGenInputs inputs = {0};
  MovraFrameGenRectangle(3840, 2160, 1920, 1080, &inputs);
  return inputs.rectLeft;
}

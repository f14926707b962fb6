// Stand-in for the blit pipelines until their own file lands: the renderer starts without them.
#include "edram/blit_pipelines.h"

namespace quab2gpu {

void CreateBlitPipelines() {}

}  // namespace quab2gpu

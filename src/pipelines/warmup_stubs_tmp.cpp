// Temporary: replaced when the real steps land.
#include "pipelines/warmup.h"

namespace quab2gpu {

void PrecompileStaticShaders() {}
void SeedPipelines() {}

}  // namespace quab2gpu

// Throw-away stand-ins until the work status and the manifest writer land; deleted then.
#include "pipelines/manifest.h"
#include "pipelines/work_status.h"

namespace quab2gpu {

WorkStatus& ProcessWorkStatus() {
  static WorkStatus* status = new WorkStatus;
  return *status;
}

void EndBlockingJob(bool) {}

bool WaitManifestDrained(int64_t) { return true; }

}  // namespace quab2gpu

// Throw-away stand-ins until the work status lands; deleted then.
#include "pipelines/work_status.h"

namespace quab2gpu {

WorkStatus& ProcessWorkStatus() {
  static WorkStatus* status = new WorkStatus;
  return *status;
}

void EndBlockingJob(bool) {}

}  // namespace quab2gpu

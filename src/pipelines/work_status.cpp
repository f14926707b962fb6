#include "pipelines/work_status.h"

#include "platform/clock.h"

namespace quab2gpu {

WorkStatus& ProcessWorkStatus() {
  // Never freed: the detached compile and pipeline workers use it until the process ends.
  static WorkStatus* status = new WorkStatus;
  return *status;
}

void BeginBlockingJob(const std::string& label) {
  WorkStatus& status = ProcessWorkStatus();
  std::lock_guard<std::mutex> hold(status.lock);
  if (status.active.load() == 0) status.startNs = NowNs();
  status.label = label;
  status.active.fetch_add(1);
}

void EndBlockingJob(bool stamp) {
  WorkStatus& status = ProcessWorkStatus();
  status.active.fetch_sub(1);
  if (stamp) status.lastEndMs.exchange(NowNs() / 1000000);
}

}  // namespace quab2gpu

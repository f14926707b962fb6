/*
 * Holds the process-wide slot table and refreshes the copies of its answers that register writes
 * consult.
 */
#include "command_processor/downstream.h"

#include "platform/wired_table.h"

namespace quab2gpu {
namespace {

WiredTable<CpDownstream>& Table() {
  static WiredTable<CpDownstream> table(CpDownstream{});
  return table;
}

}  // namespace

CpDownstream DefaultDownstream() { return CpDownstream{}; }

const CpDownstream& Downstream() { return Table().Get(); }

void InstallDownstream(const CpDownstream& table) {
  Table().Install(table);
  // Until this runs, the cached word and record slot still come from the previous table.
  RefreshRecordTargets();
}

void RefreshRecordTargets() {
  const CpDownstream& down = Downstream();
  // Recording without a draw worker gives 1, both together 3.
  downstream_detail::Targets() = (down.recording() ? kRecordIntoSegment : 0u) |
                                 (down.drawWorkerRunning() ? kRecordIntoWorker : 0u);
  downstream_detail::WorkerRecords() = down.putWorkerRecord;
}

}  // namespace quab2gpu

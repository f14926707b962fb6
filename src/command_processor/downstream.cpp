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

void InstallDownstream(const CpDownstream& table) { Table().Install(table); }

}  // namespace quab2gpu

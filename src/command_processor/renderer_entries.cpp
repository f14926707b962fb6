/*
 * Keeps one process-wide table of renderer entries, built with the defaults on first use, through
 * which installing and reading both go.
 */
#include "command_processor/renderer_entries.h"

#include "platform/wired_table.h"

namespace quab2gpu {
namespace {

WiredTable<RendererEntries>& Table() {
  static WiredTable<RendererEntries> table(RendererEntries{});
  return table;
}

}  // namespace

RendererEntries DefaultRenderer() { return RendererEntries{}; }

const RendererEntries& Renderer() { return Table().Get(); }

void InstallRenderer(const RendererEntries& entries) { Table().Install(entries); }

}  // namespace quab2gpu

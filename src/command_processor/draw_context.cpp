#include "command_processor/draw_context.h"

namespace quab2gpu {
namespace {

thread_local DrawContext* threadContext = nullptr;

}  // namespace

DrawContext& DefaultDrawContext() {
  static DrawContext context;
  return context;
}

DrawContext& CurrentDrawContext() {
  DrawContext* own = threadContext;
  return own ? *own : DefaultDrawContext();
}

void SetThreadDrawContext(DrawContext* context) { threadContext = context; }

}  // namespace quab2gpu

#include "command_processor/downstream.h"

#include "command_processor/shader_intake.h"
#include "command_processor/shader_load.h"

namespace quab2gpu {
namespace {

void NoDraw(DrawContext&, uint32_t, uint32_t, uint32_t, bool) {}
void NoFrameEnd(DrawContext&, uint64_t, uint32_t) {}
void NoPacing(uint64_t) {}
void NoZpd(DrawContext&) {}
void NoGammaLut(uint32_t, uint32_t) {}
void NoGammaPwl(uint32_t, uint32_t, uint32_t) {}
bool NoTileRect(uint32_t, const int32_t*, const int32_t*) { return false; }
void NoScissor(const DrawContext&, int32_t out[4]) { out[0] = out[1] = out[2] = out[3] = 0; }
bool NotArmed() { return false; }
uint64_t NoFence() { return 0; }
void NoFenceWait(uint64_t, void*) {}
void NoWritebacks(uint64_t) {}
bool NotRunning() { return false; }
void NoRecord(uint32_t, uint32_t, const uint32_t*, uint32_t) {}
void Nothing() {}

}  // namespace

CpDownstream DefaultDownstream() {
  return CpDownstream{NoDraw,      ShaderIntake, LoadShaderFromMemory, NoFrameEnd, NoPacing,
                      NoZpd,       NoGammaLut,   NoGammaPwl,         NoTileRect, NoScissor,
                      NotArmed,    NoFence,      NoFenceWait,        NoWritebacks, NotRunning,
                      NoRecord,    Nothing,      NotRunning,         NoRecord,   Nothing};
}

CpDownstream& Downstream() {
  static CpDownstream downstream = DefaultDownstream();
  return downstream;
}

}  // namespace quab2gpu

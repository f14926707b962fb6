#include "command_processor/register_file.h"

#include <algorithm>
#include <cstring>

#include "command_processor/downstream.h"
#include "command_processor/fence_writes.h"
#include "common/guest_memory.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kIndexMask = kRegisterCount - 1;

uint32_t* File() {
  alignas(64) static uint32_t file[kRegisterCount];
  return file;
}

// Write state of the display gamma ramp, shared by the window and the command processor; in
// practice the guest programs the ramp from one place at a time.
struct GammaState {
  uint32_t index = 0;  // only the low 8 bits are used
  uint32_t component = 0;
};

GammaState& Gamma() {
  static GammaState gamma;
  return gamma;
}

thread_local const uint32_t* threadView = nullptr;

void Store(uint32_t index, uint32_t value) { File()[index & kIndexMask] = __builtin_bswap32(value); }

void GammaHooks(uint32_t index, uint32_t value) {
  GammaState& gamma = Gamma();
  switch (index) {
    case reg::kGammaTableData:
      Downstream().storeGammaLut(gamma.index & 0xFF, value);
      gamma.index += 1;
      break;
    case reg::kGammaPwlData:
      if (!(ReadRegister(reg::kGammaMode) & 1)) break;
      if (ReadRegister(reg::kGammaPwlMask) & (1u << (2 - gamma.component)))
        Downstream().storeGammaPwl(gamma.index & 0x7F, gamma.component, value);
      if (++gamma.component == 3) {
        gamma.component = 0;
        gamma.index = ((gamma.index + 1) & 0x7F) | (gamma.index & 0x80);
      }
      break;
    case reg::kGammaIndex:
      gamma.index = value & 0xFF;
      gamma.component = 0;
      break;
    default:
      break;
  }
}

// Hands a register record (values in guest order) to the segment being recorded and to the
// draw worker.
void Record(uint32_t first, const uint32_t* values, uint32_t count) {
  CpDownstream& down = Downstream();
  if (down.recording()) down.appendSegmentRecord(kRecordRegisters, first, values, count);
  if (down.drawWorkerRunning()) down.putWorkerRecord(kRecordRegisters, first, values, count);
}

void ScratchWriteback(uint32_t index, uint32_t value) {
  uint32_t n = index - reg::kScratch0;
  if (n >= 8 || !(ReadRegister(reg::kScratchMask) & (1u << n))) return;
  CpDownstream& down = Downstream();
  down.flushSegments();
  uint32_t target = PhysicalOffset(ReadRegister(reg::kScratchBase) + 4 * n);
  static Switch noFenceOrder("MOVRA_NO_FENCE_ORDER");
  if (down.drawWorkerRunning()) {
    down.putWorkerRecord(kRecordRawWrite, target, &value, 1);
  } else if (noFenceOrder.on) {
    StoreGuestBig(target, value);
  } else {
    QueueFenceWrite(0, target, value, true);
  }
}

bool TouchesHookedRegisters(uint32_t first, uint32_t count) {
  bool gamma = first < reg::kGammaTableData + 1 && first + count > reg::kGammaIndex;
  bool scratch = first + count > reg::kScratch0 && first < reg::kScratch0 + 8;
  return gamma || scratch;
}

}  // namespace

uint32_t* LiveRegisterFile() { return File(); }

const uint32_t* ThreadRegisterView() { return threadView; }

void SetThreadRegisterView(const uint32_t* view) { threadView = view; }

uint32_t ReadRegister(uint32_t index) { return __builtin_bswap32(File()[index & kIndexMask]); }

uint32_t ReadViewRegister(uint32_t index) {
  const uint32_t* view = threadView ? threadView : File();
  return __builtin_bswap32(view[index & kIndexMask]);
}

void StoreRegister(uint32_t index, uint32_t value) {
  index &= kIndexMask;
  Store(index, value);
  GammaHooks(index, value);
}

void WriteRegister(uint32_t index, uint32_t value) {
  index &= kIndexMask;
  Store(index, value);
  GammaHooks(index, value);
  const uint32_t guestOrder = __builtin_bswap32(value);
  Record(index, &guestOrder, 1);
  ScratchWriteback(index, value);
}

void WriteRegisters(uint32_t first, uint32_t guestOffset, uint32_t count) {
  first &= kIndexMask;
  count = std::min(count, kRegisterCount - first);
  if (count == 0) return;
  if (TouchesHookedRegisters(first, count)) {
    for (uint32_t i = 0; i < count; ++i)
      WriteRegister(first + i, LoadGuestBig(guestOffset + 4 * i));
    return;
  }
  std::memcpy(File() + first, GuestPointer(guestOffset), 4 * size_t{count});
  Record(first, File() + first, count);
}

uint32_t ReadGpuRegister(void*, void*, uint32_t address) {
  return ReadRegister((address >> 2) & 0x3FFF);
}

void WriteGpuRegister(void*, void*, uint32_t address, uint32_t value) {
  StoreRegister((address >> 2) & 0x3FFF, value);
}

void PresetRegisters() {
  Store(0x05D0, 0);
  Store(0x0A31, 0);
  Store(0x1951, 1);
  Store(0x194C, 0x2D0);
  Store(0x1961, 0x050002D0);  // 1280 by 720
  Store(0x0F01, 0x200E);
}

}  // namespace quab2gpu

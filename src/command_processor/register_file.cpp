#include "command_processor/register_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "command_processor/downstream.h"
#include "command_processor/draw_context.h"
#include "command_processor/fence_writes.h"
#include "common/guest_memory.h"
#include "common/switches.h"

namespace quab2gpu {
namespace {

constexpr uint32_t kIndexMask = kRegisterCount - 1;

using register_file_detail::File;

// Write state of the display gamma ramp, shared by the window and the command processor. The
// guest programs the ramp from one place at a time, so each field is only loaded and stored
// (relaxed), never updated as a whole.
struct GammaState {
  std::atomic<uint32_t> index{0};  // only the low 8 bits are used
  std::atomic<uint32_t> component{0};
};

GammaState& Gamma() {
  static GammaState gamma;
  return gamma;
}

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// A word of the live file as stored (guest order): relaxed, as other threads touch it too.
uint32_t LoadWord(uint32_t index) {
  return std::atomic_ref<uint32_t>(File()[index & kIndexMask]).load(kRelaxed);
}
void StoreWord(uint32_t index, uint32_t guestOrder) {
  std::atomic_ref<uint32_t>(File()[index & kIndexMask]).store(guestOrder, kRelaxed);
}

void Store(uint32_t index, uint32_t value) { StoreWord(index, __builtin_bswap32(value)); }

void GammaHooks(uint32_t index, uint32_t value) {
  GammaState& gamma = Gamma();
  switch (index) {
    case reg::kGammaTableData: {
      const uint32_t at = gamma.index.load(kRelaxed);
      Downstream().storeGammaLut(at & 0xFF, value);
      gamma.index.store(at + 1, kRelaxed);
      break;
    }
    case reg::kGammaPwlData: {
      if (!(ReadRegister(reg::kGammaMode) & 1)) break;
      const uint32_t at = gamma.index.load(kRelaxed);
      const uint32_t component = gamma.component.load(kRelaxed);
      if (ReadRegister(reg::kGammaPwlMask) & (1u << (2 - component)))
        Downstream().storeGammaPwl(at & 0x7F, component, value);
      if (component + 1 == 3) {
        gamma.component.store(0, kRelaxed);
        gamma.index.store(((at + 1) & 0x7F) | (at & 0x80), kRelaxed);
      } else {
        gamma.component.store(component + 1, kRelaxed);
      }
      break;
    }
    case reg::kGammaIndex:
      gamma.index.store(value & 0xFF, kRelaxed);
      gamma.component.store(0, kRelaxed);
      break;
    default:
      break;
  }
}

// Hands a register record (values in guest order) to the segment being recorded and to the
// draw worker, as `targets` (RecordTargets) says.
void Record(uint32_t targets, uint32_t first, const uint32_t* values, uint32_t count) {
  if (targets & kRecordIntoSegment)
    Downstream().appendSegmentRecord(kRecordRegisters, first, values, count);
  if (targets & kRecordIntoWorker) PutWorkerRecordNow(kRecordRegisters, first, values, count);
}

void ScratchWriteback(uint32_t index, uint32_t value) {
  uint32_t n = index - reg::kScratch0;
  if (n >= 8 || !(ReadRegister(reg::kScratchMask) & (1u << n))) return;
  const CpDownstream& down = Downstream();
  down.flushSegments();
  uint32_t target = PhysicalDwordOffset(ReadRegister(reg::kScratchBase) + 4 * n);
  static Switch noFenceOrder("MOVRA_NO_FENCE_ORDER");
  if (down.drawWorkerRunning()) {
    down.putWorkerRecord(kRecordRawWrite, target, &value, 1);
  } else if (noFenceOrder.on) {
    StoreGuestBig(target, value);
  } else {
    QueueFenceWrite(0, target, value, true);
  }
}

// Whether a write of the register has an effect beyond its word and its record: the gamma ramp's
// index and data registers, the scratch registers.
bool Hooked(uint32_t index) {
  return index - reg::kGammaIndex <= reg::kGammaTableData - reg::kGammaIndex ||
         index - reg::kScratch0 < 8;
}

// WriteRegister for a register with hooks: out of the common path.
[[gnu::noinline]] void WriteHookedRegister(uint32_t index, uint32_t value) {
  Store(index, value);
  GammaHooks(index, value);
  if (const uint32_t targets = RecordTargets()) {
    const uint32_t guestOrder = __builtin_bswap32(value);
    Record(targets, index, &guestOrder, 1);
  }
  ScratchWriteback(index, value);
}

// One register, value in guest order.
inline void WriteGuestOrder(uint32_t index, uint32_t guestOrder) {
  if (Hooked(index)) {
    WriteHookedRegister(index, __builtin_bswap32(guestOrder));
    return;
  }
  StoreWord(index, guestOrder);
  if (const uint32_t targets = RecordTargets()) {
    if (targets == kRecordIntoWorker)
      PutWorkerRecordNow(kRecordRegisters, index, &guestOrder, 1);
    else
      Record(targets, index, &guestOrder, 1);
  }
}

}  // namespace

uint32_t* LiveRegisterFile() { return File(); }

void CopyLiveRegisterFile(uint32_t* destination) {
  for (uint32_t i = 0; i < kRegisterCount; ++i) destination[i] = LoadWord(i);
}

uint32_t ReadRegister(uint32_t index) { return __builtin_bswap32(LoadWord(index)); }

uint32_t ReadViewRegister(const DrawContext& context, uint32_t index) {
  // A copy belongs to its drawing thread alone: plain loads.
  if (!context.registerFile) return ReadRegister(index);
  return __builtin_bswap32(context.registerFile[index & kIndexMask]);
}

void StoreRegister(uint32_t index, uint32_t value) {
  index &= kIndexMask;
  Store(index, value);
  GammaHooks(index, value);
}

void WriteRegister(uint32_t index, uint32_t value) {
  WriteGuestOrder(index & kIndexMask, __builtin_bswap32(value));
}

void WriteRegisterPair(uint32_t first, uint32_t second, uint32_t firstValue,
                       uint32_t secondValue) {
  first &= kIndexMask;
  second &= kIndexMask;
  // Neighbours without hooks are a range of two: one record carries both words.
  if (second != first + 1 || register_file_detail::TouchesHookedRegisters(first, 2)) {
    WriteGuestOrder(first, __builtin_bswap32(firstValue));
    WriteGuestOrder(second, __builtin_bswap32(secondValue));
    return;
  }
  const uint32_t guestOrder[2] = {__builtin_bswap32(firstValue), __builtin_bswap32(secondValue)};
  StoreWord(first, guestOrder[0]);
  StoreWord(second, guestOrder[1]);
  if (const uint32_t targets = RecordTargets()) {
    if (targets == kRecordIntoWorker)
      PutWorkerRecordNow(kRecordRegisters, first, guestOrder, 2);
    else
      Record(targets, first, guestOrder, 2);
  }
}

void WriteOneRegister(uint32_t index, uint32_t guestOffset, uint32_t count) {
  index &= kIndexMask;
  for (uint32_t i = 0; i < count; ++i)
    WriteGuestOrder(index, LoadGuestAsStored(GuestDwordAfter(guestOffset, i)));
}

namespace register_file_detail {

void WriteRegistersInPieces(uint32_t first, uint32_t guestOffset, uint32_t count) {
  // Words past the top of memory are read from physical 0 on: two runs, each in one piece.
  if (const uint32_t inPart = DwordsToPartEnd(guestOffset); count > inPart) {
    WriteRegisters(first, guestOffset, inPart);
    WriteRegisters(first + inPart, GuestDwordAfter(guestOffset, inPart), count - inPart);
    return;
  }
  for (uint32_t i = 0; i < count; ++i)
    WriteRegister(first + i, LoadGuestBig(guestOffset + 4 * i));
}

void RecordRegisters(uint32_t targets, uint32_t first, const uint32_t* values, uint32_t count) {
  Record(targets, first, values, count);
}

}  // namespace register_file_detail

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

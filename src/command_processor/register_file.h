// The GPU register file, the register window the guest CPU writes through, and the command
// processor's register writes with their side effects (display gamma ramp, scratch write-back,
// recording into segments and the draw-worker ring). Free of Windows headers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "command_processor/downstream.h"
#include "common/guest_memory.h"

namespace quab2gpu {

struct DrawContext;

constexpr uint32_t kRegisterCount = 0x8000;

// Register indexes the command processor gives a meaning.
namespace reg {
constexpr uint32_t kRingReadPointer = 0x1C4;   // published to the guest
constexpr uint32_t kRingWritePointer = 0x1C5;  // written by the guest
constexpr uint32_t kScratchMask = 0x1DC;       // bit n enables scratch write-back n
constexpr uint32_t kScratchBase = 0x1DD;       // guest physical address
constexpr uint32_t kScratch0 = 0x578;          // scratch registers 0 to 7
constexpr uint32_t kGammaMode = 0x1921;        // bit 0: piecewise-linear data
constexpr uint32_t kGammaIndex = 0x1922;
constexpr uint32_t kGammaPwlData = 0x1924;
constexpr uint32_t kGammaTableData = 0x1925;
constexpr uint32_t kGammaPwlMask = 0x1927;  // component write mask, bits 0 to 2
constexpr uint32_t kSurfaceInfo = 0x2000;
constexpr uint32_t kWindowOffset = 0x2080;
constexpr uint32_t kWindowScissorTopLeft = 0x2081;
constexpr uint32_t kWindowScissorBottomRight = 0x2082;
constexpr uint32_t kModeControl = 0x2208;  // RB_MODECONTROL: EDRAM mode in bits 0-2
constexpr uint32_t kOcclusionRecord = 0x2325;
constexpr uint32_t kTextureFetchBase = 0x4800;
}  // namespace reg

// The live file: kRegisterCount words, each stored in guest (big-endian) byte order, so blocks
// copy byte for byte between the file, guest memory, segments and the draw-worker ring. Any
// thread loads and stores its words without a lock, each access a relaxed atomic one (as
// ReadRegister and CopyLiveRegisterFile do): the guest's CPU stores through the register window
// while the command processor writes and other threads read.
uint32_t* LiveRegisterFile();

// Any thread. A copy of the whole live file, word by word (relaxed loads), into `destination`
// (kRegisterCount words).
void CopyLiveRegisterFile(uint32_t* destination);

// Any thread. Register index & 0x7FFF of the live file, in host order.
uint32_t ReadRegister(uint32_t index);
// Drawing thread. The same from the register file its context draws from (the live file when
// the context names none).
uint32_t ReadViewRegister(const DrawContext& context, uint32_t index);

// The guest CPU's store through the window: the value and the gamma hooks, nothing else.
void StoreRegister(uint32_t index, uint32_t value);

// Command-processor thread. One register (index & 0x7FFF), value in host order, with the gamma
// hooks, recording and the scratch write-back.
void WriteRegister(uint32_t index, uint32_t value);

// Command-processor thread. Two registers (index & 0x7FFF, values in host order), the first
// written first, each as WriteRegister writes it; neighbours without hooks go in one record.
void WriteRegisterPair(uint32_t first, uint32_t second, uint32_t firstValue,
                       uint32_t secondValue);

// Command-processor thread. count words taken from guest memory (in guest order) at a dword's
// offset, wrapping as WriteRegisters does, each written to the one register index & 0x7FFF in
// turn, as WriteRegister writes it.
void WriteOneRegister(uint32_t index, uint32_t guestOffset, uint32_t count);

// Command-processor thread. count registers from `first` taken from guest memory (words in
// guest order) at a dword's offset, wrapping at the end of its part of guest memory
// (GuestDwordAfter). A range is kept inside the file: first is masked to the file and the count
// clipped at its end. Inline: the register packets' common case, written where it is decoded.
inline void WriteRegisters(uint32_t first, uint32_t guestOffset, uint32_t count);
// The same for words the caller knows to lie inside one part of guest memory (count dwords from
// guestOffset before the part's end), so no wrap is looked for: the ring reader's register runs.
inline void WriteRegistersInPart(uint32_t first, uint32_t guestOffset, uint32_t count);

// Callbacks of the register window 0x7FC80000..0x7FC8FFFF: register (address >> 2) & 0x3FFF.
uint32_t ReadGpuRegister(void* context, void* accessor, uint32_t address);
void WriteGpuRegister(void* context, void* accessor, uint32_t address, uint32_t value);

// Start of the vertical-blank thread, before the guest runs: the display registers' presets.
void PresetRegisters();

namespace register_file_detail {

// The live file's words. Constant-initialized, so reaching it costs no guard.
inline uint32_t* File() {
  alignas(64) static uint32_t file[kRegisterCount];
  return file;
}

// Whether a range has registers with effects beyond their words: the gamma ramp's index and
// data registers, the scratch registers.
constexpr bool TouchesHookedRegisters(uint32_t first, uint32_t count) {
  const bool gamma = first < reg::kGammaTableData + 1 && first + count > reg::kGammaIndex;
  const bool scratch = first + count > reg::kScratch0 && first < reg::kScratch0 + 8;
  return gamma || scratch;
}

// WriteRegisters for a range that wraps at the top of memory or touches hooked registers.
void WriteRegistersInPieces(uint32_t first, uint32_t guestOffset, uint32_t count);
// The record of a range (values in guest order) for `targets` (RecordTargets).
void RecordRegisters(uint32_t targets, uint32_t first, const uint32_t* values, uint32_t count);

// A range already kept inside the file, without hooked registers, of count > 0 words inside
// one part of guest memory.
[[gnu::always_inline]] inline void StoreRange(uint32_t first, uint32_t guestOffset, uint32_t count) {
  // Word by word, as the file's words are atomic ones: a plain loop of stores, about as fast as
  // the copy for the few words of most packets. The records take the same words from guest
  // memory, so nothing reads the file back while the window may store into it.
  const uint8_t* source = GuestPointer(guestOffset);
  uint32_t* file = File() + first;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t word;
    std::memcpy(&word, source + 4 * size_t{i}, 4);
    std::atomic_ref<uint32_t>(file[i]).store(word, std::memory_order_relaxed);
  }
  if (const uint32_t targets = RecordTargets()) {
    const uint32_t* values = reinterpret_cast<const uint32_t*>(source);
    if (targets == kRecordIntoWorker)
      PutWorkerRecordNow(kRecordRegisters, first, values, count);
    else
      RecordRegisters(targets, first, values, count);
  }
}

}  // namespace register_file_detail

inline void WriteRegisters(uint32_t first, uint32_t guestOffset, uint32_t count) {
  using namespace register_file_detail;
  first &= kRegisterCount - 1;
  count = std::min(count, kRegisterCount - first);
  if (count == 0) return;
  if (count > DwordsToPartEnd(guestOffset) || TouchesHookedRegisters(first, count)) {
    WriteRegistersInPieces(first, guestOffset, count);
    return;
  }
  StoreRange(first, guestOffset, count);
}

inline void WriteRegistersInPart(uint32_t first, uint32_t guestOffset, uint32_t count) {
  using namespace register_file_detail;
  first &= kRegisterCount - 1;
  count = std::min(count, kRegisterCount - first);
  if (count == 0) return;
  if (TouchesHookedRegisters(first, count)) {
    WriteRegistersInPieces(first, guestOffset, count);
    return;
  }
  StoreRange(first, guestOffset, count);
}

}  // namespace quab2gpu

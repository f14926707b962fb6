#include "pipelines/shader_scan.h"

#include <windows.h>

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "platform/guarded_copy.h"
#include "xenos/shader_hash.h"
#include "xenos/ucode_program.h"

namespace quab2gpu {

namespace {

constexpr uint32_t kPhysicalView = 0xA0000000;
constexpr uint32_t kMaxScanThreads = 16;
constexpr uint32_t kSliceAlignment = 0x10000;
constexpr uint32_t kMinimumStep = 4096;
constexpr uint32_t kMinShaderDwords = 2;
constexpr uint32_t kMaxShaderDwords = 8192;
constexpr uint32_t kFaultLines = 8;
constexpr uint32_t kBackgroundPeriodMs = 1500;

// A shader-load header with its microcode inline (type 3, opcode 0x2B, low byte 0, the count's
// top four bits 0), tested on the word as stored: guest (big-endian) mask 0xFC00FFFF and value
// 0xC0002B00, byte-swapped.
constexpr uint32_t kStoredHeaderMask = 0xFFFF00FC;
constexpr uint32_t kStoredHeader = 0x002B00C0;

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE;
constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;

struct FoundStore {
  std::mutex lock;                        // guards the three containers
  std::unordered_set<uint64_t> seen;      // every key any scan considered
  std::unordered_set<uint64_t> found;     // the keys of the shaders found
  std::vector<FoundShader> list;          // found, not taken yet
  std::atomic<uint64_t> totalFound{0};
  std::atomic<uint32_t> faults{0};
};

// Never freed: the background scan thread uses it until the process ends.
FoundStore& Store() {
  static FoundStore* store = new FoundStore;
  return *store;
}

// One search of a region for the next candidate, run under GuardedRead: it reads guest memory
// and its own fields only, takes no lock and allocates nothing, so a fault can abandon it
// anywhere.
struct Search {
  const uint32_t* words;  // the physical view as dwords
  uint64_t next;          // first dword index to test; the candidate's when found
  uint64_t limit;         // headers are tested below this index
  uint64_t bodyEnd;       // a packet ends at or before this index
  uint32_t type;
  uint32_t size;
  bool found;
};

// The checks past the header mask: a type word of 0 or 1, a size of 2 to 8192 dwords that the
// header's count agrees with (type and size words and the microcode), all of it before bodyEnd.
inline bool TakeCandidate(Search& search, uint64_t j) {
  const uint32_t header = __builtin_bswap32(search.words[j]);
  const uint32_t type = __builtin_bswap32(search.words[j + 1]);
  const uint32_t size = __builtin_bswap32(search.words[j + 2]);
  if (type > 1 || size < kMinShaderDwords || size > kMaxShaderDwords) return false;
  if (((header >> 16) & 0x3FF) != size + 1) return false;
  if (j + 3 + size > search.bodyEnd) return false;
  search.next = j;
  search.type = type;
  search.size = size;
  search.found = true;
  return true;
}

inline bool HeaderAt(const uint32_t* words, uint64_t j) {
  return (words[j] & kStoredHeaderMask) == kStoredHeader;
}

// The per-dword test, 16 dwords a step once aligned: nearly every word fails the mask, so the
// full checks run only on the rare one that passes.
void FindCandidate(void* context) {
  Search& search = *static_cast<Search*>(context);
  const uint32_t* words = search.words;
  uint64_t j = search.next;
  const uint64_t limit = search.limit;
  search.found = false;
  for (; j < limit && (j & 3) != 0; ++j)
    if (HeaderAt(words, j) && TakeCandidate(search, j)) return;
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kStoredHeaderMask));
  const __m128i value = _mm_set1_epi32(static_cast<int>(kStoredHeader));
  while (j + 16 <= limit) {
    const __m128i* block = reinterpret_cast<const __m128i*>(words + j);
    const __m128i a = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(block), mask), value);
    const __m128i b = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(block + 1), mask), value);
    const __m128i c = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(block + 2), mask), value);
    const __m128i d = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(block + 3), mask), value);
    const __m128i any = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    if (_mm_movemask_epi8(any) != 0) {
      for (uint64_t k = j; k < j + 16; ++k)
        if (HeaderAt(words, k) && TakeCandidate(search, k)) return;
    }
    j += 16;
  }
  for (; j < limit; ++j)
    if (HeaderAt(words, j) && TakeCandidate(search, j)) return;
  search.next = limit;
}

// The dwords a candidate's program uses, its key, and, for a key no scan has considered yet,
// the parse that decides whether it is a shader.
void ConsiderCandidate(const std::vector<uint32_t>& microcode, uint32_t type,
                       std::vector<FoundShader>& out) {
  const uint32_t length =
      UcodeProgramLength(microcode.data(), static_cast<uint32_t>(microcode.size()));
  const uint64_t key = ShaderHash(microcode.data(), length, type);
  FoundStore& store = Store();
  {
    std::lock_guard<std::mutex> hold(store.lock);
    if (!store.seen.insert(key).second) return;
  }
  UcodeProgram program;
  ParseUcodeProgram(program, microcode.data(), length, static_cast<uint8_t>(type));
  if (!program.endFound) return;
  FoundShader shader;
  shader.pixel = static_cast<uint8_t>(type);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(microcode.data());
  shader.bytes.assign(bytes, bytes + size_t{length} * 4);
  out.push_back(std::move(shader));
}

// Dwords [first, headerEnd) may hold headers, packets end by bodyEnd. False when reading the
// region faulted; the shaders before the fault are kept.
bool ScanDwords(const uint8_t* physical, uint64_t first, uint64_t headerEnd, uint64_t bodyEnd,
                std::vector<FoundShader>& out) {
  if (bodyEnd < 3) return true;
  Search search{};
  search.words = reinterpret_cast<const uint32_t*>(physical);
  search.next = first;
  search.limit = std::min(headerEnd, bodyEnd - 3);
  search.bodyEnd = bodyEnd;
  std::vector<uint32_t> microcode;
  while (search.next < search.limit) {
    if (!GuardedRead(FindCandidate, &search)) return false;
    if (!search.found) return true;
    microcode.resize(search.size);
    if (!GuardedCopy(microcode.data(), search.words + search.next + 3, search.size)) return false;
    ConsiderCandidate(microcode, search.type, out);
    ++search.next;
  }
  return true;
}

bool Readable(const MEMORY_BASIC_INFORMATION& region) {
  return region.State == MEM_COMMIT && (region.Protect & kReadable) != 0 &&
         (region.Protect & kUnreadable) == 0;
}

void ScanSliceInto(const uint8_t* physical, uint32_t index, uint32_t sliceBytes,
                   std::vector<FoundShader>* out) {
  const uint64_t start = uint64_t{index} * sliceBytes;
  const uint64_t end = std::min<uint64_t>(start + sliceBytes, kScanPhysicalBytes);
  if (start >= end) return;
  ScanSlice(physical, static_cast<uint32_t>(start), static_cast<uint32_t>(end), *out);
}

void ShaderScanThreadMain() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
  for (;;) {
    // The real clock: the thread runs for the whole process, also under a test's fake clock.
    Sleep(kBackgroundPeriodMs);
    ScanGuestShaders(1);
  }
}

}  // namespace

uint32_t ScanSliceBytes(uint32_t threads) {
  const uint32_t k = std::clamp(threads, 1u, kMaxScanThreads);
  return (kScanPhysicalBytes / k + (kSliceAlignment - 1)) & 0x7FFF0000u;
}

bool ScanRegion(const uint8_t* physical, uint32_t start, uint32_t headerEnd, uint32_t bodyEnd,
                std::vector<FoundShader>& out) {
  bodyEnd = std::min(bodyEnd, kScanPhysicalBytes);
  if (ScanDwords(physical, start / 4, headerEnd / 4, bodyEnd / 4, out)) return true;
  if (Store().faults.fetch_add(1, std::memory_order_relaxed) < kFaultLines)
    LogPrintf("scan: guest memory at %08X went away while it was scanned (Wine frees it); skipped",
              kPhysicalView + start);
  return false;
}

uint32_t ScanSlice(const uint8_t* physical, uint32_t sliceStart, uint32_t sliceEnd,
                   std::vector<FoundShader>& out) {
  uint32_t faults = 0;
  uint64_t start = sliceStart;
  const uint64_t end = std::min<uint64_t>(sliceEnd, kScanPhysicalBytes);
  const uintptr_t view = reinterpret_cast<uintptr_t>(physical);
  while (start < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(physical + start, &region, sizeof region) == 0) break;
    const uint64_t regionTop = std::min<uint64_t>(
        reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize - view,
        kScanPhysicalBytes);
    const uint64_t headerEnd = std::min(regionTop, end);
    if (Readable(region) &&
        !ScanRegion(physical, static_cast<uint32_t>(start), static_cast<uint32_t>(headerEnd),
                    static_cast<uint32_t>(regionTop), out))
      ++faults;
    start = std::max(start + kMinimumStep, headerEnd);
  }
  return faults;
}

void ScanGuestShaders(uint32_t threads) {
  if (GuestBase() == nullptr) return;
  const uint8_t* physical = GuestBase() + kPhysicalView;
  const uint32_t k = std::clamp(threads, 1u, kMaxScanThreads);
  const uint32_t sliceBytes = ScanSliceBytes(k);
  std::vector<std::vector<FoundShader>> results(k);
  std::vector<std::thread> workers;
  workers.reserve(k);
  for (uint32_t i = 0; i < k; ++i) {
    try {
      workers.emplace_back(ScanSliceInto, physical, i, sliceBytes, &results[i]);
    } catch (const std::system_error&) {
      // No thread to be had: the slice is scanned here, so the scan still covers it.
      ScanSliceInto(physical, i, sliceBytes, &results[i]);
    }
  }
  for (std::thread& worker : workers) worker.join();

  std::vector<uint64_t> keys;
  for (const std::vector<FoundShader>& result : results)
    for (const FoundShader& shader : result)
      keys.push_back(ShaderHash(reinterpret_cast<const uint32_t*>(shader.bytes.data()),
                                static_cast<uint32_t>(shader.bytes.size() / 4), shader.pixel));
  FoundStore& store = Store();
  std::lock_guard<std::mutex> hold(store.lock);
  store.found.insert(keys.begin(), keys.end());
  for (std::vector<FoundShader>& result : results) {
    store.totalFound.fetch_add(result.size(), std::memory_order_relaxed);
    std::move(result.begin(), result.end(), std::back_inserter(store.list));
  }
}

bool TakeFoundShaders(std::vector<FoundShader>& out, size_t max) {
  FoundStore& store = Store();
  std::lock_guard<std::mutex> hold(store.lock);
  if (store.list.empty()) return false;
  const size_t count = std::min(max, store.list.size());
  std::move(store.list.begin(), store.list.begin() + static_cast<ptrdiff_t>(count),
            std::back_inserter(out));
  store.list.erase(store.list.begin(), store.list.begin() + static_cast<ptrdiff_t>(count));
  return true;
}

uint64_t FoundShaderCount() { return Store().totalFound.load(std::memory_order_relaxed); }

bool FoundByScan(uint64_t hash) {
  FoundStore& store = Store();
  std::lock_guard<std::mutex> hold(store.lock);
  return store.found.count(hash) != 0;
}

void StartShaderScanThread() {
  static Switch noScan("MOVRA_NO_SHADER_SCAN");
  static std::once_flag started;
  if (noScan.on) return;
  std::call_once(started, [] {
    try {
      std::thread(ShaderScanThreadMain).detach();
    } catch (const std::system_error&) {
      LogPrintf("scan: the background shader scan thread could not be started");
    }
  });
}

}  // namespace quab2gpu

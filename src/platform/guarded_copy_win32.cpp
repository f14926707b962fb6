// The Win32 form: a copy loop whose one load a vectored exception handler may resume past, and
// VirtualQuery and VirtualProtect for the page walks. g++ has no __try/__except.
#include "platform/guarded_copy.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

// The guarded copy loop. It keeps to volatile registers and never touches the stack, so a fault
// on its one load can be resumed at MovraGuardedCopyRecover with the faulting context's stack
// and return address as they are: the recovery only returns 0 to the caller.
// Windows x64: rcx destination, rdx source, r8 dword count; eax 1 when all words were copied.
extern "C" {
uint32_t MovraGuardedCopyDwords(void* destination, const void* source, uint64_t dwords);
extern const char MovraGuardedCopyLoad[];
extern const char MovraGuardedCopyRecover[];
}

asm(R"(
    .text
    .p2align 4
    .globl MovraGuardedCopyDwords
    .globl MovraGuardedCopyLoad
    .globl MovraGuardedCopyRecover
MovraGuardedCopyDwords:
    xorl %eax, %eax
    testq %r8, %r8
    jz 2f
1:
MovraGuardedCopyLoad:
    movl (%rdx,%rax,4), %r9d
    movl %r9d, (%rcx,%rax,4)
    incq %rax
    cmpq %r8, %rax
    jne 1b
2:
    movl $1, %eax
    ret
MovraGuardedCopyRecover:
    xorl %eax, %eax
    ret
)");

namespace quab2gpu {
namespace {

constexpr DWORD kReadableProtection = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                      PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE;

// One copy's: on GuardedCopy's stack, set around its copy, read by the handler on the faulting
// thread.
struct GuardState {
  bool faulted = false;
  DWORD64 resume = 0;
};

// The system's thread-local slot that points at the state of the copy the thread is in, null
// outside one. A slot of the system, not a C++ thread_local: mingw emulates those, and each
// access takes a lock.
DWORD GuardSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

// Only a read fault on the copy loop's load, on a thread inside a copy, is taken. Anything else
// goes on down the handler chain untouched, so the game's and Wine's faults keep their meaning.
LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  CONTEXT* context = info->ContextRecord;
  if (context->Rip != reinterpret_cast<DWORD64>(MovraGuardedCopyLoad))
    return EXCEPTION_CONTINUE_SEARCH;
  auto* guard = static_cast<GuardState*>(TlsGetValue(GuardSlot()));
  if (!guard) return EXCEPTION_CONTINUE_SEARCH;
  guard->faulted = true;
  context->Rip = guard->resume;
  return EXCEPTION_CONTINUE_EXECUTION;
}

// First in the chain: a host handler that treats access violations as crashes must not see ours.
bool GuardInstalled() {
  static const bool installed = GuardSlot() != TLS_OUT_OF_INDEXES &&
                                AddVectoredExceptionHandler(1, GuardHandler) != nullptr;
  return installed;
}

bool Readable(const MEMORY_BASIC_INFORMATION& region) {
  return region.State == MEM_COMMIT && (region.Protect & kReadableProtection) != 0 &&
         (region.Protect & PAGE_GUARD) == 0;
}

}  // namespace

bool GuardedCopy(void* destination, const void* source, uint32_t dwords) {
  if (!GuardInstalled()) {
    // Without the handler a fault would end the process: copy only what the address space
    // says is readable.
    if (ReadableDwords(source, dwords) < dwords) return false;
    std::memcpy(destination, source, uint64_t{dwords} * 4);
    return true;
  }
  GuardState guard;
  guard.resume = reinterpret_cast<DWORD64>(MovraGuardedCopyRecover);
  const DWORD slot = GuardSlot();
  TlsSetValue(slot, &guard);
  const uint32_t copied = MovraGuardedCopyDwords(destination, source, dwords);
  TlsSetValue(slot, nullptr);
  return copied != 0 && !guard.faulted;
}

uint32_t ReadableDwords(const void* p, uint32_t dwords) {
  if (dwords == 0) return 0;
  const uint64_t wanted = uint64_t{dwords} * 4;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  uint64_t covered = 0;
  while (covered < wanted) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(begin + covered), &region, sizeof region) == 0)
      break;
    if (!Readable(region)) break;
    covered = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize - begin;
  }
  return static_cast<uint32_t>(std::min(covered, wanted) / 4);
}

uintptr_t PageSize() {
  static const uintptr_t size = [] {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<uintptr_t>(info.dwPageSize);
  }();
  return size;
}

// One span per region: VirtualProtect refuses a range across allocations, and each region's own
// old value is what goes back.
bool NoAccessSpans(uintptr_t begin, uintptr_t end, std::vector<PageSpan>& spans) {
  for (uintptr_t at = begin; at < end;) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) return false;
    if (region.State != MEM_COMMIT || region.Protect != PAGE_NOACCESS) return false;
    const uintptr_t partEnd =
        std::min(reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize, end);
    spans.push_back({at, partEnd, PAGE_NOACCESS});
    at = partEnd;
  }
  return true;
}

bool OpenSpanReadOnly(PageSpan& span) {
  DWORD old;
  if (!VirtualProtect(reinterpret_cast<void*>(span.begin), span.end - span.begin, PAGE_READONLY,
                      &old))
    return false;
  span.protection = old;
  return true;
}

void RestoreSpan(const PageSpan& span,
                 void (*failed)(uintptr_t at, uint32_t protection, uint32_t error)) {
  uintptr_t at = span.begin;
  while (at < span.end) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region) == 0) break;
    const uintptr_t partEnd =
        std::min(reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize, span.end);
    if (region.State == MEM_COMMIT && region.Protect == PAGE_READONLY) {
      DWORD previous;
      if (!VirtualProtect(reinterpret_cast<void*>(at), partEnd - at, span.protection, &previous))
        failed(at, span.protection, GetLastError());
    }
    at = partEnd;
  }
}

}  // namespace quab2gpu

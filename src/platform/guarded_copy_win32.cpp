// The Win32 form: a copy loop whose one load a vectored exception handler may resume past, a
// call whose registers the same handler can put back after a fault deep inside it, and
// VirtualQuery and VirtualProtect for the page walks. g++ has no __try/__except.
#include "platform/guarded_copy.h"

#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <cstddef>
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

// The guarded call. Before it calls, it keeps what the Windows x64 convention says a callee
// must preserve (rsp on entry, rbx, rbp, rdi, rsi, r12 to r15, the control words and xmm6 to
// xmm15) in a frame record; after a fault the handler loads them back into the faulting context
// and resumes at MovraGuardedCallRecover, which returns 0 to GuardedCall as if the call had
// returned. The unwind directives let exceptions thrown and caught inside the call walk past
// this frame.
// rcx: the call, rdx: its context, r8: the frame record; eax 1 when the call returned.
struct alignas(16) GuardedCallFrame {
  uint64_t rsp, rbx, rbp, rdi, rsi, r12, r13, r14, r15;
  uint32_t mxcsr;
  uint16_t fpuControl;
  uint16_t pad;
  M128A xmm[10];  // xmm6 to xmm15
  DWORD fault;    // written by the handler
};
static_assert(offsetof(GuardedCallFrame, mxcsr) == 72 && offsetof(GuardedCallFrame, xmm) == 80);

extern "C" {
uint32_t MovraGuardedCall(void (*call)(void*), void* context, GuardedCallFrame* frame);
extern const char MovraGuardedCallRecover[];
}

asm(R"(
    .text
    .p2align 4
    .globl MovraGuardedCall
    .globl MovraGuardedCallRecover
    .seh_proc MovraGuardedCall
MovraGuardedCall:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    leaq 40(%rsp), %rax
    movq %rax, 0(%r8)
    movq %rbx, 8(%r8)
    movq %rbp, 16(%r8)
    movq %rdi, 24(%r8)
    movq %rsi, 32(%r8)
    movq %r12, 40(%r8)
    movq %r13, 48(%r8)
    movq %r14, 56(%r8)
    movq %r15, 64(%r8)
    stmxcsr 72(%r8)
    fnstcw 76(%r8)
    movdqu %xmm6, 80(%r8)
    movdqu %xmm7, 96(%r8)
    movdqu %xmm8, 112(%r8)
    movdqu %xmm9, 128(%r8)
    movdqu %xmm10, 144(%r8)
    movdqu %xmm11, 160(%r8)
    movdqu %xmm12, 176(%r8)
    movdqu %xmm13, 192(%r8)
    movdqu %xmm14, 208(%r8)
    movdqu %xmm15, 224(%r8)
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    movl $1, %eax
    addq $40, %rsp
    ret
    .seh_endproc
    .p2align 4
MovraGuardedCallRecover:
    xorl %eax, %eax
    ret
)");

namespace quab2gpu {
namespace {

constexpr DWORD kReadableProtection = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                                      PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE;

// One copy's: on GuardedCopy's stack while it copies, read by the handler on the faulting thread.
struct GuardState {
  bool faulted = false;
  DWORD64 resume = 0;
};

// Only a read fault on the copy loop's load, on a thread inside a copy, is taken. Anything else
// goes on down the handler chain untouched, so the game's and Wine's faults keep their meaning.
// The copy each thread is in and the innermost guarded call of each thread, in system TLS
// slots: the handler runs for every thread's faults (guest memory faults of the host among
// them), and reading a slot allocates nothing, where a first touch of a thread_local may; nor
// does a slot take the lock that mingw's emulated thread_local takes on each access, once a
// shader load.
DWORD CopySlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

DWORD CallSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

// The slot's value, keeping the thread's last error, which the faulting code may still read
// (TlsGetValue clears it).
void* SlotValue(DWORD slot) {
  const DWORD lastError = GetLastError();
  void* value = TlsGetValue(slot);
  SetLastError(lastError);
  return value;
}

// Marks a guarded read in the call slot: frames are 16-byte aligned, so the low bit is free.
constexpr uintptr_t kGuardedReadMark = 1;

bool HardwareFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_BREAKPOINT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
      return true;
    default:
      return false;
  }
}

// Puts the guarded call's preserved registers back into the faulting context and resumes at
// the call's recovery: the thread leaves the faulting frames as they are.
void ResumeAfterCall(CONTEXT* context, const GuardedCallFrame& frame) {
  context->Rsp = frame.rsp;
  context->Rbx = frame.rbx;
  context->Rbp = frame.rbp;
  context->Rdi = frame.rdi;
  context->Rsi = frame.rsi;
  context->R12 = frame.r12;
  context->R13 = frame.r13;
  context->R14 = frame.r14;
  context->R15 = frame.r15;
  context->MxCsr = frame.mxcsr;
  context->FltSave.MxCsr = frame.mxcsr;
  context->FltSave.ControlWord = frame.fpuControl;
  M128A* xmm = &context->Xmm6;
  for (int i = 0; i < 10; ++i) xmm[i] = frame.xmm[i];
  context->Rip = reinterpret_cast<DWORD64>(MovraGuardedCallRecover);
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code == STATUS_GUARD_PAGE_VIOLATION) {
    // Only a guarded read takes it; any other code may be watching its own guard pages.
    const uintptr_t value = reinterpret_cast<uintptr_t>(SlotValue(CallSlot()));
    if ((value & kGuardedReadMark) == 0) return EXCEPTION_CONTINUE_SEARCH;
  } else if (!HardwareFault(code)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  CONTEXT* context = info->ContextRecord;
  if (code == EXCEPTION_ACCESS_VIOLATION &&
      context->Rip == reinterpret_cast<DWORD64>(MovraGuardedCopyLoad)) {
    auto* guard = static_cast<GuardState*>(SlotValue(CopySlot()));
    if (guard == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    guard->faulted = true;
    context->Rip = guard->resume;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  // The innermost guarded call's frame; its low bit set when it is a guarded read.
  const uintptr_t value = reinterpret_cast<uintptr_t>(SlotValue(CallSlot()));
  auto* frame = reinterpret_cast<GuardedCallFrame*>(value & ~kGuardedReadMark);
  if (frame == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  frame->fault = code;
  ResumeAfterCall(context, *frame);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// First in the chain: a host handler that treats access violations as crashes must not see ours.
bool GuardInstalled() {
  static const bool installed = AddVectoredExceptionHandler(1, GuardHandler) != nullptr;
  return installed;
}

bool Readable(const MEMORY_BASIC_INFORMATION& region) {
  return region.State == MEM_COMMIT && (region.Protect & kReadableProtection) != 0 &&
         (region.Protect & PAGE_GUARD) == 0;
}

}  // namespace

bool GuardedCopy(void* destination, const void* source, uint32_t dwords) {
  const DWORD slot = CopySlot();
  if (!GuardInstalled() || slot == TLS_OUT_OF_INDEXES) {
    // Without the handler a fault would end the process: copy only what the address space
    // says is readable.
    if (ReadableDwords(source, dwords) < dwords) return false;
    std::memcpy(destination, source, uint64_t{dwords} * 4);
    return true;
  }
  GuardState guard;
  guard.resume = reinterpret_cast<DWORD64>(MovraGuardedCopyRecover);
  TlsSetValue(slot, &guard);
  const uint32_t copied = MovraGuardedCopyDwords(destination, source, dwords);
  TlsSetValue(slot, nullptr);
  return copied != 0 && !guard.faulted;
}

namespace {

bool RunGuarded(void (*call)(void* context), void* context, uint32_t* code, uintptr_t mark) {
  *code = 0;
  const DWORD slot = CallSlot();
  if (!GuardInstalled() || slot == TLS_OUT_OF_INDEXES) {
    call(context);
    return true;
  }
  // MovraGuardedCall fills the frame in before the call runs, and the handler reads it only
  // after a fault inside the call: nothing but the fault word needs a value first.
  GuardedCallFrame frame;
  frame.fault = 0;
  void* outer = TlsGetValue(slot);
  TlsSetValue(slot, reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&frame) | mark));
  const uint32_t returned = MovraGuardedCall(call, context, &frame);
  TlsSetValue(slot, outer);
  if (returned != 0) return true;
  *code = frame.fault;
  // The fault used the stack's guard page; without a new one the next overflow would end the
  // process.
  if (frame.fault == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
  return false;
}

}  // namespace

bool GuardedCall(void (*call)(void* context), void* context, uint32_t* code) {
  return RunGuarded(call, context, code, 0);
}

bool GuardedRead(void (*call)(void* context), void* context, uint32_t* code) {
  uint32_t ignored;
  return RunGuarded(call, context, code != nullptr ? code : &ignored, kGuardedReadMark);
}

uint32_t ReadableDwords(const void* p, uint32_t dwords) {
  return static_cast<uint32_t>(ReadableBytes(p, size_t{dwords} * 4) / 4);
}

size_t ReadableBytes(const void* p, size_t bytes) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  size_t covered = 0;
  while (covered < bytes) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(reinterpret_cast<void*>(begin + covered), &region, sizeof region) == 0)
      break;
    if (!Readable(region)) break;
    covered = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize - begin;
  }
  return std::min(covered, bytes);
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

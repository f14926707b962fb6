// Reads of memory that may not be readable: a copy that survives access violations, the
// readable run of a range, and the page walks that open no-access pages read-only for a copy
// and close them again; and a call into code that may crash (a compiler library) that survives
// its fault. One exception handler serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quab2gpu {

// Any thread. Copies dwords × 4 bytes; false when reading the source raises an access violation
// (the words before the fault are copied, the rest of the destination is left as it was). Other
// faults, among them writing the destination, are not caught.
bool GuardedCopy(void* destination, const void* source, uint32_t dwords);

// Any thread. Runs call(context) on the calling thread and returns true when it returns. A
// hardware fault raised inside it (access violation, illegal or privileged instruction, integer
// division by zero or overflow, in-page error, misaligned data, stack overflow) abandons the
// call's frames where they are, without unwinding them or running their destructors, and
// GuardedCall returns false with the fault's code in *code. Whatever the call held (locks, heap
// blocks, objects half changed) stays as the fault left it: the caller must drop, never touch,
// the state the call worked on. Software exceptions (throws of any runtime, debugger notices)
// pass by untouched, so code that handles its own keeps working. Natively no fault is caught.
bool GuardedCall(void (*call)(void* context), void* context, uint32_t* code);

// Any thread. GuardedCall for code that reads memory which may turn unreadable under it (guest
// memory read in place): the first touch of a guard page ends the call as a fault too
// (STATUS_GUARD_PAGE_VIOLATION, which takes the page's guard away), where GuardedCall leaves
// guard pages to the code it calls. The fault's code goes to *code when `code` is given (0 when
// the call returns). Natively no fault is caught.
bool GuardedRead(void (*call)(void* context), void* context, uint32_t* code = nullptr);

// Any thread. How many of the dwords from `p` on lie in committed, readable, unguarded pages.
uint32_t ReadableDwords(const void* p, uint32_t dwords);
// Any thread. The same in bytes: how many of the `bytes` bytes from `p` on lie in such pages.
size_t ReadableBytes(const void* p, size_t bytes);

// The size of a page of the address space.
uintptr_t PageSize();

// Pages [begin, end) that one protection call covers, with the protection they had (the
// system's own value: PAGE_* on Windows, PROT_* natively).
struct PageSpan {
  uintptr_t begin;
  uintptr_t end;
  uint32_t protection;
};

// Any thread. The spans of the page-aligned range [begin, end) when every page of it is
// committed with no access at all; false otherwise. Natively a no-access page counts as
// committed while it holds data: one without is as good as released, since reading it could
// only give zeros.
bool NoAccessSpans(uintptr_t begin, uintptr_t end, std::vector<PageSpan>& spans);

// Any thread. Makes the span's pages read-only and keeps what they had in span.protection;
// false when the system refuses.
bool OpenSpanReadOnly(PageSpan& span);

// Any thread. Gives span.protection back to the parts of the span that still have the
// read-only access OpenSpanReadOnly gave; a part changed meanwhile keeps its newer protection.
// Calls `failed` (address, protection, system error) for each part that could not be restored.
void RestoreSpan(const PageSpan& span, void (*failed)(uintptr_t at, uint32_t protection,
                                                      uint32_t error));

}  // namespace quab2gpu

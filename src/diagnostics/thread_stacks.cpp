/*
 * Captures the call stacks of the process's other threads and prints them as text. For each listed
 * thread, CopyThread takes the registers and stack top into a shared buffer and WalkCopy unwinds
 * that copy into plain addresses. StackFrameText gives the addresses names only after the whole
 * capture, when no thread is held suspended by it. DumpThreadStacks runs these steps in order
 * under one mutex and sends each line to the log and to an appended file.
 */
#include "diagnostics/thread_stacks.h"

#include <windows.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "diagnostics/core_log.h"
#include "diagnostics/diagnostics.h"
#include "platform/text.h"
#include "platform/thread_times.h"
#include "platform/wine.h"

namespace quab2gpu {
namespace {

// The copy of a stack's top: up to 1 MiB above the stack pointer, and zeroed room past it so an
// unwind step near the copy's end reads zeros instead of leaving the buffer.
constexpr size_t kStackCopyBytes = 1u << 20;
constexpr size_t kStackCopySlack = 64u << 10;

// Held for a whole dump: DbgHelp's functions are single-threaded, and two threads dumping at once
// could suspend each other with neither left to resume the other.
std::mutex& DumpLock() {
  static std::mutex lock;
  return lock;
}

// The ids of this process's threads but the caller's, in snapshot order.
std::vector<uint32_t> OtherThreadIds() {
  std::vector<uint32_t> ids;
  // A thread snapshot covers the whole system whatever process id is passed, so the loop below
  // compares each entry's owner.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  const DWORD process = GetCurrentProcessId();
  // The caller is left out because a thread that suspends itself cannot go on to resume itself.
  const DWORD self = GetCurrentThreadId();
  THREADENTRY32 entry = {};
  // Thread32First fails unless the size is filled in beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self)
      ids.push_back(entry.th32ThreadID);
  CloseHandle(snapshot);
  return ids;
}

// Suspends the thread only to copy its registers and the top of its stack. Nothing in here may
// allocate, lock or log: the suspended thread may hold the heap's or the log's lock.
bool CopyThread(HANDLE thread, CONTEXT& context, uint8_t* copy, uint64_t& stackLow,
                size_t& copied) {
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
  // SuspendThread may return before the thread has really stopped. Reading its context waits for
  // that, so the stack must not be copied before this call.
  const bool read = GetThreadContext(thread, &context) != FALSE;
  copied = 0;
  stackLow = context.Rsp;
  // The copy is made only from committed, writable pages that are not guard pages, because a fault
  // in it would strike while the other thread is still suspended.
  MEMORY_BASIC_INFORMATION region = {};
  if (read && context.Rsp != 0 &&
      VirtualQuery(reinterpret_cast<const void*>(context.Rsp), &region, sizeof region) != 0 &&
      region.State == MEM_COMMIT && (region.Protect & PAGE_GUARD) == 0 &&
      (region.Protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) != 0) {
    // Stacks grow downwards, so the live part runs from the stack pointer up to the region's end.
    // With 0x5000 bytes between them, 20480 bytes are copied.
    const uint64_t end = reinterpret_cast<uint64_t>(region.BaseAddress) + region.RegionSize;
    copied = static_cast<size_t>(std::min<uint64_t>(end - context.Rsp, kStackCopyBytes));
    std::memcpy(copy, reinterpret_cast<const void*>(context.Rsp), copied);
  }
  // Reached whether or not the registers and the stack could be read, so each successful
  // suspension is matched by one resume.
  ResumeThread(thread);
  // True even when no stack was copied: WalkCopy then records the instruction pointer alone and
  // stops at its bounds check.
  return read;
}

// Walks the copied stack. Registers that point into the thread's stack are moved into the copy
// before each step, so the unwind reads only the copy and stops where the copy ends.
void WalkCopy(CONTEXT context, uint8_t* copy, uint64_t stackLow, size_t copied,
              ThreadStack& stack) {
  const uint64_t copyLow = reinterpret_cast<uint64_t>(copy);
  DWORD64* registers[] = {&context.Rax, &context.Rcx, &context.Rdx, &context.Rbx,
                          &context.Rsp, &context.Rbp, &context.Rsi, &context.Rdi,
                          &context.R8,  &context.R9,  &context.R10, &context.R11,
                          &context.R12, &context.R13, &context.R14, &context.R15};
  while (stack.frames < kStackFrames) {
    // A zero instruction pointer ends the chain; an unwind step that read its return address from
    // the zeroed room ends here as well.
    if (context.Rip == 0) break;
    stack.addresses[stack.frames++] = context.Rip;
    // Repeated for each frame because a step reloads saved registers from the copy, and those
    // values still point into the real stack. With stackLow 0x1000 and copyLow 0x9000, 0x1040
    // becomes 0x9040; values outside the copied range stay as they are.
    for (DWORD64* value : registers)
      if (*value >= stackLow && *value < stackLow + copied) *value = *value - stackLow + copyLow;
    // The eight bytes at the stack pointer must lie wholly inside the copy, since the leaf case
    // below reads them directly.
    if (context.Rsp < copyLow || context.Rsp + 8 > copyLow + copied) break;
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &imageBase, nullptr);
    if (function != nullptr) {
      void* handlerData = nullptr;
      DWORD64 establisher = 0;
      // Rewrites the context in place into the caller's: Rip becomes the return address and Rsp
      // moves above the finished frame. No exception handler is looked for or run.
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context,
                       &handlerData, &establisher, nullptr);
    } else {
      // A leaf function: its return address is on top of the stack.
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += 8;
    }
    // Beyond the copied bytes there is only zeroed room, so an address from a step that ended
    // there is not recorded.
    if (context.Rsp > copyLow + copied) break;
  }
}

// The first call sets up the symbol handler and later calls reuse it. A failed set-up is not tried
// again; frames whose symbol lookup fails are still printed as module and offset.
HANDLE SymbolProcess() {
  static const bool ready = [] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);  // 22
    return SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  (void)ready;
  return GetCurrentProcess();
}

// The file is null when it could not be opened; the log then still gets the line.
void StackDumpLine(FILE* file, const std::string& line) {
  CoreLog(CoreLevel::kError, line);
  if (file) {
    std::fputs(line.c_str(), file);
    std::fputs("\n", file);
  }
}

}  // namespace

std::vector<ThreadStack> CaptureThreadStacks() {
  const std::vector<uint32_t> ids = OtherThreadIds();
  std::vector<ThreadStack> stacks(ids.size());
  // Allocated once, before any thread is suspended, because an allocation made during a suspension
  // could wait for a heap lock the stopped thread holds.
  std::vector<uint8_t> copy(kStackCopyBytes + kStackCopySlack, 0);
  for (size_t i = 0; i < ids.size(); ++i) {
    stacks[i].id = ids[i];
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT |
                                   THREAD_QUERY_INFORMATION,
                               FALSE, ids[i]);
    // The entry keeps its id and 0 frames, which DumpThreadStacks skips.
    if (!thread) continue;
    alignas(16) CONTEXT context = {};
    uint64_t stackLow = 0;
    size_t copied = 0;
    const bool read = CopyThread(thread, context, copy.data(), stackLow, copied);
    CloseHandle(thread);
    if (read) WalkCopy(context, copy.data(), stackLow, copied, stacks[i]);
    // The next thread's copy must not see this one's bytes past its own end.
    std::memset(copy.data(), 0, std::min(copy.size(), copied + kStackCopySlack));
  }
  return stacks;
}

std::string StackFrameText(uint64_t address) {
  HANDLE process = SymbolProcess();
  HMODULE module = nullptr;
  std::string moduleName = "?";
  uint64_t moduleBase = 0;
  // The address stands in for a module name here, and the module's reference count is left alone,
  // so there is nothing to release afterwards.
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(address), &module) &&
      module) {
    // A module's handle is its load address, which the form without a symbol subtracts to print an
    // offset.
    moduleBase = reinterpret_cast<uint64_t>(module);
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring_view name(path, length);
    const size_t slash = name.find_last_of(L'\\');
    if (slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
    moduleName = WideToUtf8(name);
    if (moduleName.empty()) moduleName = "?";
  }

  // SYMBOL_INFO ends in a name of variable length, so the buffer adds room behind the structure,
  // and MaxNameLen tells the symbol handler how much it may fill.
  alignas(SYMBOL_INFO) char symbolSpace[sizeof(SYMBOL_INFO) + 256] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbolSpace);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 255;
  DWORD64 displacement = 0;
  const bool named = SymFromAddr(process, address, &displacement, symbol) != FALSE;
  IMAGEHLP_LINE64 line = {};
  line.SizeOfStruct = sizeof line;
  DWORD lineDisplacement = 0;
  const bool lined = named && SymGetLineFromAddr64(process, address, &lineDisplacement, &line) &&
                     line.FileName != nullptr;

  // Longer texts are cut to 511 characters by snprintf, which still ends them with a zero.
  char text[512];
  if (named && lined)
    std::snprintf(text, sizeof text, "%s!%s+0x%llx (%s:%lu)", moduleName.c_str(), symbol->Name,
                  static_cast<unsigned long long>(displacement), line.FileName,
                  static_cast<unsigned long>(line.LineNumber));
  else if (named)
    std::snprintf(text, sizeof text, "%s!%s+0x%llx", moduleName.c_str(), symbol->Name,
                  static_cast<unsigned long long>(displacement));
  else
    std::snprintf(text, sizeof text, "%s+0x%llx", moduleName.c_str(),
                  static_cast<unsigned long long>(address - moduleBase));
  return text;
}

void DumpThreadStacks(const char* reason) {
  std::lock_guard<std::mutex> hold(DumpLock());
  const std::vector<ThreadStack> stacks = CaptureThreadStacks();
  // Comes after the capture on purpose: loading symbols takes locks and memory that a suspended
  // thread might hold.
  SymbolProcess();
  FILE* file = std::fopen("movra_stacks.txt", "a");
  StackDumpLine(file, "movra: thread stacks (" + std::string(reason ? reason : "") + "), " +
                          std::to_string(stacks.size()) + " threads");
  for (const ThreadStack& stack : stacks) {
    // The header line has already counted these threads, so its number can be larger than the
    // number of stacks listed.
    if (stack.frames == 0) continue;
    StackDumpLine(file, "  thread " + std::to_string(stack.id) + " " + ThreadDescription(stack.id));
    for (int32_t i = 0; i < stack.frames; ++i)
      StackDumpLine(file, "    " + StackFrameText(stack.addresses[i]));
  }
  if (file) std::fclose(file);
}

void LogThreadStacks(const char* reason) {
  if (RunningUnderWine()) {
    CoreLog(CoreLevel::kWarning, "movra: " + std::string(reason ? reason : "") +
                                     " (thread stacks not written under Wine)");
    return;
  }
  DumpThreadStacks(reason);
}

}  // namespace quab2gpu

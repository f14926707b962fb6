// The Win32 form: GetThreadTimes through a duplicate of the thread's handle; the thread
// object's own handle belongs to the threading library once the thread is detached.
#include "platform/thread_times.h"

#include <windows.h>

#include <tlhelp32.h>

#include <pthread.h>

#include "platform/text.h"

namespace quab2gpu {

// The copy has its own lifetime: it still names the thread after the library has closed the
// original handle or the thread has exited. DUPLICATE_SAME_ACCESS carries over the original's
// rights, so the access argument of 0 is ignored.
ThreadCpuClock OpenThreadCpuClock(std::thread& thread) {
  HANDLE native = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
  HANDLE copy = nullptr;
  if (!native || !DuplicateHandle(GetCurrentProcess(), native, GetCurrentProcess(), &copy, 0,
                                  FALSE, DUPLICATE_SAME_ACCESS))
    return {};
  return {reinterpret_cast<uintptr_t>(copy), true};
}

// Sums kernel and user time over the thread's whole life. A total of 50,000 ticks, which is 5 ms,
// returns 5,000,000. Failure also returns 0, so callers cannot tell it from a thread that has not
// run yet.
uint64_t ThreadCpuNs(const ThreadCpuClock& clock) {
  FILETIME created, exited, kernel, user;
  if (!clock.open || !GetThreadTimes(reinterpret_cast<HANDLE>(clock.id), &created, &exited,
                                     &kernel, &user))
    return 0;
  auto ticks = [](const FILETIME& t) {
    return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100-ns units
}

namespace {

uint64_t Ticks(const FILETIME& t) { return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; }

// UTF-8 cut to `limit` bytes without splitting a character.
std::string CutUtf8(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte dropped. While it is a continuation byte, the cut would fall
  // inside a character, so it moves back to the lead byte, which is dropped too: with a three-byte
  // character at 126 to 128, a limit of 127 keeps 126 bytes.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

std::string DescriptionOf(HANDLE thread) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up at run time because older Windows versions lack the export; the description is then
  // empty.
  static const GetDescription get = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? GetProcAddress(kernel, "GetThreadDescription") : nullptr;
    return reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(proc));
  }();
  PWSTR wide = nullptr;
  if (!get || FAILED(get(thread, &wide)) || !wide) return {};
  std::string text = CutUtf8(WideToUtf8(wide), 127);
  LocalFree(wide);
  return text;
}

}  // namespace

// Times are in 100-ns ticks here, not nanoseconds as in ThreadCpuNs.
bool ListProcessThreadTimes(std::vector<ProcessThreadTime>& out) {
  out.clear();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD process = GetCurrentProcessId();
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // A thread snapshot covers the whole system whatever process id is passed, so other processes'
    // threads are filtered out here.
    if (entry.th32OwnerProcessID != process) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    // A thread can end between the snapshot and this call; it is left out and the listing goes on.
    if (!thread) continue;
    FILETIME created, exited, kernel, user;
    if (GetThreadTimes(thread, &created, &exited, &kernel, &user))
      out.push_back({entry.th32ThreadID, Ticks(kernel) + Ticks(user), DescriptionOf(thread)});
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return true;
}

std::string ThreadDescription(uint32_t id) {
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!thread) return {};
  std::string text = DescriptionOf(thread);
  CloseHandle(thread);
  return text;
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace quab2gpu

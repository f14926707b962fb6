// The POSIX form: process_vm_readv on the own process copies what is readable and stops at the
// first page that is not, without a signal handler; mincore tells mapped pages and those that
// hold data; /proc/self/maps gives a range's protections for the restore.
#include "platform/guarded_copy.h"

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quab2gpu {
namespace {

constexpr size_t kProbesPerCall = 256;

// Bytes read from `source` into `destination`, stopping at the first unreadable byte.
size_t ReadOwn(void* destination, const void* source, size_t bytes) {
  if (bytes == 0) return 0;
  iovec local{destination, bytes};
  iovec remote{const_cast<void*>(source), bytes};
  const ssize_t read = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return read > 0 ? static_cast<size_t>(read) : 0;
}

// How many of the `pages` pages from the page-aligned `first` on read, one byte of each
// probed; one system call per kProbesPerCall pages.
size_t ReadablePages(uintptr_t first, size_t pages) {
  const uintptr_t page = PageSize();
  unsigned char sink[kProbesPerCall];
  iovec probes[kProbesPerCall];
  size_t readable = 0;
  while (readable < pages) {
    const size_t n = std::min(pages - readable, kProbesPerCall);
    for (size_t i = 0; i < n; ++i)
      probes[i] = {reinterpret_cast<void*>(first + (readable + i) * page), 1};
    iovec local{sink, n};
    const ssize_t read = process_vm_readv(getpid(), &local, 1, probes, n, 0);
    const size_t got = read > 0 ? static_cast<size_t>(read) : 0;
    readable += got;
    if (got < n) break;
  }
  return readable;
}

}  // namespace

bool GuardedCopy(void* destination, const void* source, uint32_t dwords) {
  const size_t bytes = size_t{dwords} * 4;
  size_t copied;
  if ((reinterpret_cast<uintptr_t>(source) & 3) == 0) {
    // Faults come at page boundaries, so an aligned copy stops between two words.
    copied = ReadOwn(destination, source, bytes);
  } else {
    // Through a buffer, so a word across the fault leaves its destination as it was.
    uint32_t buffer[1024];
    copied = 0;
    while (copied < bytes) {
      const size_t want = std::min(bytes - copied, sizeof buffer);
      const size_t got = ReadOwn(buffer, static_cast<const uint8_t*>(source) + copied, want);
      std::memcpy(static_cast<uint8_t*>(destination) + copied, buffer, got & ~size_t{3});
      copied += got & ~size_t{3};
      if (got < want) break;
    }
  }
  if (copied == bytes) return true;
  // The system call reports a destination it cannot write like a source it cannot read; the
  // word where it stopped is touched so that a bad destination faults as it would on Windows.
  volatile uint32_t* stop = static_cast<uint32_t*>(destination) + copied / 4;
  *stop = *stop;
  return false;
}

// Nothing native calls into a library that may crash; the call runs unguarded.
bool GuardedCall(void (*call)(void* context), void* context, uint32_t* code) {
  call(context);
  *code = 0;
  return true;
}

bool GuardedRead(void (*call)(void* context), void* context, uint32_t* code) {
  call(context);
  if (code != nullptr) *code = 0;
  return true;
}

uint32_t ReadableDwords(const void* p, uint32_t dwords) {
  return static_cast<uint32_t>(ReadableBytes(p, size_t{dwords} * 4) / 4);
}

size_t ReadableBytes(const void* p, size_t bytes) {
  if (bytes == 0) return 0;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t page = PageSize();
  const uintptr_t first = begin & ~(page - 1);
  const size_t pages = static_cast<size_t>((begin + bytes - 1 - first) / page + 1);
  const size_t readable = ReadablePages(first, pages);
  if (readable == 0) return 0;
  const size_t covered = first + readable * page - begin;
  return std::min(covered, bytes);
}

uintptr_t PageSize() {
  static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

bool NoAccessSpans(uintptr_t begin, uintptr_t end, std::vector<PageSpan>& spans) {
  const uintptr_t page = PageSize();
  if (end <= begin) return true;
  const size_t pages = (end - begin) / page;
  // mincore fails with ENOMEM when a page of the range is not mapped at all.
  std::vector<unsigned char> resident(pages);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return false;
  for (unsigned char r : resident)
    if ((r & 1) == 0) return false;
  // No page of it may read: a single readable one shows the pages are not all no-access.
  for (size_t i = 0; i < pages; ++i)
    if (ReadablePages(begin + i * page, 1) != 0) return false;
  spans.push_back({begin, end, PROT_NONE});
  return true;
}

bool OpenSpanReadOnly(PageSpan& span) {
  return mprotect(reinterpret_cast<void*>(span.begin), span.end - span.begin, PROT_READ) == 0;
}

void RestoreSpan(const PageSpan& span,
                 void (*failed)(uintptr_t at, uint32_t protection, uint32_t error)) {
  // The read-only parts first, the protection calls after the file is closed: they change the
  // list being read.
  std::vector<std::pair<uintptr_t, uintptr_t>> parts;
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) {
    failed(span.begin, span.protection, static_cast<uint32_t>(errno));
    return;
  }
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    const bool whole = std::strchr(line, '\n') != nullptr;
    unsigned long low, high;
    char permissions[5];
    if (std::sscanf(line, "%lx-%lx %4s", &low, &high, permissions) == 3) {
      const uintptr_t from = std::max<uintptr_t>(low, span.begin);
      const uintptr_t to = std::min<uintptr_t>(high, span.end);
      if (from < to && std::strncmp(permissions, "r--", 3) == 0) parts.emplace_back(from, to);
    }
    // A line longer than the buffer (a long path) is skipped to its end.
    while (!whole && std::fgets(line, sizeof line, maps) && !std::strchr(line, '\n')) {
    }
  }
  std::fclose(maps);
  for (const auto& [from, to] : parts)
    if (mprotect(reinterpret_cast<void*>(from), to - from, static_cast<int>(span.protection)) != 0)
      failed(from, span.protection, static_cast<uint32_t>(errno));
}

}  // namespace quab2gpu

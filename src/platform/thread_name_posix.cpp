// The POSIX form: the name, cut to the 15 characters the system keeps, as pthread's name.
#include "platform/thread_name.h"

#include <pthread.h>

namespace quab2gpu {

void NameThisThread(const wchar_t* name) {
  char narrow[16];
  size_t n = 0;
  // Thread names are ASCII; anything else becomes '?'.
  for (; name[n] != L'\0' && n + 1 < sizeof narrow; ++n)
    narrow[n] = name[n] > 0 && name[n] < 0x80 ? static_cast<char>(name[n]) : '?';
  narrow[n] = '\0';
  pthread_setname_np(pthread_self(), narrow);
}

}  // namespace quab2gpu

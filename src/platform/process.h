// The process's environment and its end.
#pragma once

#include <filesystem>
#include <optional>

namespace quab2gpu {

// Any thread. Ends the process at once with `code`: no destructors, no exit handlers, other
// threads stopped where they are (TerminateProcess; natively _exit).
[[noreturn]] void EndProcessNow(int code);

// Any thread. Sets the variable (value non-null) or removes it, in both environments: the C
// runtime's, which getenv reads, and the process's own, which child processes inherit and
// GetEnvironmentVariable reads (natively they are one).
void SetEnvironmentValue(const char* name, const char* value);

// Any thread. Whether the process's own environment holds the variable with a non-empty value.
bool ProcessEnvironmentHas(const char* name);

// Any thread. The variable as a path in the system's own text (wide on Windows); nullopt when
// it is not set.
std::optional<std::filesystem::path> EnvironmentPath(const char* name);

}  // namespace quab2gpu

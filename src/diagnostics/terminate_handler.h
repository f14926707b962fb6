// The process's terminate handler: an exception nobody caught (or any other way into
// std::terminate) leaves one line in the log before the process ends.
#pragma once

#include <exception>
#include <string>

namespace quab2gpu {

// Whatever thread reaches std::terminate. Logs "CRASH: std::terminate (<exception>): <context>"
// (the context from Host::crashContext), lets the log drain, flushes every C stream and aborts.
[[noreturn]] void TerminateHandler();

// Any thread, any number of times: installs TerminateHandler with std::set_terminate on the
// first call only. DrawWorkerCount calls it, so it is in place once draws are routed.
void InstallTerminateHandler();

// The text of the handler's parentheses: what() of a std::exception, "?" for anything else
// and for no exception.
std::string TerminateExceptionText(std::exception_ptr exception);

}  // namespace quab2gpu

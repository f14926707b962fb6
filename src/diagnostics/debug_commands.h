// The debug server's command dispatch: one request line in, one JSON reply line out.
#pragma once

#include <string>
#include <string_view>

namespace quab2gpu {

struct DebugReply {
  std::string text;  // the reply without its line feed
  bool close;        // the line named no command: the connection is to be closed after the reply
};

// A client thread. Interprets one request line (without its line end) and runs its command.
DebugReply DebugCommandReply(std::string_view line);
// The same, the reply text only.
std::string DebugCommand(std::string_view line);

}  // namespace quab2gpu

#include "diagnostics/debug_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "debug_protocol/line_framing.h"
#include "debug_protocol/replies.h"
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_state.h"
#include "diagnostics/diagnostics.h"
#include "platform/address_wait.h"
#include "platform/thread_name.h"

namespace quab2gpu {
namespace {

struct ServerCounters {
  std::atomic<uint32_t> clients{0};
  std::atomic<uint64_t> ended{0};
};
// Never destroyed: detached client threads may still count while the process ends.
ServerCounters& Counters() {
  static ServerCounters* counters = new ServerCounters;
  return *counters;
}

// Sends all of `text`; a short send is continued. False when the connection failed.
bool SendAll(SOCKET s, const std::string& text) {
  for (size_t sent = 0; sent < text.size();) {
    const int n = send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Closes a connection the server ends while the client may still be sending: the reply is sent
// first, then the sending side is shut and what the client still sends is read away (a little,
// for at most 2 s), so that closing with unread bytes does not reset the connection before the
// client has read the reply.
void CloseAfterReply(SOCKET s) {
  shutdown(s, SD_SEND);
  DWORD timeoutMs = 2000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof timeoutMs);
  char sink[4096];
  for (size_t drained = 0; drained < (1u << 20);) {
    const int n = recv(s, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  closesocket(s);
}

void EndClient(SOCKET s, bool closeAfterReply) {
  if (closeAfterReply) {
    CloseAfterReply(s);
  } else {
    closesocket(s);
  }
  ServerCounters& counters = Counters();
  counters.clients.fetch_sub(1);
  counters.ended.fetch_add(1);
  WakeAllWaiters(counters.ended);
}

// One thread per accepted connection; owns and closes the socket.
void DebugClient(SOCKET s) {
  NameThisThread(L"debug client");
  LineFramer framer;
  std::string line;
  char chunk[4096];
  while (true) {
    const int n = recv(s, chunk, sizeof chunk, 0);
    if (n <= 0) break;  // closed by the peer, or failed: a partial line is dropped
    framer.Append(chunk, static_cast<size_t>(n));
    for (LineFramer::Next next; (next = framer.Take(&line)) != LineFramer::Next::kNone;) {
      if (next == LineFramer::Next::kTooLong) {
        SendAll(s, ReplyError("line too long (64 KiB at most)") + "\n");
        EndClient(s, true);
        return;
      }
      const DebugReply reply = DebugCommandReply(line);
      if (!SendAll(s, reply.text + "\n")) {
        EndClient(s, false);
        return;
      }
      // A line that names no command (a web page's request sent to the port, say) ends the
      // connection before anything else it sent is read.
      if (reply.close) {
        EndClient(s, true);
        return;
      }
    }
  }
  EndClient(s, false);
}

void AcceptLoop(SOCKET listener) {
  NameThisThread(L"debug server");
  ServerCounters& counters = Counters();
  while (true) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      LogPrintf("debug: accept failed (%d): the server stops taking clients", WSAGetLastError());
      return;
    }
    // Counted here, before the client thread runs, so no ninth client slips in between.
    if (counters.clients.fetch_add(1) >= kMaxDebugClients) {
      counters.clients.fetch_sub(1);
      SendAll(s, ReplyError("too many debug clients (8 at most)") + "\n");
      shutdown(s, SD_SEND);
      closesocket(s);
      continue;
    }
    try {
      std::thread(DebugClient, s).detach();
    } catch (const std::system_error&) {
      // No thread for it (the process is out of threads or memory): the client is turned away.
      counters.clients.fetch_sub(1);
      closesocket(s);
    }
  }
}

// Listens on 127.0.0.1:port; the port listened on, 0 on failure. `shown` is the value to log.
uint16_t Listen(uint16_t port, int shown, SOCKET* listener) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    LogPrintf("debug: can't listen on 127.0.0.1:%d", shown);
    return 0;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No other process may take the port over while it is ours.
  BOOL exclusive = TRUE;
  if (s != INVALID_SOCKET)
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  int length = sizeof address;
  if (s == INVALID_SOCKET ||
      bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    LogPrintf("debug: can't listen on 127.0.0.1:%d", shown);
    return 0;
  }
  const uint16_t bound = ntohs(address.sin_port);
  LogPrintf("debug: listening on 127.0.0.1:%d (tools/movractl.py)", port ? shown : bound);
  *listener = s;
  return bound;
}

// The listener thread of StartDebugServer.
void DebugServerThread(int port) {
  NameThisThread(L"debug server");
  SOCKET listener;
  if (Listen(static_cast<uint16_t>(port), port, &listener)) AcceptLoop(listener);
}

}  // namespace

// Never destroyed: client threads may still wait on its signal while the process ends, and a
// condition variable must not be destroyed under a waiter.
DebugServerState& DebugState() {
  static DebugServerState* state = new DebugServerState;
  return *state;
}

void StartDebugServer() {
  const char* debug = std::getenv("MOVRA_DEBUG");
  if (!debug || !*debug || debug[0] == '0') return;
  int port = kDefaultDebugPort;
  if (const char* text = std::getenv("MOVRA_DEBUG_PORT")) {
    port = std::atoi(text);
    if (port < 1 || port > 65535) {
      LogPrintf("debug: MOVRA_DEBUG_PORT \"%s\" is no port (1 to 65535): no debug server", text);
      return;
    }
  }
  try {
    std::thread(DebugServerThread, port).detach();
  } catch (const std::system_error&) {
    LogPrintf("debug: can't listen on 127.0.0.1:%d", port);
  }
}

uint16_t StartDebugListener(uint16_t port) {
  SOCKET listener;
  const uint16_t bound = Listen(port, port, &listener);
  if (!bound) return 0;
  try {
    std::thread(AcceptLoop, listener).detach();
  } catch (const std::system_error&) {
    closesocket(listener);
    return 0;
  }
  return bound;
}

uint32_t DebugClientCount() { return Counters().clients.load(); }

std::atomic<uint64_t>& DebugConnectionsEnded() { return Counters().ended; }

std::atomic<int32_t>& DrawPairCollection() {
  static std::atomic<int32_t> state{0};
  return state;
}

void AdvanceDrawPairRequest() {
  std::atomic<int32_t>& state = DrawPairCollection();
  int32_t was = state.load();
  if (was != 0) state.compare_exchange_strong(was, was == 1 ? 2 : 0);
}

}  // namespace quab2gpu

// A loopback client of the debug server for tests, and the one listener per test process it
// connects to.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "diagnostics/debug_server.h"

namespace quab2gpu {

// One listener per test process, on a port the system picks.
inline uint16_t ServerPort() {
  static const uint16_t port = StartDebugListener(0);
  return port;
}

// A loopback client whose reads give up after 30 s, so a missing reply fails the case.
class Client {
 public:
  Client() {
    const uint16_t port = ServerPort();  // the server's start also starts Winsock
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    DWORD timeoutMs = 30000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof timeoutMs);
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  void Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const int n = send(s_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }
  // The next reply line without its line feed; "<closed>" when the server closed first.
  std::string Line() {
    while (true) {
      const size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        return line;
      }
      char chunk[4096];
      const int n = recv(s_, chunk, sizeof chunk, 0);
      if (n <= 0) return n == 0 ? "<closed>" : "<error " + std::to_string(WSAGetLastError()) + ">";
      pending_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
  std::string pending_;
};

}  // namespace quab2gpu

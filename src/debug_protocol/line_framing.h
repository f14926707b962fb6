// The debug server's request framing: received bytes in, whole lines out. A line ends at a line
// feed; one carriage return before it is dropped; empty lines are skipped. A line longer than
// kMaxDebugLineBytes (its line feed not counted) is refused, so a client cannot make the server
// hold an unbounded partial line. Free of Windows headers.
#pragma once

#include <cstddef>
#include <string>

namespace quab2gpu {

constexpr size_t kMaxDebugLineBytes = 64 * 1024;

// One per connection, used by its client thread only.
class LineFramer {
 public:
  enum class Next {
    kNone,     // no whole line yet: receive more
    kLine,     // *line holds the next line, without its line end
    kTooLong,  // a line passed the limit: the connection is to be closed
  };

  // Appends received bytes. After kTooLong nothing more is kept.
  void Append(const char* data, size_t size);
  // The next whole non-empty line.
  Next Take(std::string* line);
  // Bytes held of lines not yet whole (for tests).
  size_t Pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;    // first byte of the partial line
  size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
  bool tooLong_ = false;
};

}  // namespace quab2gpu

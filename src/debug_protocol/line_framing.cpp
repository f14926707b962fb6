/*
 * Collects received bytes in one buffer and cuts them into lines. The caller alternates Append
 * with repeated Take calls until Take returns kNone; start_ and scanned_ carry the progress
 * between calls. Once a line is too long the buffer is released and each later Take reports
 * kTooLong again.
 */
#include "debug_protocol/line_framing.h"

#include <cstring>

namespace quab2gpu {

void LineFramer::Append(const char* data, size_t size) {
  if (tooLong_ || size == 0) return;
  // Lines already handed out are dropped before the buffer grows, so it holds at most one
  // partial line beside the new bytes.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, size);
}

LineFramer::Next LineFramer::Take(std::string* line) {
  while (!tooLong_) {
    const size_t pending = buffer_.size() - start_;
    const char* begin = buffer_.data() + start_;
    const void* feed = scanned_ < pending
                           ? std::memchr(begin + scanned_, '\n', pending - scanned_)
                           : nullptr;
    if (!feed) {
      // The next call searches only newly appended bytes, so a line arriving in small pieces is
      // not rescanned from its start. Exactly kMaxDebugLineBytes may still wait, since a line feed
      // could come next.
      scanned_ = pending;
      if (pending > kMaxDebugLineBytes) break;
      return Next::kNone;
    }
    size_t length = static_cast<const char*>(feed) - begin;
    if (length > kMaxDebugLineBytes) break;
    const size_t next = start_ + length + 1;
    if (length > 0 && begin[length - 1] == '\r') --length;
    line->assign(begin, length);
    start_ = next;
    scanned_ = 0;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    }
    if (!line->empty()) return Next::kLine;
  }
  tooLong_ = true;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = scanned_ = 0;
  return Next::kTooLong;
}

}  // namespace quab2gpu

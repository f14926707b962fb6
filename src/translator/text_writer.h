// Text building for the emitters without a temporary string or a formatting call per piece:
// TextWriter appends to the end of a std::string through a cursor, FixedText holds a short
// piece (an operand, a register name) that a line repeats. Decimals and the fixed-point numbers
// of the fetch texts come out as printf writes them. Free of Windows headers; any thread, one
// writer a string.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace quab2gpu {

// Copies `count` characters, at most 64, with a few overlapping moves: the emitters' pieces are
// short, where a call to memcpy or a string instruction costs more than the copy. A constant
// count folds to its moves.
[[gnu::always_inline]] inline void CopyShort(char* to, const char* from, size_t count) {
  if (count >= 16) {
    std::memcpy(to, from, 16);
    if (count > 32) std::memcpy(to + 16, from + 16, 16);
    if (count > 48) std::memcpy(to + 32, from + 32, 16);
    if (count > 16) std::memcpy(to + count - 16, from + count - 16, 16);
  } else if (count >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + count - 8, from + count - 8, 8);
  } else if (count >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + count - 4, from + count - 4, 4);
  } else if (count != 0) {
    to[0] = from[0];
    to[count / 2] = from[count / 2];
    to[count - 1] = from[count - 1];
  }
}

// Writes `value` in decimal at `out`, which has room for 10 characters; returns the count.
[[gnu::always_inline]] inline size_t WriteDecimal(char* out, uint32_t value) {
  if (value < 10) {
    out[0] = static_cast<char>('0' + value);
    return 1;
  }
  if (value < 100) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return 2;
  }
  if (value < 1000) {  // float constants reach 255
    out[0] = static_cast<char>('0' + value / 100);
    out[1] = static_cast<char>('0' + value / 10 % 10);
    out[2] = static_cast<char>('0' + value % 10);
    return 3;
  }
  char digits[10];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t k = 0; k < n; ++k) out[k] = digits[n - 1 - k];
  return n;
}

// Writes `value` as printf's "%.<decimals>f" does, at `out`, which has room for 48 characters;
// returns the count. The multiples of 1/16 with four decimals and of 1/2 with one, which are
// all the LOD bias and texel offset fields hold, are exact in those decimals and written here;
// anything else goes through snprintf.
inline size_t WriteFixed(char* out, double value, int decimals) {
  const double scale = decimals == 4 ? 16.0 : decimals == 1 ? 2.0 : 0.0;
  const double scaled = value * scale;
  const bool exact = scale != 0.0 && scaled == std::floor(scaled) &&
                     std::fabs(scaled) <= 1048576.0 && !(value == 0.0 && std::signbit(value));
  if (!exact) {
    const int n = std::snprintf(out, 48, "%.*f", decimals, value);
    return n > 0 ? (n < 48 ? static_cast<size_t>(n) : 47) : 0;
  }
  const int64_t k = static_cast<int64_t>(scaled);
  const uint64_t magnitude = static_cast<uint64_t>(k < 0 ? -k : k);
  const uint64_t unit = static_cast<uint64_t>(scale);
  size_t n = 0;
  if (k < 0) out[n++] = '-';
  n += WriteDecimal(out + n, static_cast<uint32_t>(magnitude / unit));
  out[n++] = '.';
  // 1/16 is 625 ten-thousandths, 1/2 is 5 tenths.
  uint32_t fraction = static_cast<uint32_t>(magnitude % unit) * (decimals == 4 ? 625u : 5u);
  for (int d = decimals - 1; d >= 0; --d) {
    out[n + static_cast<size_t>(d)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return n + static_cast<size_t>(decimals);
}

// A number for Put, written in decimal.
struct DecimalText {
  uint32_t value;
};

// Appends to the end of `text`: pieces are copied into a small buffer on the writer and the
// buffer goes onto the string in one append when it fills and at the end, so a line costs one
// append and no zero-filled room. `text` holds exactly what was written after Finish or the
// destructor, and must not be touched (nor a piece taken from it) while the writer is open.
// `expected`, when given, is reserved ahead on the string.
class TextWriter {
 public:
  explicit TextWriter(std::string& text, size_t expected = 0) : text_(text) {
    if (expected != 0) text.reserve(text.size() + expected);
  }
  ~TextWriter() { Finish(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  [[gnu::always_inline]] void Put(std::string_view piece) {
    if (piece.size() <= 64) {
      Need(piece.size());
      CopyShort(cursor_, piece.data(), piece.size());
      cursor_ += piece.size();
      return;
    }
    PutLong(piece);
  }
  [[gnu::always_inline]] void Put(char c) {
    Need(1);
    *cursor_++ = c;
  }
  [[gnu::always_inline]] void Decimal(uint32_t value) {
    Need(10);
    cursor_ += WriteDecimal(cursor_, value);
  }
  [[gnu::always_inline]] void Put(DecimalText number) { Decimal(number.value); }
  void Fixed(double value, int decimals) {
    Need(48);
    cursor_ += WriteFixed(cursor_, value, decimals);
  }
  void Blanks(size_t count) {
    if (count > kBuffer - 16) {
      Flush();
      text_.append(count, ' ');
      return;
    }
    // Whole blocks of 16 blanks, the last one past the count: a line's indent is a few of them.
    Need(count + 16);
    for (size_t k = 0; k < count; k += 16) std::memcpy(cursor_ + k, kBlanks, 16);
    cursor_ += count;
  }
  void Finish() {
    if (open_) Flush();
    open_ = false;
  }

  // Room for `count` characters, at most kRoom, written through the returned cursor and ended
  // by Commit with the cursor past the last one; nothing else is put in between.
  static constexpr size_t kRoom = 256;
  [[gnu::always_inline]] char* Reserve(size_t count) {
    Need(count);
    return cursor_;
  }
  [[gnu::always_inline]] void Commit(char* end) { cursor_ = end; }

 private:
  static constexpr size_t kBuffer = 512;
  static constexpr char kBlanks[17] = "                ";

  [[gnu::always_inline]] void Need(size_t count) {
    if (static_cast<size_t>(buffer_ + kBuffer - cursor_) < count) Flush();
  }
  // Out of line, so the pieces' writes stay small enough to inline.
  [[gnu::noinline]] void Flush() {
    text_.append(buffer_, static_cast<size_t>(cursor_ - buffer_));
    cursor_ = buffer_;
  }
  [[gnu::noinline]] void PutLong(std::string_view piece) {
    if (piece.size() > static_cast<size_t>(buffer_ + kBuffer - cursor_)) {
      Flush();
      if (piece.size() > kBuffer) {
        text_.append(piece);
        return;
      }
    }
    std::memcpy(cursor_, piece.data(), piece.size());
    cursor_ += piece.size();
  }

  std::string& text_;
  char* cursor_ = buffer_;
  bool open_ = true;
  char buffer_[kBuffer];
};

// The writer of a text that may have one open already: the lines of a translation share the
// writer its control-flow walk keeps open on the body, a line written on its own (a single
// emitter call) opens one of its own for the line.
class OpenWriter {
 public:
  OpenWriter(TextWriter* open, std::string& text) : out_(open) {
    if (out_ == nullptr) out_ = &own_.emplace(text);
  }
  TextWriter& Out() { return *out_; }

 private:
  std::optional<TextWriter> own_;
  TextWriter* out_;
};

// A short text of at most 63 characters; what would not fit is dropped (the emitters' pieces
// stay far below that).
class FixedText {
 public:
  [[gnu::always_inline]] void Put(std::string_view piece) {
    if (piece.size() > kCapacity - size_) piece = piece.substr(0, kCapacity - size_);
    CopyShort(text_ + size_, piece.data(), piece.size());
    size_ += piece.size();
  }
  [[gnu::always_inline]] void Put(char c) {
    if (size_ < kCapacity) text_[size_++] = c;
  }
  [[gnu::always_inline]] void Decimal(uint32_t value) {
    if (kCapacity - size_ >= 10) {
      size_ += WriteDecimal(text_ + size_, value);
      return;
    }
    char digits[10];
    Put(std::string_view(digits, WriteDecimal(digits, value)));
  }
  [[gnu::always_inline]] void Put(DecimalText number) { Decimal(number.value); }
  std::string_view View() const { return std::string_view(text_, size_); }
  bool Empty() const { return size_ == 0; }

  // Room for `count` characters at the end, written through the returned cursor and ended by
  // Commit with the cursor past the last one; null when they might not fit.
  [[gnu::always_inline]] char* Reserve(size_t count) {
    return count <= kCapacity - size_ ? text_ + size_ : nullptr;
  }
  [[gnu::always_inline]] void Commit(char* end) { size_ = static_cast<size_t>(end - text_); }

 private:
  static constexpr size_t kCapacity = 63;
  char text_[kCapacity];  // only the first size_ characters are ever read
  size_t size_ = 0;
};

// Every piece in order: texts, characters and DecimalText numbers.
template <typename Out, typename... Pieces>
[[gnu::always_inline]] inline void PutAll(Out& out, const Pieces&... pieces) {
  (out.Put(pieces), ...);
}

namespace text_detail {

// The most characters a piece can write, and its writing at a cursor that has room for them.
[[gnu::always_inline]] inline size_t Most(std::string_view piece) { return piece.size(); }
[[gnu::always_inline]] inline size_t Most(char) { return 1; }
[[gnu::always_inline]] inline size_t Most(DecimalText) { return 10; }
template <size_t N>
[[gnu::always_inline]] inline size_t Most(const char (&)[N]) { return N - 1; }

// Texts of up to 64 characters go through the local cursor, longer ones through Put.
[[gnu::always_inline]] inline bool Short(std::string_view piece) { return piece.size() <= 64; }
[[gnu::always_inline]] inline bool Short(char) { return true; }
[[gnu::always_inline]] inline bool Short(DecimalText) { return true; }
template <size_t N>
[[gnu::always_inline]] inline bool Short(const char (&)[N]) { return true; }

[[gnu::always_inline]] inline void Write(char*& at, std::string_view piece) {
  CopyShort(at, piece.data(), piece.size());
  at += piece.size();
}
[[gnu::always_inline]] inline void Write(char*& at, char c) { *at++ = c; }
[[gnu::always_inline]] inline void Write(char*& at, DecimalText number) {
  at += WriteDecimal(at, number.value);
}
template <size_t N>
[[gnu::always_inline]] inline void Write(char*& at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  at += N - 1;
}

}  // namespace text_detail

// Into a TextWriter the pieces go through one room check and a local cursor, which the
// compiler keeps in a register where the writer's own cursor goes back to memory after every
// character store.
template <typename... Pieces>
[[gnu::always_inline]] inline void PutAll(TextWriter& out, const Pieces&... pieces) {
  const size_t most = (text_detail::Most(pieces) + ...);
  if (!(text_detail::Short(pieces) && ...) || most > TextWriter::kRoom) {
    (out.Put(pieces), ...);
    return;
  }
  char* at = out.Reserve(most);
  (text_detail::Write(at, pieces), ...);
  out.Commit(at);
}

}  // namespace quab2gpu

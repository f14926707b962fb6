/*
 * Plays a text stream of commands, one per line, into an emulated graphics system: it builds
 * command packets in a ring buffer in guest memory, hands them over, waits for them and prints
 * what memory and registers then hold. Each line is split into words, its numbers are parsed and
 * range-checked, and packet commands append big-endian dwords at the write pointer. The graphics
 * side is told of them only when a kick writes that pointer to its register. A malformed command
 * ends the run, while a wait that times out is remembered and the stream goes on.
 */
#include "stream_player.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "jovruntime/standin.h"
#include "progress_wait.h"
#include "xenos/ucode_decode.h"
#include "xenos/ucode_program.h"

namespace movraplay {
namespace {

// Registers are 32-bit words in this guest address window, so register R sits at the base plus 4 *
// R: the read pointer 0x1C4 is at 0x7FC80710.
constexpr uint32_t kRegisterWindow = 0x7FC80000;
constexpr uint32_t kReadPointerRegister = 0x1C4;
constexpr uint32_t kWritePointerRegister = 0x1C5;
constexpr uint32_t kDefaultRingLog2 = 13;
// How long a wait goes on without progress: the renderer's start inside a kick alone took over
// 7 s with eight players and a test run sharing the machine.
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr uint64_t kPhysicalTop = 0x20000000;  // guest physical memory is 512 MiB
constexpr size_t kMaxPacketValues = 0x4000;    // a header's 14-bit count says 1 to 16384 words
constexpr size_t kQuotedCharacters = 80;

// A token as an error message quotes it: at most kQuotedCharacters of it.
std::string Quoted(const std::string& token) {
  if (token.size() <= kQuotedCharacters) return "'" + token + "'";
  return "'" + token.substr(0, kQuotedCharacters) + "'...";
}

// Decimal digits, or 0x and hexadecimal digits; nothing else, and nothing above 32 bits.
bool ParseNumber(const std::string& text, uint32_t* value) {
  // A bare "0x" is too short to count as hexadecimal; it is then read as decimal and refused at
  // the x. An upper-case 0X prefix is refused the same way, and so is a sign.
  const bool hex = text.size() > 2 && text[0] == '0' && text[1] == 'x';
  const size_t first = hex ? 2 : 0;
  if (text.size() <= first) return false;
  uint64_t parsed = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    parsed = parsed * (hex ? 16 : 10) + digit;
    // Checked after every digit, so the value before the next multiplication is below 2^32 and the
    // 64-bit sum cannot wrap, however many digits follow. 4294967295 passes and 4294967296 fails,
    // leaving the caller's value untouched.
    if (parsed > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(parsed);
  return true;
}

// Keeps the low 29 bits, the offset within 512 MiB, and places them in the window at 0xA0000000:
// 0x00001000 becomes 0xA0001000. An address already in that window comes back unchanged.
uint32_t PhysicalOffset(uint32_t address) { return (address & 0x1FFFFFFF) | 0xA0000000; }

// Guest words are big-endian, so the value is swapped on its way into memory; LoadBig undoes it.
// Copying with memcpy also allows a guest address that is not a multiple of four.
void StoreBig(uint32_t offset, uint32_t value) {
  uint32_t big = __builtin_bswap32(value);
  std::memcpy(jovstandin::GuestPointer(offset), &big, 4);
}

uint32_t LoadBig(uint32_t offset) {
  uint32_t big;
  std::memcpy(&big, jovstandin::GuestPointer(offset), 4);
  return __builtin_bswap32(big);
}

// A line of the player's on standard error, in one write: the C runtime's formatted print
// writes in pieces, between which the plug-in's log lines from its threads can land.
void ErrorLine(const std::string& text) {
  const std::string line = "movra-play: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Holds the state of one run: the position in the stream, the current ring and the outcome.
// Commands run strictly one after another on the calling thread, so the fields need no lock.
class Player {
 public:
  Player(std::string path, jov::system::IGraphicsSystem* gpu) : path_(std::move(path)), gpu_(gpu) {}

  int Run() {
    std::ifstream in(path_);
    if (!in) {
      ErrorLine("cannot open " + path_);
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      ++lineNumber_;
      // A # starts a comment anywhere in the line. A line left without words is skipped, but it
      // has been counted, so error messages give the file's own line numbers.
      if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string command;
      if (!(words >> command)) continue;
      std::vector<std::string> args;
      for (std::string arg; words >> arg;) args.push_back(arg);
      if (!Execute(command, args)) return failure_;
      // Flushed after each command, so results already reported are not held in the buffer while a
      // later command waits.
      std::fflush(stdout);
    }
    return timedOut_ ? 1 : 0;
  }

 private:
  // Returns false so that a command can report and stop in one statement; Run then ends with the
  // exit code set here, even if an earlier wait timed out.
  bool Fail(const std::string& message) {
    ErrorLine(path_ + ":" + std::to_string(lineNumber_) + ": " + message);
    failure_ = 2;
    return false;
  }

  // Names the offending token itself. Execute's usage message follows it, so a bad number gives
  // two error lines.
  bool Number(const std::string& text, uint32_t* value) {
    if (!ParseNumber(text, value))
      return Fail(Quoted(text) + " is not a 32-bit number (decimal or 0x hexadecimal)");
    return true;
  }

  // BYTES bytes from guest physical ADDR lie inside physical memory.
  bool InPhysical(const char* command, uint32_t address, uint64_t bytes) {
    // The address is tested first, so the subtraction cannot wrap, and no sum of address and size
    // is formed. Four bytes at 0x1FFFFFFC just fit; eight do not.
    if (address < kPhysicalTop && bytes <= kPhysicalTop - address) return true;
    char text[160];
    std::snprintf(text, sizeof text,
                  "%s reaches past the top of physical memory (%08X and %llu bytes; the top is "
                  "%08llX)",
                  command, address, static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(kPhysicalTop));
    return Fail(text);
  }

  // A type-0 or type-3 packet holds 1 to 16384 words after its header.
  bool FitsAPacket(const std::string& command, size_t values) {
    if (values <= kMaxPacketValues) return true;
    return Fail(command + " has " + std::to_string(values) + " values; a packet holds at most " +
                std::to_string(kMaxPacketValues));
  }

  bool Numbers(const std::vector<std::string>& args, size_t first, std::vector<uint32_t>* out) {
    for (size_t i = first; i < args.size(); ++i) {
      uint32_t value;
      if (!Number(args[i], &value)) return false;
      out->push_back(value);
    }
    return true;
  }

  bool NewRing(uint32_t log2) {
    if (log2 < 2 || log2 > 20) return Fail("ring LOG2 must lie in 2..20");
    // The ring holds 2^LOG2 pairs of dwords: the default 13 gives 16384 dwords, or 64 KiB. The
    // smallest, 2, gives 8 dwords but still takes a 64 KiB allocation.
    uint32_t dwords = 2u << log2;
    uint32_t address = AllocPhysical(std::max<uint32_t>(4 * dwords, 65536));
    if (!address) return Fail("no guest memory for the ring");
    // The fields change only once the allocation has succeeded. Both counters restart with the new
    // ring, since they are positions within it.
    ring_ = address;
    ringDwords_ = dwords;
    wptr_ = 0;
    pending_ = 0;
    gpu_->SetRingBuffer(address, log2);
    return true;
  }

  bool Append(const std::vector<uint32_t>& dwords) {
    // A stream that never says "ring" gets the default one at its first packet.
    if (!ringDwords_ && !NewRing(kDefaultRingLog2)) return false;
    // One dword always stays free between kicks: a completely full ring would bring the write
    // pointer back to where it started, which looks the same as an empty one. A ring of 8 dwords
    // therefore takes at most 7.
    if (pending_ + dwords.size() >= ringDwords_)
      return Fail("more dwords than the ring holds before a kick");
    for (uint32_t word : dwords) {
      StoreBig(PhysicalOffset(ring_) + 4 * wptr_, word);
      // Packets may run over the end of the ring: in 8 dwords, three words written from index 6
      // land at 6, 7 and 0 and leave the pointer at 1.
      wptr_ = (wptr_ + 1) % ringDwords_;
    }
    pending_ += static_cast<uint32_t>(dwords.size());
    return true;
  }

  // Prefers the guest memory word named by rptr-writeback; while that is 0, none is set and the
  // register is read instead.
  uint32_t ReadPointer() {
    if (rptrWord_) return LoadBig(PhysicalOffset(rptrWord_));
    return jovstandin::GuestRead32(kRegisterWindow + 4 * kReadPointerRegister);
  }

  // Waits until `done` holds, giving up after kWaitLimit in which `watched` did not change.
  template <typename Done, typename Watched>
  static bool WaitFor(Done done, Watched watched) {
    return WaitWithProgress([] { return std::chrono::steady_clock::now(); },
                            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                            kWaitLimit, done, watched);
  }
  template <typename Done>
  static bool WaitFor(Done done) {
    // The watched value is constant here, so the limit is never restarted and the wait has 20
    // seconds in all.
    return WaitFor(done, [] { return 0; });
  }

  bool Execute(const std::string& command, const std::vector<std::string>& args) {
    std::vector<uint32_t> values;
    if (command == "ring") {
      // Number writes straight into the element that emplace_back has just added, so values[0] is
      // set when the test passes.
      if (args.size() != 1 || !Number(args[0], &values.emplace_back()))
        return Fail("ring takes LOG2");
      return NewRing(values[0]);
    }
    if (command == "rptr-writeback") {
      if (args.size() != 1 || !Number(args[0], &rptrWord_)) return Fail("rptr-writeback takes ADDR");
      if (!InPhysical("rptr-writeback", rptrWord_, 4)) return false;
      gpu_->SetRptrWriteback(rptrWord_, 2);
      return true;
    }
    if (command == "memory") {
      if (args.size() < 2 || !Numbers(args, 0, &values)) return Fail("memory takes ADDR WORD...");
      // The size is computed in 64 bits, so a long word list cannot wrap to a small one and slip
      // past the check.
      if (!InPhysical("memory", values[0], 4 * uint64_t{values.size() - 1})) return false;
      for (size_t i = 1; i < values.size(); ++i)
        StoreBig(PhysicalOffset(values[0] + 4 * static_cast<uint32_t>(i - 1)), values[i]);
      return true;
    }
    if (command == "dwords") {
      if (args.empty() || !Numbers(args, 0, &values)) return Fail("dwords takes WORD...");
      return Append(values);
    }
    if (command == "reg" || command == "reg1") {
      if (args.size() < 2 || !Numbers(args, 0, &values)) return Fail(command + " takes REG VALUE...");
      if (values[0] > 0x7FFF) return Fail(command + " takes a REG below 0x8000");
      if (!FitsAPacket(command, values.size() - 1)) return false;
      uint32_t count = static_cast<uint32_t>(values.size() - 1);
      // The header takes the register's place in values[0], so the vector goes into the ring as it
      // stands. It holds the word count less one from bit 16, the reg1 flag in bit 15 and the
      // register below: register 0x2000 with two values gives 0x00012000, or 0x0001A000 for reg1.
      values[0] = ((count - 1) << 16) | (command == "reg1" ? 0x8000u : 0u) | (values[0] & 0x7FFF);
      return Append(values);
    }
    if (command == "cmd") {
      bool predicated = !args.empty() && args[0] == "pred";
      size_t first = predicated ? 1 : 0;
      // At least one word must follow the opcode, because the header stores the count less one and
      // cannot express zero.
      if (args.size() < first + 2 || !Numbers(args, first, &values))
        return Fail("cmd takes [pred] OPCODE WORD...");
      if (values[0] > 0x7F) return Fail("cmd takes an OPCODE below 0x80");
      if (!FitsAPacket(command, values.size() - 1)) return false;
      uint32_t count = static_cast<uint32_t>(values.size() - 1);
      // Type 3 in the top two bits, the count less one from bit 16, the opcode from bit 8 and the
      // predicate in bit 0: opcode 0x22 with two words gives 0xC0012200, or 0xC0012201 with pred.
      values[0] = (3u << 30) | ((count - 1) << 16) | ((values[0] & 0x7F) << 8) | (predicated ? 1 : 0);
      return Append(values);
    }
    if (command == "kick") {
      if (!ringDwords_) return Fail("kick before any packet");
      // The packets must already be in memory here, as this write is what announces them.
      jovstandin::GuestWrite32(kRegisterWindow + 4 * kWritePointerRegister, wptr_);
      pending_ = 0;
      // The command processor working through the packets is progress, however long it takes.
      bool reached =
          WaitFor([&] { return ReadPointer() == wptr_; }, [&] { return ReadPointer(); });
      if (reached) {
        std::printf("kick: read pointer %u\n", wptr_);
      } else {
        std::printf("kick: timed out at read pointer %u (write pointer %u)\n", ReadPointer(), wptr_);
        timedOut_ = true;
      }
      return true;
    }
    if (command == "vblanks") {
      if (args.size() != 1 || !Number(args[0], &values.emplace_back())) return Fail("vblanks takes N");
      // The target counts from the moment the command starts; N of 0 is met at once.
      uint64_t target = VblankCount() + values[0];
      if (WaitFor([&] { return VblankCount() >= target; }, [] { return VblankCount(); })) {
        std::printf("vblanks: %u more\n", values[0]);
      } else {
        std::printf("vblanks: timed out\n");
        timedOut_ = true;
      }
      return true;
    }
    if (command == "sleep") {
      if (args.size() != 1 || !Number(args[0], &values.emplace_back())) return Fail("sleep takes MS");
      std::this_thread::sleep_for(std::chrono::milliseconds(values[0]));
      return true;
    }
    if (command == "wait-word") {
      if (args.size() != 2 || !Numbers(args, 0, &values)) return Fail("wait-word takes ADDR VALUE");
      if (!InPhysical("wait-word", values[0], 4)) return false;
      if (WaitFor([&] { return LoadBig(PhysicalOffset(values[0])) == values[1]; })) {
        std::printf("wait-word: %08X = %08X\n", values[0], values[1]);
      } else {
        std::printf("wait-word: timed out, %08X = %08X\n", values[0], LoadBig(PhysicalOffset(values[0])));
        timedOut_ = true;
      }
      return true;
    }
    if (command == "print-word") {
      if (args.size() != 1 || !Number(args[0], &values.emplace_back())) return Fail("print-word takes ADDR");
      if (!InPhysical("print-word", values[0], 4)) return false;
      std::printf("word %08X = %08X\n", values[0], LoadBig(PhysicalOffset(values[0])));
      return true;
    }
    if (command == "listing") {
      if (args.size() != 3 || !Numbers(args, 0, &values)) return Fail("listing takes TYPE ADDR DWORDS");
      if (values[2] > 0x10000) return Fail("listing takes at most 65536 dwords");
      if (!InPhysical("listing", values[1], 4 * uint64_t{values[2]})) return false;
      std::vector<uint32_t> words(values[2]);
      // A listing of zero dwords skips the copy, as an empty vector may have no data pointer. The
      // words are copied unswapped, in guest byte order, unlike those LoadBig returns.
      if (!words.empty())
        std::memcpy(words.data(), jovstandin::GuestPointer(PhysicalOffset(values[1])),
                    4 * words.size());
      quab2gpu::UcodeProgram program;
      quab2gpu::ParseUcodeProgram(program, words.data(), values[2], values[0] ? 1 : 0);
      std::printf("%s", quab2gpu::ShaderListing(program).c_str());
      return true;
    }
    if (command == "print-reg") {
      if (args.size() != 1 || !Number(args[0], &values.emplace_back())) return Fail("print-reg takes REG");
      // Keeps the read within 64 KiB of the window's base: the last register, 0x3FFF, lies at
      // offset 0xFFFC.
      if (values[0] >= 0x4000) return Fail("print-reg reaches registers below 0x4000 only");
      std::printf("reg %04X = %08X\n", values[0], jovstandin::GuestRead32(kRegisterWindow + 4 * values[0]));
      return true;
    }
    return Fail("unknown command " + Quoted(command));
  }

  std::string path_;
  jov::system::IGraphicsSystem* gpu_;
  int lineNumber_ = 0;
  int failure_ = 0;
  bool timedOut_ = false;
  uint32_t ring_ = 0;
  // Zero until a ring exists; Append and kick both test this.
  uint32_t ringDwords_ = 0;
  // Index in dwords, not bytes, of the next free place; always below ringDwords_ once there is a
  // ring.
  uint32_t wptr_ = 0;
  // Dwords appended since the last kick, which bounds what Append accepts.
  uint32_t pending_ = 0;
  uint32_t rptrWord_ = 0;
};

}  // namespace

std::atomic<uint64_t>& VblankCounter() {
  // Created on the first call, whichever thread makes it; being atomic, it can be raised on one
  // thread while a wait polls it on another.
  static std::atomic<uint64_t> count{0};
  return count;
}

uint32_t AllocPhysical(uint32_t size) {
  jov::memory::BaseHeap* heap = jovstandin::Dispatcher()->memory()->LookupHeapByType(true, 65536);
  uint32_t address = 0;
  // Offers the whole heap, from its base to its last byte.
  if (!heap || !heap->AllocRange(heap->heap_base(), heap->heap_base() + heap->heap_size() - 1,
                                 size, 65536, 3, 3, true, &address))
    return 0;
  return address;
}

int PlayStream(const std::string& path, jov::system::IGraphicsSystem* gpu) {
  // A fresh Player for each call, so no ring position or timeout carries over from an earlier
  // stream.
  return Player(path, gpu).Run();
}

}  // namespace movraplay

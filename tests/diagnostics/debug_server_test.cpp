// The debug server over a loopback client: framing of split and merged packets, the line limit,
// the client limit, the first line that names no command closing the connection, escaped
// replies; the pad, log, switch and environment commands; peek, poke and find on a guest space
// of pages in every state; quit in a child process.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guest_memory.h"
#include "common/log.h"
#include "common/switches.h"
#include "debug_protocol/line_framing.h"
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_memory.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_state.h"
#include "diagnostics/debug_test_client.h"
#include "diagnostics/diagnostics.h"
#include "platform/address_wait.h"
#include "support/child_process.h"
#include "support/guest_pages.h"

namespace quab2gpu {
namespace {

constexpr const char* kOk = "{\"ok\":true}";

TEST(DebugServer, ListensOnLoopbackAndSaysSo) {
  const uint16_t port = ServerPort();
  ASSERT_NE(port, 0);
  const std::string wanted =
      "debug: listening on 127.0.0.1:" + std::to_string(port) + " (tools/movractl.py)";
  bool found = false;
  for (const std::string& line : RecentLogLines(2000))
    if (line.find(wanted) != std::string::npos) found = true;
  EXPECT_TRUE(found) << wanted;
}

// Three replies are expected for five lines. A reply to either blank line would shift the later
// reads, and the last ping shows that nothing extra was queued.
TEST(DebugServer, PingInCapitalsAndBlankLinesUnanswered) {
  Client second;
  ASSERT_TRUE(second.Connected());
  second.Send("\r\n\nPING\r\nping with surplus words\n");
  EXPECT_EQ(second.Line(), kOk);
  EXPECT_EQ(second.Line(), kOk);
  second.Send("ping\n");
  EXPECT_EQ(second.Line(), kOk);
}

// The first command is cut inside its word and again between CR and LF. Both complete commands are
// answered while "pin" is still waiting for its end, so a partial line has to be kept until the
// next packet brings "g" and the newline.
TEST(DebugServer, SplitAndMergedPackets) {
  Client client;
  client.Send("pi");
  client.Send("ng\r");
  client.Send("\nPing\npin");
  EXPECT_EQ(client.Line(), kOk);
  EXPECT_EQ(client.Line(), kOk);
  client.Send("g\n");
  EXPECT_EQ(client.Line(), kOk);
}

TEST(DebugServer, FirstLineThatIsNoCommandClosesTheConnectionAndRunsNothingAfter) {
  {
    std::lock_guard<std::mutex> hold(DebugState().lock);
    // The pad record is shared by the tests of this process, so it is cleared under its lock
    // first; otherwise a button left held by another test would look like the effect of "hold A".
    DebugState().pad = PadState{};
  }
  Client client;
  // A web page's request to the port, with a command behind it in the same packet.
  client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nhold A\nping\n");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"unknown command: get\"}");
  EXPECT_EQ(client.Line(), "<closed>");
  std::lock_guard<std::mutex> hold(DebugState().lock);
  EXPECT_EQ(DebugState().pad.buttons, 0);
}

// The quote and the backslash each gain a backslash, and the control byte 1 comes back as a space.
// In the literal, the z ends the hex escape because it is no hex digit.
TEST(DebugServer, RepliesAreEscaped) {
  Client client;
  client.Send("fro\"b\\\x01z\n");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"unknown command: fro\\\"b\\\\ z\"}");
  EXPECT_EQ(client.Line(), "<closed>");
}

TEST(DebugServer, LinesPastTheLimitCloseTheConnection) {
  Client client;
  // The limit counts the line without its newline: 4 letters and the limit less 4 spaces fit
  // exactly. One more space gives the error, and the ping behind it in the same send gets no
  // answer.
  client.Send("ping" + std::string(kMaxDebugLineBytes - 4, ' ') + "\n");
  EXPECT_EQ(client.Line(), kOk);
  client.Send("ping" + std::string(kMaxDebugLineBytes - 3, ' ') + "\nping\n");
  EXPECT_EQ(client.Line(), "{\"ok\":false,\"error\":\"line too long (64 KiB at most)\"}");
  EXPECT_EQ(client.Line(), "<closed>");
}

TEST(DebugServer, AtMostEightClientsAtOnce) {
  std::vector<std::unique_ptr<Client>> clients;
  for (uint32_t i = 0; i < kMaxDebugClients; ++i) {
    clients.push_back(std::make_unique<Client>());
    // Waiting for each reply makes sure the server has taken this client on before the next one
    // connects, so the count below is settled.
    clients.back()->Send("ping\n");
    ASSERT_EQ(clients.back()->Line(), kOk) << i;
  }
  EXPECT_EQ(DebugClientCount(), kMaxDebugClients);
  {
    Client refused;
    // The refusal arrives without the client sending a line, so a client over the limit can read
    // the reason before the connection closes.
    EXPECT_EQ(refused.Line(), "{\"ok\":false,\"error\":\"too many debug clients (8 at most)\"}");
    EXPECT_EQ(refused.Line(), "<closed>");
  }
  // One leaves; once the server has ended its connection, a new client is served.
  const uint64_t ended = DebugConnectionsEnded().load();
  // The counter was read before this close, so the end of the connection can't slip by unnoticed.
  // The loop checks it again after each wake, since connecting before the slot is free would get
  // the refusal.
  clients.front()->Close();
  while (DebugConnectionsEnded().load() == ended) WaitWhileEqual(DebugConnectionsEnded(), ended);
  Client next;
  next.Send("ping\n");
  EXPECT_EQ(next.Line(), kOk);
}

// These commands run directly, without a connection. Holding A+B and releasing A leaves B, 0x2000.
// The refused button changes nothing, and START goes into the timed pulses instead of the held
// buttons. Stick values are clamped to -1 to 1, so 1.5 gives 32767 and -2 gives -32767, not
// -32768.
TEST(DebugCommands, PadCommandsChangeTheRecordAndMarkItActive) {
  // Cleared first so that the 1 read at the end comes from the commands of this test.
  DebugState().padActive.store(0);
  EXPECT_EQ(DebugCommand("release"), kOk);
  EXPECT_EQ(DebugCommand("hold A+B"), kOk);
  EXPECT_EQ(DebugCommand("release a"), kOk);
  EXPECT_EQ(DebugCommand("hold bogus"), "{\"ok\":false,\"error\":\"unknown button: bogus\"}");
  EXPECT_EQ(DebugCommand("press START 500"), kOk);
  EXPECT_EQ(DebugCommand("stick L 1.5 -2"), kOk);
  std::lock_guard<std::mutex> hold(DebugState().lock);
  EXPECT_EQ(DebugState().pad.buttons, 0x2000);
  EXPECT_EQ(DebugState().pad.thumbLX, 32767);
  EXPECT_EQ(DebugState().pad.thumbLY, -32767);
  ASSERT_EQ(DebugState().padPulses.size(), 1u);
  EXPECT_EQ(DebugState().padPulses[0].buttons, 0x10);
  EXPECT_EQ(DebugState().padActive.load(), 1);
}

// A name is accepted by its prefix, in capitals only. "reached" tells whether a Switch of that
// name exists in the process: the one declared here turns on, while the LATER name has none and is
// still answered as a success.
TEST(DebugCommands, SwitchAndEnvironmentTakeOnlyTheSystemsNames) {
  static Switch live("MOVRA_TEST_DEBUG_LIVE");
  const std::string usage =
      "{\"ok\":false,\"error\":\"switch MOVRA_NAME|QUAB2GPU_NAME|VENDRA_NAME|TQ5_NAME 0|1\"}";
  EXPECT_EQ(DebugCommand("switch MOVRA_TEST_DEBUG_LIVE on"),
            "{\"ok\":true,\"name\":\"MOVRA_TEST_DEBUG_LIVE\",\"on\":true,\"reached\":true}");
  EXPECT_TRUE(live.on);
  EXPECT_EQ(DebugCommand("switch MOVRA_TEST_DEBUG_LATER 0"),
            "{\"ok\":true,\"name\":\"MOVRA_TEST_DEBUG_LATER\",\"on\":false,\"reached\":false}");
  for (const char* refused : {"switch movra_test_debug_live on", "switch MOVRA_TEST_DEBUG_LIVE true",
                              "switch WD6_X 1", "switch PATH 0", "switch"})
    EXPECT_EQ(DebugCommand(refused), usage) << refused;
  const std::string switches = DebugCommand("switches");
  EXPECT_NE(switches.find("\"MOVRA_TEST_DEBUG_LIVE\":true"), std::string::npos) << switches;

  // The value is the rest of the line, with its inner and trailing spaces kept. The same command
  // without a value removes the variable. A name holding an equals sign is refused even with a
  // valid prefix.
  EXPECT_EQ(DebugCommand("env MOVRA_TEST_DEBUG_ENV a b c "), kOk);
  ASSERT_NE(std::getenv("MOVRA_TEST_DEBUG_ENV"), nullptr);
  EXPECT_STREQ(std::getenv("MOVRA_TEST_DEBUG_ENV"), "a b c ");
  EXPECT_EQ(DebugCommand("env MOVRA_TEST_DEBUG_ENV"), kOk);
  EXPECT_EQ(std::getenv("MOVRA_TEST_DEBUG_ENV"), nullptr);
  const std::string envUsage =
      "{\"ok\":false,\"error\":\"env NAME [VALUE] (NAME starts with MOVRA_, QUAB2GPU_, VENDRA_ or "
      "TQ5_)\"}";
  for (const char* refused : {"env", "env PATH x", "env MOVRA_A=B x", "env =x", "env WD6_X 1"})
    EXPECT_EQ(DebugCommand(refused), envUsage) << refused;
  EXPECT_NE(std::getenv("PATH"), nullptr);
}

// Counts matches that don't overlap. The text searched for must not be empty, because the position
// moves on by its length and would stand still.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The quoted line is logged last, so "log 3" returns it with two numbered lines, and "log 4" with
// all three. Counts of 0 and -5 are raised to 1, and 5000 is held to 2000 lines. The separator
// between two quoted strings shows how many lines came: one fewer than the lines.
TEST(DebugCommands, LogLinesComeEscapedAndCounted) {
  for (int i = 0; i < 3; ++i) LogPrintf("debug test: line %d", i);
  LogPrintf("debug test: a \"quoted\" \\ line");
  for (const char* line : {"log 0", "log 1", "log -5"}) {
    const std::string reply = DebugCommand(line);
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"lines\":[\"", 0), 0u) << reply;
    EXPECT_EQ(Count(reply, "\",\""), 0u) << line;
    const std::string tail = "debug test: a \\\"quoted\\\" \\\\ line\"]}";
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << reply;
  }
  EXPECT_EQ(Count(DebugCommand("log 3"), "debug test: line "), 2u);
  EXPECT_EQ(Count(DebugCommand("log 4"), "debug test: line "), 3u);
  EXPECT_LE(Count(DebugCommand("log 5000"), "\",\"") + 1, 2000u);
}

TEST(DebugCommands, TypePostsCharactersToTheSystemsOwnWindow) {
  // No window of the class: nothing to post to, still a success.
  EXPECT_EQ(DebugCommand("type hello"), kOk);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"movra";
  ASSERT_NE(RegisterClassW(&windowClass), 0);
  HWND window = CreateWindowExW(0, L"movra", L"debug test", WS_OVERLAPPED, 0, 0, 64, 64, nullptr,
                                nullptr, windowClass.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  // The byte 0xE9 must arrive as the character 0xE9; widening it as a signed char would give a
  // different code. The window belongs to this thread, so the posted messages are in its own queue
  // for the loop below.
  EXPECT_EQ(DebugCommand("type h\xe9 y"), kOk);
  std::vector<WPARAM> chars;
  MSG message;
  while (PeekMessageW(&message, window, WM_CHAR, WM_CHAR, PM_REMOVE)) chars.push_back(message.wParam);
  EXPECT_EQ(chars, (std::vector<WPARAM>{'h', 0xE9, ' ', 'y'}));
  DestroyWindow(window);
}

// Guest space of its own: 4 GiB reserved, pages committed where a case wants them.
class DebugMemory : public testing::Test {
 protected:
  static constexpr size_t kPages = (1ull << 32) / 4096;
  void SetUp() override {
    // Commit and the page count work with 4096-byte pages, and the region borders in the cases
    // would move with any other size.
    ASSERT_EQ(movratest::PageBytes(), 4096u);
    pages_ = std::make_unique<movratest::OwnPages>(kPages);
    ASSERT_NE(pages_->At(0), nullptr);
    SetGuestBase(pages_->At(0));
  }
  void TearDown() override {
    // The base is cleared before the pages are released, so it doesn't point at freed memory in
    // between.
    SetGuestBase(nullptr);
    pages_.reset();
  }
  uint8_t* Page(uint32_t address) { return pages_->At(0) + address; }
  // Changes whole pages, starting at a guest address. It returns void because ASSERT_TRUE can't be
  // used in a function that returns a value.
  void Commit(uint32_t address, size_t pages, movratest::PageAccess access) {
    ASSERT_TRUE(movratest::SetPageAccess(Page(address), pages * 4096, access));
  }
  std::unique_ptr<movratest::OwnPages> pages_;
};

TEST_F(DebugMemory, PeekReadsInsideOneReadableRegion) {
  Commit(0x20000, 2, movratest::PageAccess::kReadWrite);
  Commit(0x22000, 1, movratest::PageAccess::kReadOnly);  // a region of its own
  Commit(0x23000, 1, movratest::PageAccess::kNoAccess);
  // The largest value is 63 * 3 = 189, so the pattern fits a byte without wrapping and the hex
  // text below can be built from the same formula.
  for (int i = 0; i < 64; ++i) Page(0x20000)[i] = static_cast<uint8_t>(i * 3);
  std::string hex;
  for (int i = 0; i < 64; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02X", i * 3);
    hex += byte;
  }
  // Without a length, peek returns 64 bytes. Addresses are read as hex with or without 0x.
  EXPECT_EQ(DebugCommand("peek 20000"), "{\"ok\":true,\"hex\":\"" + hex + "\"}");
  EXPECT_EQ(DebugCommand("peek 0x20000 0x10"),
            "{\"ok\":true,\"hex\":\"" + hex.substr(0, 32) + "\"}");
  EXPECT_EQ(DebugCommand("peek 20000 0"), "{\"ok\":true,\"hex\":\"\"}");
  // A length that is too large is cut instead of refused: 4096 bytes make 8192 hex digits.
  const std::string full = DebugCommand("peek 20000 9999");
  EXPECT_EQ(full.size(), std::string("{\"ok\":true,\"hex\":\"\"}").size() + 8192);
  const std::string notMapped = "{\"ok\":false,\"error\":\"not mapped\"}";
  // The whole range must lie in one region. 0x21FC0 plus 64 ends exactly at 0x22000, while
  // starting one byte later touches the read-only region and fails, although both are readable. A
  // length of 0 still needs a readable address, and the last case would run past the end of the 4
  // GiB space.
  struct Case {
    const char* line;
    bool mapped;
  } cases[] = {
      {"peek 21FC0", true},   {"peek 21FC1", false},  // the region's last 64 bytes, one past
      {"peek 22000", true},   {"peek 22FFF 1", true},  // read-only is readable
      {"peek 22FFF 2", false}, {"peek 23000 0", false}, {"peek 23000 1", false},
      {"peek 1F000", false},  {"peek 24000", false},   {"peek", false},
      {"peek FFFFFFFF 2", false},
  };
  for (const Case& c : cases) {
    const std::string reply = DebugCommand(c.line);
    // Compares both ways: a mapped case must not give the error, and an unmapped one must give
    // exactly that.
    EXPECT_EQ(reply == notMapped, !c.mapped) << c.line << " " << reply;
  }
}

TEST_F(DebugMemory, PokeWritesOnlyWritablePages) {
  Commit(0x30000, 1, movratest::PageAccess::kReadWrite);
  Commit(0x31000, 1, movratest::PageAccess::kReadOnly);
  Commit(0x32000, 1, movratest::PageAccess::kNoAccess);
  // The bytes are stored in the order written, DE at the lowest address. A poke without data
  // succeeds on a writable page, yet the same form is refused on a page without access.
  EXPECT_EQ(DebugCommand("poke 30010 DEADBEEF"), kOk);
  EXPECT_EQ(Page(0x30010)[0], 0xDE);
  EXPECT_EQ(Page(0x30010)[3], 0xEF);
  EXPECT_EQ(DebugCommand("poke 30FFF 00"), kOk);
  EXPECT_EQ(DebugCommand("poke 30020"), kOk);
  // Three digits don't make whole bytes, and two bytes at 0x30FFF would cross into the read-only
  // page.
  const std::string refused = "{\"ok\":false,\"error\":\"bad data or not mapped\"}";
  for (const char* line : {"poke 30010 ABC", "poke 30FFF 0000", "poke 31000 00", "poke 32000 00",
                           "poke 40000 00", "poke 32000"})
    EXPECT_EQ(DebugCommand(line), refused) << line;
  // FF is used because a fresh page holds zeros, so a stray write of 00 would not show.
  EXPECT_EQ(DebugCommand("poke 31000 FF"), refused);
  EXPECT_EQ(Page(0x31000)[0], 0);  // the read-only page kept what it held
}

TEST_F(DebugMemory, FindSearchesReadableRegionsInAddressOrder) {
  Commit(0x50000, 1, movratest::PageAccess::kReadWrite);
  Commit(0x60000, 1, movratest::PageAccess::kReadWrite);
  Commit(0x70000, 1, movratest::PageAccess::kNoAccess);
  // Filler that no pattern matches, so zero bytes come only from the patterns.
  std::memset(Page(0x50000), 0xEE, 4096);
  std::memset(Page(0x60000), 0xEE, 4096);
  const uint8_t be[] = {0, 'q', 0, 'z'};
  const uint8_t le[] = {'q', 0, 'z', 0};
  std::memcpy(Page(0x50010), "qz", 2);
  std::memcpy(Page(0x60020), be, 4);
  std::memcpy(Page(0x60030), le, 4);
  std::memcpy(Page(0x60040), "qz", 2);
  // Regions come in address order, but within a region the hits are grouped by encoding: ASCII,
  // then big-endian, then little-endian. That is why 0x60040 stands before 0x60020.
  EXPECT_EQ(DebugCommand("find qz"),
            "{\"ok\":true,\"hits\":[{\"address\":\"00050010\",\"as\":\"ascii\"},"
            "{\"address\":\"00060040\",\"as\":\"ascii\"},"
            "{\"address\":\"00060020\",\"as\":\"utf16be\"},"
            "{\"address\":\"00060030\",\"as\":\"utf16le\"}]}");
  EXPECT_EQ(DebugCommand("find"), "{\"ok\":false,\"error\":\"find TEXT\"}");
  EXPECT_EQ(DebugCommand("find nothing-here"), "{\"ok\":true,\"hits\":[]}");
  // 200 matching bytes would give 200 hits; the reply stops at 64.
  std::memset(Page(0x50100), 'k', 200);
  EXPECT_EQ(Count(DebugCommand("find k"), "\"as\""), 64u);
}

// Sends quit to its own server and prints the reply; the server then ends the process.
MOVRA_CHILD(debug_quit) {
  Client client;
  client.Send("quit\n");
  std::printf("reply %s\n", client.Line().c_str());
  // Flushed by hand because the process may end from the server's side, without this function
  // returning to a normal exit.
  std::fflush(stdout);
  // Sleeps for good, so that an exit code of 0 can only come from the quit command and not from
  // this function, which would return 3.
  Sleep(INFINITE);
  return 3;
}

// Runs in a child because quit ends the whole process, which would take the test run with it.
TEST(DebugCommands, QuitAnswersThenEndsTheProcessWithCodeZero) {
  const movratest::ChildResult child = movratest::RunChild("debug_quit");
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_NE(child.out.find(std::string("reply ") + kOk), std::string::npos) << child.out;
  EXPECT_NE(child.err.find("debug: quit requested"), std::string::npos) << child.err;
}

// Starts the server as the set-up does, then waits for its first "debug:" line.
MOVRA_CHILD(debug_start) {
  StartDebugServer();
  // Polls because the line may be logged after the start call returns: 3000 rounds of 10 ms give
  // it about 30 s, after which the child fails with code 1.
  for (int i = 0; i < 3000; ++i) {
    for (const std::string& line : RecentLogLines(2000))
      if (line.find("debug: ") != std::string::npos) {
        std::printf("%s\n", line.c_str());
        return 0;
      }
    Sleep(10);
  }
  return 1;
}

// Starts the server as the set-up does with a port it refuses at once, and says whether it
// logged that: only a start that reads the port does.
MOVRA_CHILD(debug_start_refused_port) {
  StartDebugServer();
  bool logged = false;
  // Looks only once, so it relies on a refused port being logged before StartDebugServer returns.
  for (const std::string& line : RecentLogLines(2000))
    if (line.find("debug: MOVRA_DEBUG_PORT") != std::string::npos) logged = true;
  std::printf("%s\n", logged ? "read the port" : "off");
  return 0;
}

// Port 0 is refused, so no child opens a port, and the logged refusal shows that the start got as
// far as reading it. An unset or empty value and the zero forms "0", "00" and "0x" leave the
// server off; words such as "yes" turn it on.
TEST(DebugServer, StartsOnlyWhenMovraDebugAsks) {
  struct Case {
    std::optional<std::string> debug;
    const char* outcome;
  } cases[] = {
      {std::nullopt, "off"}, {"", "off"},   {"0", "off"},     {"00", "off"}, {"0x", "off"},
      {"1", "read the port"}, {"yes", "read the port"}, {"on", "read the port"},
  };
  for (const Case& c : cases) {
    const movratest::ChildResult child = movratest::RunChild(
        "debug_start_refused_port", {}, {{"MOVRA_DEBUG", c.debug}, {"MOVRA_DEBUG_PORT", "0"}});
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(child.out, std::string(c.outcome) + "\n") << c.debug.value_or("(unset)");
  }
}

TEST(DebugServer, StartReadsItsSwitchesAndReportsATakenPort) {
  // The server of this process already holds the port, so the child's attempt to listen on it must
  // fail and be logged. The second child gets 70000, above the highest port 65535, and must quote
  // the value in its message.
  const std::string port = std::to_string(ServerPort());
  movratest::ChildResult taken = movratest::RunChild(
      "debug_start", {}, {{"MOVRA_DEBUG", "1"}, {"MOVRA_DEBUG_PORT", port}});
  EXPECT_EQ(taken.exitCode, 0);
  EXPECT_NE(taken.out.find("debug: can't listen on 127.0.0.1:" + port), std::string::npos)
      << taken.out;
  movratest::ChildResult bad = movratest::RunChild(
      "debug_start", {}, {{"MOVRA_DEBUG", "yes"}, {"MOVRA_DEBUG_PORT", "70000"}});
  EXPECT_NE(bad.out.find("debug: MOVRA_DEBUG_PORT \"70000\" is no port (1 to 65535)"),
            std::string::npos)
      << bad.out;
}

}  // namespace
}  // namespace quab2gpu

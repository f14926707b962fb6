// The frame protocol of movra-dxc.exe, spoken over its standard streams to the program the
// build ships, with the compiler stand-ins beside it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "jovgpu/dxc_worker.h"
#include "pipelines/compiler_cases.h"
#include "support/child_process_win32.h"
#include "support/shader_container_bytes.h"

namespace {

using movratest::MarkedSource;

struct Session {
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;  // everything the program wrote to its standard output
};

// Starts movra-dxc.exe from `folder`, writes `input` and closes the stream, reads the output to
// its end and waits for the program to end.
Session RunWorker(const std::filesystem::path& folder, const std::string& input,
                  const char* refuse = nullptr) {
  Session session;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  CreatePipe(&inRead, &inWrite, &inherit, 0x100000);
  CreatePipe(&outRead, &outWrite, &inherit, 0x100000);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  const std::wstring program = (folder / "movra-dxc.exe").wstring();
  std::wstring command = L"\"" + program + L"\"";
  PROCESS_INFORMATION process{};
  const bool started = movratest::StartWithHandles(
      program.c_str(), command,
      {{"STANDIN_DXCOMPILER_REFUSE",
        refuse ? std::optional<std::string>(refuse) : std::nullopt}},
      nullptr, inRead, outWrite, nul, process);
  CloseHandle(inRead);
  CloseHandle(outWrite);
  CloseHandle(nul);
  EXPECT_TRUE(started) << GetLastError();
  if (started) {
    DWORD written = 0;
    // A program that ended early refuses the rest; what it read is what counts.
    if (!input.empty())
      WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(inWrite);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(outRead, buffer, sizeof buffer, &got, nullptr) && got > 0)
      session.output.append(buffer, got);
    WaitForSingleObject(process.hProcess, 30000);
    GetExitCodeProcess(process.hProcess, &session.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  } else {
    CloseHandle(inWrite);
  }
  CloseHandle(outRead);
  return session;
}

std::string Request(uint32_t stage, const std::string& source, uint32_t magic = MOVRA_DXC_MAGIC) {
  const DxcWorkerRequest header{magic, stage, static_cast<uint32_t>(source.size())};
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + source;
}

struct ParsedReply {
  int32_t status;
  std::string object;
  std::string text;
};

// The replies of an output, in order; false when it does not split into whole frames.
bool ParseReplies(const std::string& output, std::vector<ParsedReply>& replies) {
  size_t at = 0;
  while (at < output.size()) {
    DxcWorkerReply header;
    if (output.size() - at < sizeof header) return false;
    std::memcpy(&header, output.data() + at, sizeof header);
    at += sizeof header;
    if (header.magic != MOVRA_DXC_MAGIC || output.size() - at < header.objectLength + 4u)
      return false;
    ParsedReply reply{header.status, output.substr(at, header.objectLength), {}};
    at += header.objectLength;
    uint32_t textLength;
    std::memcpy(&textLength, output.data() + at, 4);
    at += 4;
    if (output.size() - at < textLength) return false;
    reply.text = output.substr(at, textLength);
    at += textLength;
    replies.push_back(reply);
  }
  return true;
}

// The stand-in compiler's object, byte for byte: a shader container around its text.
std::string Object(bool pixel, size_t length) {
  return movratest::ShaderContainerAround(
      std::string("STANDIN-DXIL|movra-dxc.exe|-E main -T ") + (pixel ? "ps_6_0" : "vs_6_0") +
      " -HV 2018 -O3 -Qstrip_reflect" + (pixel ? "" : " -D MOVRA_VERTEX_STAGE=1") + "|" +
      std::to_string(length) + "|encoding 65001");
}

class WorkerProgram : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = movratest::MakeCase(testing::UnitTest::GetInstance()->current_test_info()->name(),
                                  movratest::kWorkerProgram | movratest::kDxcompiler);
  }
  void TearDown() override { movratest::RemoveCase(folder_); }
  std::filesystem::path folder_;
};

// Requests are answered in order on one process, each stage with its own arguments (any stage
// but 1 is a vertex shader), until the input ends at a frame boundary.
TEST_F(WorkerProgram, AnswersRequestsInOrderUntilTheInputEnds) {
  const std::string ok = MarkedSource("ok");
  const std::string input =
      Request(1, ok) + Request(0, ok) + Request(2, ok) + Request(1, MarkedSource("error")) +
      Request(1, MarkedSource("warning")) + Request(1, MarkedSource("refuse")) + Request(1, "");
  const Session session = RunWorker(folder_, input);
  EXPECT_EQ(session.exitCode, 0u);
  std::vector<ParsedReply> replies;
  ASSERT_TRUE(ParseReplies(session.output, replies));
  ASSERT_EQ(replies.size(), 7u);
  struct Expected {
    int32_t status;
    std::string object;
    std::string text;
  } expected[] = {
      {0, Object(true, ok.size()), ""},
      {0, Object(false, ok.size()), ""},
      {0, Object(false, ok.size()), ""},
      {static_cast<int32_t>(E_INVALIDARG), "", "standin.hlsl:1:1: error: marked to fail"},
      {0, Object(true, MarkedSource("warning").size()),
       "standin.hlsl:1:1: warning: marked to warn"},
      {static_cast<int32_t>(E_OUTOFMEMORY), "", ""},
      {0, Object(true, 0), ""},
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].status, expected[i].status);
    EXPECT_EQ(replies[i].object, expected[i].object);
    EXPECT_EQ(replies[i].text, expected[i].text);
  }
}

// A broken stream ends the program with code 0 and no reply for the broken frame.
TEST_F(WorkerProgram, EndsQuietlyOnBrokenInput) {
  const std::string ok = Request(1, MarkedSource("ok"));
  const DxcWorkerRequest oversized{MOVRA_DXC_MAGIC, 1, MOVRA_DXC_MAX_LENGTH + 1};
  struct Case {
    const char* name;
    std::string input;
    size_t replies;
  } cases[] = {
      {"no request at all", "", 0},
      {"bad magic", Request(1, MarkedSource("ok"), 0x12345678), 0},
      {"good then bad magic", ok + Request(1, "x", 0x4358444E), 1},
      {"end inside a header", ok + ok.substr(0, 6), 1},
      {"end inside a source", ok + ok.substr(0, ok.size() - 3), 1},
      {"source longer than allowed",
       std::string(reinterpret_cast<const char*>(&oversized), sizeof oversized) + "abc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session session = RunWorker(folder_, c.input);
    EXPECT_EQ(session.exitCode, 0u);
    std::vector<ParsedReply> replies;
    EXPECT_TRUE(ParseReplies(session.output, replies));
    EXPECT_EQ(replies.size(), c.replies);
  }
}

TEST_F(WorkerProgram, ExitsWithTwoWithoutACompiler) {
  const Session refused = RunWorker(folder_, Request(1, "x"), "1");
  EXPECT_EQ(refused.exitCode, 2u);
  EXPECT_EQ(refused.output, "");
  const auto alone = movratest::MakeCase("worker_alone", movratest::kWorkerProgram);
  const Session missing = RunWorker(alone, Request(1, "x"));
  EXPECT_EQ(missing.exitCode, 2u);
  EXPECT_EQ(missing.output, "");
  movratest::RemoveCase(alone);
}

TEST_F(WorkerProgram, ACompilerCrashEndsOnlyTheProgram) {
  const Session session = RunWorker(folder_, Request(1, MarkedSource("crash")));
  EXPECT_EQ(session.exitCode, 0xC0000005u);
  EXPECT_EQ(session.output, "");
}

}  // namespace

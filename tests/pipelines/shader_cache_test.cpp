// The compiled-shader cache folder and the background optimiser. The optimising switch is read
// when the plug-in loads, so the cases that depend on it run in child processes with the
// switch set or removed; the optimiser's compiler is replaced by one that answers at once.
#include "pipelines/shader_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/compiler_cases.h"
#include "pipelines/shader_compilers.h"
#include "support/child_process.h"
#include "support/log_text.h"
#include "support/shader_container_bytes.h"
#include "support/temp_files.h"
#include "support/text_lines.h"

namespace {

using namespace quab2gpu;
namespace fs = std::filesystem;
using movratest::EnvChanges;
using movratest::FileBytes;
using movratest::TempFolder;
using movratest::Text;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FileNames(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Compiled code as a compiler hands it back: a shader container, here around a text.
std::string Code(const std::string& text) { return movratest::ShaderContainerAround(text); }

// A container with its last byte cut off, or with its size field changed: no longer whole.
std::string Cut(const std::string& code) { return code.substr(0, code.size() - 1); }
std::string WithSizeField(std::string code, uint32_t size) {
  movratest::PutLittleEndian32(code, 24, size);
  return code;
}

// The bytes with each one outside printable ASCII as \xNN.
std::string Printable(const std::string& bytes) {
  std::string text;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f)
      text += static_cast<char>(c);
    else
      text += Text("\\x%02x", c);
  }
  return text;
}

// What the cases print of code: the text inside a container made by Code, else "raw:" and the
// bytes (nothing for no bytes), both printable.
std::string Shown(const std::string& bytes) {
  if (bytes.empty()) return "";
  const std::string text = movratest::TextInContainer(bytes);
  return text == "no container: " + bytes ? "raw:" + Printable(bytes) : Printable(text);
}

std::string BlobShown(ID3DBlob* blob) {
  if (!blob) return "-";
  return Shown(
      std::string(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize()));
}

// The optimiser's compiler in these tests: code of "OPT:" and the text, a failure for a text
// that asks for one, and bytes that are no container for a text that asks for those.
HRESULT QuickOptimise(const std::string& hlsl, bool pixel, ID3DBlob** object, ID3DBlob**) {
  if (hlsl.find("fail") != std::string::npos) return E_FAIL;
  const std::string text = std::string("OPT:") + (pixel ? "ps:" : "vs:") + hlsl;
  *object = new BytesBlob(hlsl.find("garbage_out") != std::string::npos ? text : Code(text));
  return S_OK;
}

TEST(ShaderBlobPath, NamesTheKeyInTheCacheFolderByKind) {
  const fs::path saved = GetConfig().cacheDir;
  GetConfig().cacheDir = L"cache root";
  ASSERT_FALSE(DxcAvailable());
  EXPECT_EQ(ShaderBlobPath(0x12ab, false),
            fs::path(L"cache root/shadercache/00000000000012ab.dxbc"));
  EXPECT_EQ(ShaderBlobPath(0xfedcba9876543210ull, true),
            fs::path(L"cache root/shadercache/fedcba9876543210.o.dxbc"));
  GetConfig().cacheDir = saved;
}

// What lies in the cache folder for a key, and what a read of it gives.
struct BlobCase {
  const char* name;
  std::optional<std::string> plain;      // the .dxbc file's bytes; nullopt: no file
  std::optional<std::string> optimised;  // the .o.dxbc file's bytes
  bool optimising;                       // MOVRA_OPTIMIZE_SHADERS set
  const char* blob;                      // the blob read, "-" for a miss
  uint32_t optimisedAfterTwoReads;       // optimiser runs for the key over two reads
};

const BlobCase kBlobCases[] = {
    {"plain_only_off", Code("PLAIN"), std::nullopt, false, "PLAIN", 0},
    {"both_off_reads_plain", Code("PLAIN"), Code("OPTIMISED"), false, "PLAIN", 0},
    {"optimised_only_off_misses", std::nullopt, Code("OPTIMISED"), false, "-", 0},
    {"nothing_off", std::nullopt, std::nullopt, false, "-", 0},
    {"empty_plain_off", "", std::nullopt, false, "-", 0},
    // A file that is no whole container is a miss, so its shader is compiled again.
    {"garbage_plain_off", "PLAIN, no container", std::nullopt, false, "-", 0},
    {"cut_plain_off", Cut(Code("PLAIN")), std::nullopt, false, "-", 0},
    {"size_field_plain_off", WithSizeField(Code("PLAIN"), 1000), std::nullopt, false, "-", 0},
    {"both_on_reads_optimised", Code("PLAIN"), Code("OPTIMISED"), true, "OPTIMISED", 0},
    {"plain_only_on_queued_once", Code("PLAIN"), std::nullopt, true, "PLAIN", 1},
    {"empty_optimised_on_falls_back", Code("PLAIN"), "", true, "PLAIN", 1},
    {"optimised_only_on", std::nullopt, Code("OPTIMISED"), true, "OPTIMISED", 0},
    {"nothing_on", std::nullopt, std::nullopt, true, "-", 0},
    {"empty_plain_on", "", std::nullopt, true, "-", 0},
    {"binary_bytes_on", Code(std::string("\0\1\2\r\n\x1a\xff", 7)), std::nullopt, true,
     "\\x00\\x01\\x02\\x0d\\x0a\\x1a\\xff", 1},
    // A broken optimised file is taken as missing like an empty one, and written anew.
    {"garbage_optimised_on_falls_back", Code("PLAIN"), "OPTIMISED, no container", true, "PLAIN",
     1},
    {"cut_optimised_on_falls_back", Code("PLAIN"), Cut(Code("OPTIMISED")), true, "PLAIN", 1},
    {"garbage_both_on", "PLAIN, no container", "OPTIMISED, no container", true, "-", 0},
    // An optimise that gives bytes that are no container writes nothing.
    {"garbage_out_of_the_optimiser_on", Code("PLAIN"), std::nullopt, true, "PLAIN", 0},
};

// Child: runs the cases of its mode in the cache folder argv[0]; prints per case its name, the
// blob read twice, the optimiser runs for its key and the optimised file then present.
MOVRA_CHILD(read_blobs) {
  GetConfig().cacheDir = argv[0];
  fs::create_directories(GetConfig().cacheDir / "shadercache");
  SetShaderOptimiserForTest(QuickOptimise);
  uint64_t key = 0x1000;
  for (const BlobCase& c : kBlobCases) {
    ++key;
    if (c.optimising != BackgroundOptimising()) continue;
    if (c.plain) WriteBytes(ShaderBlobPath(key, false), *c.plain);
    if (c.optimised) WriteBytes(ShaderBlobPath(key, true), *c.optimised);
    CompiledShader record;
    record.cacheKey = key;
    record.isPixel = true;
    record.translated.hlsl = c.name;
    const uint32_t before = ShadersOptimised();
    const bool first = ReadShaderBlob(record);
    const std::string firstBlob = BlobShown(record.blob.Get());
    // Once the optimiser has written the key's optimised file, a second read takes that.
    WaitShaderOptimiserIdle();
    const bool second = ReadShaderBlob(record);
    WaitShaderOptimiserIdle();
    std::printf("%s %d %s %d %s %u %s\n", c.name, first ? 1 : 0, firstBlob.c_str(),
                second ? 1 : 0, BlobShown(record.blob.Get()).c_str(), ShadersOptimised() - before,
                Shown(FileBytes(ShaderBlobPath(key, true))).c_str());
  }
  return 0;
}

TEST(ReadShaderBlob, PrefersTheOptimisedFileOnlyWhileOptimisingAndQueuesPlainFilesOnce) {
  for (const bool optimising : {false, true}) {
    SCOPED_TRACE(optimising ? "optimising" : "not optimising");
    const fs::path folder = TempFolder(optimising ? "blobs_on" : "blobs_off");
    EnvChanges env = {{"MOVRA_OPTIMIZE_SHADERS", std::nullopt}, {"MOVRA_FXC", ""}};
    if (optimising) env[0].second = "";  // an empty value counts as set
    const auto result = movratest::RunChild("read_blobs", {folder.string()}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::vector<std::string> expected;
    for (const BlobCase& c : kBlobCases) {
      if (c.optimising != optimising) continue;
      const bool hit = std::string(c.blob) != "-";
      // A queued plain file is optimised into the optimised file, which the second read takes.
      const std::string optimisedCode = std::string("OPT:ps:") + c.name;
      const std::string second = c.optimisedAfterTwoReads ? optimisedCode : c.blob;
      const std::string file =
          c.optimisedAfterTwoReads ? optimisedCode : Shown(c.optimised.value_or(""));
      expected.push_back(Text("%s %d %s %d %s %u %s", c.name, hit ? 1 : 0, c.blob, hit ? 1 : 0,
                              second.c_str(), c.optimisedAfterTwoReads, file.c_str()));
    }
    EXPECT_EQ(movratest::Lines(result.out), expected);
    std::error_code error;
    fs::remove_all(folder, error);
  }
}

// Cache files that are no whole container, each with what the log line says of it.
struct BadFile {
  std::string bytes;
  const char* fault;
};

std::vector<BadFile> BadFiles() {
  std::string partCount = Code("PARTS");
  movratest::PutLittleEndian32(partCount, 28, 99);
  return {
      {"bytes of no container, longer than a container header", "no DXBC magic"},
      {Cut(Code("CUT")), "its size field differs from its length"},
      {WithSizeField(Code("FIELD"), 7), "its size field differs from its length"},
      {"DXBC" + std::string(20, '\0'), "shorter than a container header"},
      {partCount, "its part offsets run past its end"},
  };
}

// Child: writes ten bad plain files into the cache folder argv[0], reads each once and prints
// per file its path and whether the read took it.
MOVRA_CHILD(read_bad_files) {
  GetConfig().cacheDir = argv[0];
  fs::create_directories(GetConfig().cacheDir / "shadercache");
  const std::vector<BadFile> bad = BadFiles();
  for (uint64_t i = 0; i < 10; ++i) {
    CompiledShader record;
    record.cacheKey = 0x2000 + i;
    WriteBytes(ShaderBlobPath(record.cacheKey, false), bad[i % bad.size()].bytes);
    const bool read = ReadShaderBlob(record);
    std::printf("%s %d %s\n", ShaderBlobPath(record.cacheKey, false).string().c_str(), read ? 1 : 0,
                record.blob ? "blob" : "none");
  }
  return 0;
}

// Each refused file gets a line that names it and says why, the first eight of a run only.
TEST(ReadShaderBlob, AFileThatIsNoContainerIsAMissWithALineForTheFirstFew) {
  const fs::path folder = TempFolder("bad_blobs");
  const auto result =
      movratest::RunChild("read_bad_files", {folder.string()}, {{"MOVRA_FXC", ""}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<std::string> out = movratest::Lines(result.out);
  ASSERT_EQ(out.size(), 10u) << result.out;
  const std::vector<BadFile> bad = BadFiles();
  std::vector<std::string> expected;
  for (size_t i = 0; i < out.size(); ++i) {
    const std::string suffix = " 0 none";
    ASSERT_GT(out[i].size(), suffix.size());
    EXPECT_EQ(out[i].substr(out[i].size() - suffix.size()), suffix) << out[i];
    const std::string path = out[i].substr(0, out[i].size() - suffix.size());
    const BadFile& file = bad[i % bad.size()];
    if (i < 8)
      expected.push_back(Text("renderer: shader cache file %s is no shader container (%s, %zu "
                              "bytes): taken as missing",
                              path.c_str(), file.fault, file.bytes.size()));
  }
  EXPECT_EQ(movratest::MessagesWithPrefix(movratest::Lines(result.err), "renderer: "), expected);
  std::error_code error;
  fs::remove_all(folder, error);
}

// Changes the file being read between its size and its bytes.
void TruncateFile(const fs::path& path) { fs::resize_file(path, 3); }
void GrowFile(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << "MORE";
}

TEST(ReadShaderBlob, AFileThatChangesWhileReadIsAMiss) {
  const fs::path folder = TempFolder("blob_changes");
  const fs::path saved = GetConfig().cacheDir;
  GetConfig().cacheDir = folder;
  fs::create_directories(folder / "shadercache");
  ASSERT_FALSE(BackgroundOptimising());
  struct Change {
    const char* name;
    void (*hook)(const fs::path&);
    bool read;
  };
  const Change changes[] = {
      {"unchanged", nullptr, true}, {"truncated", TruncateFile, false}, {"grown", GrowFile, false}};
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    WriteBytes(ShaderBlobPath(7, false), Code("COMPILED CODE"));
    CompiledShader record;
    record.cacheKey = 7;
    SetShaderBlobReadHookForTest(change.hook);
    EXPECT_EQ(ReadShaderBlob(record), change.read);
    SetShaderBlobReadHookForTest(nullptr);
    EXPECT_EQ(BlobShown(record.blob.Get()), change.read ? "COMPILED CODE" : "-");
  }
  GetConfig().cacheDir = saved;
  std::error_code error;
  fs::remove_all(folder, error);
}

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporaryFile) {
  const fs::path folder = TempFolder("atomic_write");
  const fs::path path = folder / "0000000000000001.dxbc";
  WriteFileAtomic(path, "first version", 13);
  EXPECT_EQ(FileBytes(path), "first version");
  WriteFileAtomic(path, "second", 6);
  EXPECT_EQ(FileBytes(path), "second");
  WriteFileAtomic(path, nullptr, 0);
  EXPECT_EQ(FileBytes(path), "");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(FileNames(folder), std::vector<std::string>{"0000000000000001.dxbc"});

  // A folder that does not exist: nothing is written, nothing is thrown.
  WriteFileAtomic(folder / "missing" / "file.bin", "x", 1);
  EXPECT_FALSE(fs::exists(folder / "missing"));
  std::error_code error;
  fs::remove_all(folder, error);
}

// Child: with background optimising on and the cache folder argv[0] read-only, reads a plain
// file; prints what was read, the optimiser runs and the files then in "shadercache".
MOVRA_CHILD(read_only_cache) {
  GetConfig().cacheDir = argv[0];
  fs::create_directories(GetConfig().cacheDir / "shadercache");
  SetShaderOptimiserForTest(QuickOptimise);
  WriteBytes(ShaderBlobPath(0x2001, false), Code("plain code"));
  GetConfig().cacheReadOnly = true;
  CompiledShader record;
  record.cacheKey = 0x2001;
  record.isPixel = true;
  record.translated.hlsl = "text";
  const bool read = ReadShaderBlob(record);
  const std::string code = Code("new code");
  WriteFileAtomic(ShaderBlobPath(0x2002, false), code.data(), code.size());
  QueueShaderOptimise(0x2003, true, "more text");
  WaitShaderOptimiserIdle();
  const std::string blob =
      record.blob ? std::string(static_cast<const char*>(record.blob->GetBufferPointer()),
                                record.blob->GetBufferSize())
                  : std::string();
  std::printf("%d %s %u", read ? 1 : 0, Shown(blob).c_str(), ShadersOptimised());
  for (const std::string& name : FileNames(GetConfig().cacheDir / "shadercache"))
    std::printf(" %s", name.c_str());
  std::printf("\n");
  return 0;
}

// Read as before; neither the compiled code nor the optimiser's is written, and nothing is
// optimised for later runs this one cannot leave anything to.
TEST(WriteFileAtomic, ReadOnlyCacheFolderIsReadAndTakesNoFile) {
  const fs::path folder = TempFolder("read_only_cache");
  const auto result = movratest::RunChild("read_only_cache", {folder.string()},
                                          {{"MOVRA_OPTIMIZE_SHADERS", ""}, {"MOVRA_FXC", ""}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "1 plain code 0 0000000000002001.dxbc\n");
  std::error_code error;
  fs::remove_all(folder, error);
}

// Writer t writes kRaceBase + t * 4096 bytes of 'A' + t, so that a file mixed of two writers'
// bytes shows in its length or its content.
constexpr size_t kRaceBase = 256 * 1024;
constexpr int kRaceThreads = 8;
bool OneWritersFile(const std::string& bytes) {
  if (bytes.empty() || bytes[0] < 'A' || bytes[0] >= 'A' + kRaceThreads) return false;
  const size_t size = kRaceBase + static_cast<size_t>(bytes[0] - 'A') * 4096;
  return bytes.size() == size &&
         std::count(bytes.begin(), bytes.end(), bytes[0]) == static_cast<std::ptrdiff_t>(size);
}

TEST(WriteFileAtomic, ConcurrentWritersOfOneKeyLeaveOneCompleteFile) {
  const fs::path folder = TempFolder("atomic_race");
  const fs::path path = folder / "00000000deadbeef.dxbc";
  constexpr int kThreads = kRaceThreads;
  constexpr int kWrites = 12;
  std::atomic<int> ready{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string bytes(kRaceBase + static_cast<size_t>(t) * 4096,
                              static_cast<char>('A' + t));
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kWrites; ++i) WriteFileAtomic(path, bytes.data(), bytes.size());
      done.fetch_add(1);
    });
  }
  // Meanwhile a reader sees either no file yet or one writer's whole file, never a mixture.
  int reads = 0;
  int mixed = 0;
  while (done.load() < kThreads) {
    const std::string bytes = FileBytes(path);
    if (bytes.empty()) continue;
    ++reads;
    if (!OneWritersFile(bytes)) ++mixed;
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  const std::string bytes = FileBytes(path);
  EXPECT_TRUE(OneWritersFile(bytes)) << bytes.size();
  EXPECT_EQ(FileNames(folder), std::vector<std::string>{"00000000deadbeef.dxbc"});
  std::error_code error;
  fs::remove_all(folder, error);
}

TEST(OptimiserThreadCount, KeepsTheSwitchWithinOneToSixteen) {
  const struct {
    const char* value;
    uint32_t threads;
  } cases[] = {
      {nullptr, 1},
      {"", 1},
      {"0", 1},
      {"1", 1},
      {"2", 2},
      {"7", 7},
      {"16", 16},
      {"17", 16},
      {"40", 16},
      {"-3", 1},
      {"many", 1},
      {"4 threads", 4},
      {"99999999999999999999", 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(OptimiserThreadCount(c.value), c.threads);
  }
}

// Child: queues argv[1] distinct keys (each twice, and a failing one) into the cache folder
// argv[0], waits for the optimiser and prints how many it wrote.
MOVRA_CHILD(optimise_many) {
  GetConfig().cacheDir = argv[0];
  fs::create_directories(GetConfig().cacheDir / "shadercache");
  SetShaderOptimiserForTest(QuickOptimise);
  const uint32_t count = static_cast<uint32_t>(std::stoul(argv[1]));
  QueueShaderOptimise(0xf000, false, "fail here");
  for (uint32_t i = 0; i < count; ++i) {
    QueueShaderOptimise(i, i % 2 == 0, "shader " + std::to_string(i));
    QueueShaderOptimise(i, i % 2 == 0, "queued again");
  }
  WaitShaderOptimiserIdle();
  std::printf("optimised %u files %zu\n", ShadersOptimised(),
              FileNames(GetConfig().cacheDir / "shadercache").size());
  std::printf("%s\n", Shown(FileBytes(ShaderBlobPath(3, true))).c_str());
  return 0;
}

TEST(ShaderOptimiser, CompilesEachKeyOnceAndCountsInHundreds) {
  const fs::path folder = TempFolder("optimise_many");
  const auto result = movratest::RunChild("optimise_many", {folder.string(), "250"},
                                          {{"MOVRA_OPTIMIZE_THREADS", "3"}, {"MOVRA_FXC", ""}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(movratest::Lines(result.out),
            (std::vector<std::string>{"optimised 250 files 250", "OPT:vs:shader 3"}));
  // Three threads count in turn but may log out of order.
  std::vector<std::string> counts =
      movratest::MessagesWithPrefix(movratest::Lines(result.err), "renderer: ");
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts,
            (std::vector<std::string>{"renderer: 1 shaders optimised in the background",
                                      "renderer: 100 shaders optimised in the background",
                                      "renderer: 200 shaders optimised in the background"}));
  std::error_code error;
  fs::remove_all(folder, error);
}

// Child started beside the dxcompiler.dll stand-in: DXC compiles, so only ".dxil" files count
// whatever the optimising switch says. Prints the two paths' names, the blob read and the
// optimiser runs.
MOVRA_CHILD(read_with_dxc) {
  GetConfig().cacheDir = argv[0];
  fs::create_directories(GetConfig().cacheDir / "shadercache");
  SetShaderOptimiserForTest(QuickOptimise);
  const fs::path folder = GetConfig().cacheDir / "shadercache";
  WriteBytes(folder / "0000000000000042.dxbc", Code("PLAIN"));
  WriteBytes(folder / "0000000000000042.o.dxbc", Code("OPTIMISED"));
  WriteBytes(folder / "0000000000000043.dxbc", Code("PLAIN"));
  WriteBytes(folder / "0000000000000042.dxil", Code("DXIL"));
  std::printf("%d %s %s\n", DxcAvailable() ? 1 : 0,
              ShaderBlobPath(0x42, false).filename().string().c_str(),
              ShaderBlobPath(0x42, true).filename().string().c_str());
  for (uint64_t key : {0x42, 0x43}) {
    CompiledShader record;
    record.cacheKey = key;
    record.translated.hlsl = "text";
    const bool read = ReadShaderBlob(record);
    WaitShaderOptimiserIdle();
    std::printf("%d %s %u\n", read ? 1 : 0, BlobShown(record.blob.Get()).c_str(),
                ShadersOptimised());
  }
  return 0;
}

TEST(ReadShaderBlob, WithDxcOnlyDxilFilesCountAndNothingIsOptimised) {
  const auto folder =
      movratest::MakeCase("shader_cache_dxc", movratest::kHost | movratest::kDxcompiler);
  const fs::path cache = folder / "cache";
  const auto result =
      movratest::RunChildFrom(movratest::HostIn(folder), "read_with_dxc", {cache.string()},
                              {{"MOVRA_OPTIMIZE_SHADERS", "1"}, {"MOVRA_FXC", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(movratest::Lines(result.out),
            (std::vector<std::string>{"1 0000000000000042.dxil 0000000000000042.dxil", "1 DXIL 0",
                                      "0 - 0"}));
  movratest::RemoveCase(folder);
}

}  // namespace

/*
 * Checks when the pipeline library is saved to pipelines.bin, that the file ends up whole, and
 * what becomes of the change count when a save fails. The fixture pairs a cache folder of its own
 * with an in-memory library, so a test can alter the library, run a save and compare the file with
 * Bytes(). libraryChanges drives the saves: a completed one leaves it at 0, a failed one leaves
 * the changes counted for the next. Cases that depend on once-per-process logging or on the
 * renderer's global state run in child processes, whose printed lines the parent compares as one
 * text.
 */
#include "pipelines/pipeline_files.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wrl/client.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "command_processor/draw_context.h"
#include "common/log.h"
#include "renderer/perf_report.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/log_text.h"
#include "support/memory_pipeline_library.h"
#include "support/scoped_switch.h"
#include "support/temp_files.h"

namespace {

using Microsoft::WRL::ComPtr;
using movratest::FileBytes;
using movratest::MakeMemoryPipelineLibrary;
using movratest::MakeMemoryPipelineState;
using movratest::MemoryPipelineLibrary;
using quab2gpu::PipelineLibraryState;

// Names come from the library's current Count(), not from i, so a second call on the same library
// goes on where the first stopped: with two pipelines stored, the next is "pipeline 2" and not a
// second "pipeline 0".
void StorePipelines(MemoryPipelineLibrary* library, int count) {
  for (int i = 0; i < count; ++i) {
    ComPtr<ID3D12PipelineState> pipeline = MakeMemoryPipelineState();
    library->StorePipeline((L"pipeline " + std::to_wstring(library->Count())).c_str(),
                           pipeline.Get());
  }
}

// A cache folder of the test's own, with a memory library in the state.
class LibrarySave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of one another's folder. Ids
    // can come round again, so leftovers of a run that broke off are removed before the folder is
    // made.
    folder_ = std::filesystem::current_path() /
              ("library_save_" + std::to_string(movratest::CurrentProcessId()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // The configuration is shared by the whole process. Without the old value to put back in
    // TearDown, later tests would be left pointing at a deleted folder.
    savedCacheDir_ = quab2gpu::GetConfig().cacheDir;
    quab2gpu::GetConfig().cacheDir = folder_;
    library_ = MakeMemoryPipelineLibrary();
    // Both pointers hold the same object: what a test sets through library_, such as preamble or
    // failSerialize, is what the save meets through state_.
    state_.library = library_;
  }
  // googletest runs this after a failed assertion too, which is why cacheReadOnly is reset here
  // and not at the end of the test that sets it.
  void TearDown() override {
    quab2gpu::GetConfig().cacheDir = savedCacheDir_;
    quab2gpu::GetConfig().cacheReadOnly = false;
    state_.library.Reset();
    library_.Reset();
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path File() const { return folder_ / "pipelines.bin"; }
  std::filesystem::path Temporary() const { return folder_ / "pipelines.bin.tmp"; }

  std::filesystem::path folder_;
  std::filesystem::path savedCacheDir_;
  ComPtr<MemoryPipelineLibrary> library_;
  PipelineLibraryState state_;
};

TEST_F(LibrarySave, WritesTheSerializedBytesWhole) {
  library_->preamble.assign(3 << 20, '\0');
  // i * 7 alone repeats every 256 bytes; i >> 11 adds one more for each further 2048 bytes. Byte 0
  // is 0 and byte 2048 is 1, so neighbouring 2 KB blocks differ and a block written twice or in
  // the wrong place shows.
  for (size_t i = 0; i < library_->preamble.size(); ++i)
    library_->preamble[i] = static_cast<char>(i * 7 + (i >> 11));
  StorePipelines(library_.Get(), 3);
  // The stream is a temporary, closed at the end of this statement, so the test holds no open
  // handle when the save replaces the file. At 4 MB against 3 MB, a save that wrote over it
  // without cutting it would leave a tail of 'x'.
  std::ofstream(File(), std::ios::binary) << std::string(4 << 20, 'x');  // longer, older file
  state_.libraryChanges.store(3);
  quab2gpu::SavePipelineLibrary(state_);
  const std::string written = FileBytes(File());
  EXPECT_EQ(written.size(), library_->Bytes().size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(written == library_->Bytes());
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
  EXPECT_EQ(state_.libraryChanges.load(), 0);
}

TEST_F(LibrarySave, NothingChangedTouchesNoFile) {
  // These pipelines go straight into the library and libraryChanges is not raised, so the save has
  // to go by the counter and not by what the library holds.
  StorePipelines(library_.Get(), 2);
  quab2gpu::SavePipelineLibrary(state_);
  EXPECT_FALSE(std::filesystem::exists(File()));
  std::ofstream(File(), std::ios::binary) << "older library";
  // The time stamp would give away a rewrite even if the same text were written back.
  const auto stamp = std::filesystem::last_write_time(File());
  quab2gpu::SavePipelineLibrary(state_);
  EXPECT_EQ(FileBytes(File()), "older library");
  EXPECT_EQ(std::filesystem::last_write_time(File()), stamp);
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
}

// The folder itself would take the file: only the set-up's decision keeps it as it was.
TEST_F(LibrarySave, ReadOnlyCacheFolderKeepsItsFileAndDropsTheChanges) {
  quab2gpu::GetConfig().cacheReadOnly = true;
  StorePipelines(library_.Get(), 2);
  std::ofstream(File(), std::ios::binary) << "older library";
  // The whole list is compared at the end, so a new line of whatever wording, from either of the
  // two saves below, fails the test.
  const std::vector<std::string> logged = quab2gpu::RecentLogLines(2000);
  state_.libraryChanges.store(2);
  quab2gpu::SavePipelineLibrary(state_);
  // The count is raised again because the first call has dropped it to 0; the shutdown path then
  // has changes of its own to refuse.
  state_.libraryChanges.store(1);
  quab2gpu::FinishPipelineWork(state_);
  EXPECT_EQ(FileBytes(File()), "older library");
  EXPECT_FALSE(std::filesystem::exists(Temporary()));
  EXPECT_EQ(state_.libraryChanges.load(), 0) << "no later save of this run could write them";
  EXPECT_EQ(quab2gpu::RecentLogLines(2000), logged) << "the set-up has said it once";
}

TEST_F(LibrarySave, LibraryThatDoesNotSerializeKeepsItsChanges) {
  const struct {
    const char* name;
    bool failSerialize;
    SIZE_T sizeOverride;
  } cases[] = {{"serialize fails", true, 0}, {"size 0", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    library_->failSerialize = c.failSerialize;
    library_->preamble = c.failSerialize ? "bytes" : "";
    library_->sizeOverride = c.sizeOverride;
    // Set anew for each row. A save that gets no bytes must hand back the same 4, or those
    // pipelines would not count as unsaved at the next attempt.
    state_.libraryChanges.store(4);
    quab2gpu::SavePipelineLibrary(state_);
    EXPECT_EQ(state_.libraryChanges.load(), 4);
    EXPECT_FALSE(std::filesystem::exists(File()));
    EXPECT_FALSE(std::filesystem::exists(Temporary()));
  }
}

TEST_F(LibrarySave, BackgroundSaverSavesAndClearsTheSavingFlag) {
  StorePipelines(library_.Get(), 2);
  state_.libraryChanges.store(2);
  // Set by the test before the thread starts, so reading false after join() shows that the saver
  // itself cleared it. Left true, it would look like a save still running.
  state_.saving.store(true);
  std::thread(quab2gpu::PipelineLibrarySaver, &state_).join();
  EXPECT_FALSE(state_.saving.load());
  EXPECT_EQ(FileBytes(File()), library_->Bytes());
}

TEST_F(LibrarySave, PerfLineOnlyWithThePerfSwitch) {
  const std::regex perfLine(
      R"(perf: pipeline library saved in the background \(3 MB\): serialize \d+ ms, write \d+ ms)");
  library_->preamble.assign(3 << 20, 'p');
  for (bool perf : {false, true}) {
    SCOPED_TRACE(perf);
    movratest::ScopedSwitch perfSwitch("MOVRA_PERF", perf ? "1" : nullptr);
    // The log belongs to the process and may hold perf lines from before this round, so the test
    // counts what the save adds.
    const size_t before =
        movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000), "perf: pipeline library")
            .size();
    // Needed in both rounds: the first save brings the counter to 0, and with nothing changed the
    // second would write nothing and log nothing.
    state_.libraryChanges.store(1);
    quab2gpu::SavePipelineLibrary(state_);
    const std::vector<std::string> lines =
        movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000), "perf: pipeline library");
    // An ASSERT, because lines.back() below needs at least one line; with the switch on, before +
    // 1 guarantees it.
    ASSERT_EQ(lines.size(), before + (perf ? 1 : 0));
    if (perf) {
      EXPECT_TRUE(std::regex_match(lines.back(), perfLine)) << lines.back();
    }
  }
}

TEST_F(LibrarySave, ShutdownSavesOnlyAChangedLibrary) {
  StorePipelines(library_.Get(), 1);
  quab2gpu::FinishPipelineWork(state_);
  EXPECT_FALSE(std::filesystem::exists(File()));

  // A state whose library pointer is null: shutdown has to cope with it, write nothing and leave
  // the 5 changes as they are.
  PipelineLibraryState noLibrary;
  noLibrary.libraryChanges.store(5);
  quab2gpu::FinishPipelineWork(noLibrary);
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_EQ(noLibrary.libraryChanges.load(), 5);

  state_.libraryChanges.store(1);
  quab2gpu::FinishPipelineWork(state_);
  EXPECT_EQ(FileBytes(File()), library_->Bytes());
  EXPECT_EQ(state_.libraryChanges.load(), 0);
}

// Two saves into a cache folder that cannot take "pipelines.bin": argv[1] "missing" (the folder
// does not exist) or "directory" (a folder holding a file sits at the file's name). Prints the
// changes left and the save lines logged.
MOVRA_CHILD(failed_saves) {
  const std::filesystem::path folder = argv[0];
  const std::string kind = argv[1];
  if (kind == "missing") {
    // This subfolder is not created, so the save already fails at writing its temporary file.
    quab2gpu::GetConfig().cacheDir = folder / "not made";
  } else {
    quab2gpu::GetConfig().cacheDir = folder;
    // Here the temporary file can be written, but it cannot be renamed over a folder. The file
    // inside keeps that folder from being empty and lets the parent check that the save did not
    // clear it away.
    std::filesystem::create_directories(folder / "pipelines.bin");
    std::ofstream(folder / "pipelines.bin" / "inside") << "keep";
  }
  ComPtr<MemoryPipelineLibrary> library = MakeMemoryPipelineLibrary();
  PipelineLibraryState state;
  state.library = library;
  StorePipelines(library.Get(), 2);
  state.libraryChanges.store(2);
  quab2gpu::SavePipelineLibrary(state);
  std::printf("changes %d\n", state.libraryChanges.load());
  StorePipelines(library.Get(), 1);
  // Added to what the failed save left behind: 2 handed back plus 1 gives the 3 printed below. Had
  // the first save lost its changes, this would print 1.
  state.libraryChanges.fetch_add(1);
  quab2gpu::SavePipelineLibrary(state);
  std::printf("changes %d\n", state.libraryChanges.load());
  std::printf("temporary %d\n",
              std::filesystem::exists(quab2gpu::GetConfig().cacheDir / "pipelines.bin.tmp") ? 1
                                                                                            : 0);
  for (const std::string& line :
       movratest::MessagesWithPrefix(quab2gpu::RecentLogLines(2000), "renderer: pipelines.bin"))
    std::printf("%s\n", line.c_str());
  state.library.Reset();
  return 0;
}

// Each kind runs in a fresh process, so "logged once" starts from a clean slate: two failed saves
// must leave a single line, naming the step that failed.
TEST(FailedLibrarySave, ChangesAreCountedAgainAndTheFailureLoggedOnce) {
  const struct {
    const char* kind;
    const char* step;
  } cases[] = {{"missing", "write"}, {"directory", "rename"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::filesystem::path folder =
        std::filesystem::current_path() /
        ("failed_save_" + std::to_string(movratest::CurrentProcessId()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    movratest::ChildResult child =
        movratest::RunChild("failed_saves", {folder.string(), c.kind});
    // Read before the folder is deleted, and the folder is deleted before the assertions, so a
    // failing child leaves nothing on disk.
    const bool kept = FileBytes(folder / "pipelines.bin" / "inside") == "keep";
    std::filesystem::remove_all(folder);
    ASSERT_EQ(child.exitCode, 0) << child.err;
    EXPECT_EQ(child.out, movratest::Text("changes 2\nchanges 3\ntemporary 0\n"
                                         "renderer: pipelines.bin not saved (%s failed); its "
                                         "changes wait for the next save\n",
                                         c.step));
    if (std::string(c.kind) == "directory") {
      EXPECT_TRUE(kept);
    }
  }
}

// The renderer's background save at its once-a-second report, on a fake clock that frames of
// 100 ms move: prints the saves made at each mark.
MOVRA_CHILD(background_saves) {
  // In place before the renderer state is fetched, so that the last save and the report window are
  // both measured on this clock.
  movratest::FakeClock clock;
  const std::filesystem::path folder = argv[0];
  quab2gpu::GetConfig().cacheDir = folder;
  PipelineLibraryState& state = quab2gpu::RendererState().pipelineLibrary;  // last save: now
  ComPtr<MemoryPipelineLibrary> library = MakeMemoryPipelineLibrary();
  state.library = library;
  StorePipelines(library.Get(), 1);
  state.libraryChanges.store(1);
  quab2gpu::RendererGlobalValues().reportWindowStart = movratest::FakeClock::Now();
  quab2gpu::DrawContext context;
  uint64_t frame = 0;
  // Moves the clock 100 ms per frame and then waits for a save still running in its thread, so the
  // counts printed after a batch are settled. frame is captured by reference and goes on rising
  // from one batch to the next.
  auto frames = [&](int count) {
    for (int i = 0; i < count; ++i) {
      movratest::FakeClock::Advance(100'000'000);
      quab2gpu::SwapFrame(context, ++frame, 0x1F000000);
    }
    while (state.saving.load()) std::this_thread::yield();
  };
  // 95 frames make 9.5 s, just short of the ten seconds; the next 15 pass the mark and reach 11 s,
  // where one save is due.
  frames(95);
  std::printf("9.5 s: %d saves\n", library->serializes.load());
  frames(15);
  std::printf("11 s: %d saves, file %d\n", library->serializes.load(),
              FileBytes(folder / "pipelines.bin") == library->Bytes() ? 1 : 0);
  frames(10);
  std::printf("12 s, nothing new: %d saves\n", library->serializes.load());
  // A change at 12 s, soon after the first save: at 15 s it still has to wait, and by 23 s the ten
  // seconds have passed and the second save has run.
  StorePipelines(library.Get(), 1);
  state.libraryChanges.fetch_add(1);
  frames(30);
  std::printf("15 s: %d saves\n", library->serializes.load());
  frames(80);
  std::printf("23 s: %d saves, file %d\n", library->serializes.load(),
              FileBytes(folder / "pipelines.bin") == library->Bytes() ? 1 : 0);
  return 0;
}

TEST(BackgroundLibrarySave, AtMostOnceInTenSecondsAndOnlyWithChanges) {
  const std::filesystem::path folder =
      std::filesystem::current_path() /
      ("background_save_" + std::to_string(movratest::CurrentProcessId()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // MOVRA_PERF is taken out of the child's environment, which also shows that the background save
  // does not depend on that switch.
  movratest::ChildResult child =
      movratest::RunChild("background_saves", {folder.string()}, {{"MOVRA_PERF", std::nullopt}});
  std::filesystem::remove_all(folder);
  ASSERT_EQ(child.exitCode, 0) << child.err;
  EXPECT_EQ(child.out,
            "9.5 s: 0 saves\n"
            "11 s: 1 saves, file 1\n"
            "12 s, nothing new: 1 saves\n"
            "15 s: 1 saves\n"
            "23 s: 2 saves, file 1\n");
}

TEST(PipelinePaths, FilesOfTheCacheFolder) {
  const std::filesystem::path saved = quab2gpu::GetConfig().cacheDir;
  // The folder is not created, since only the building of the paths is tested. The old value is
  // put back by hand at the end, which the EXPECT checks, unlike ASSERT, do not jump over.
  quab2gpu::GetConfig().cacheDir = L"cache folder";
  std::filesystem::path library;
  quab2gpu::PipelineLibraryPath(&library);
  EXPECT_EQ(library, std::filesystem::path(L"cache folder") / L"pipelines.bin");
  EXPECT_EQ(quab2gpu::PipelineManifestPath(),
            std::filesystem::path(L"cache folder") / L"pipelines.manifest");
  EXPECT_EQ(quab2gpu::BadPipelinesPath().filename(), L"movra-bad-pipelines.txt");
  quab2gpu::GetConfig().cacheDir = saved;
}

}  // namespace

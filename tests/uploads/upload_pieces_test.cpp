// Texture uploads while draw pieces record, on stand-ins: a 2D, cube or volume upload made by a
// thread that records a piece of a run puts its copies and barriers on the run's pre-pieces
// list, never on the piece's own list, and leaves the piece's recorder in place; a thread that
// records no piece during the run, a piece's state outside a run and the main list outside a
// run record the upload on their own list. The run goes through RunPieces with piece workers;
// every list is a logging stand-in of its own, the textures are made on Wine's device (through
// the surface fixture's forwarding device, at their asked size) and the frame's ring is plain
// memory.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_processor/draw_context.h"
#include "common/guest_memory.h"
#include "edram/surface_test_device.h"
#include "platform/process.h"
#include "renderer/command_recorder.h"
#include "renderer/draw_pieces.h"
#include "renderer/frame_begin.h"
#include "renderer/frame_counters.h"
#include "renderer/frame_slot.h"
#include "renderer/renderer.h"
#include "renderer/renderer_globals.h"
#include "renderer/submission.h"
#include "support/fake_fence.h"
#include "support/fake_gpu_sync.h"
#include "support/mock_command_list.h"
#include "support/physical_view.h"
#include "support/texture_fetches.h"
#include "uploads/cube_volume_textures.h"
#include "uploads/texture_uploads.h"
#include "xenos/texture_format.h"

namespace quab2gpu {
namespace {

using movratest::CallLog;
using movratest::FakeAllocator;
using movratest::FakeFence;
using movratest::FakeQueue;
using movratest::MockCommandList;
using movratest::PhysicalView;

constexpr uint32_t kPooledPerSlot = 16;
constexpr uint32_t kWorkers = 2;
constexpr size_t kRingBytes = 4u << 20;
constexpr uint32_t kGuestBytes = 0x10000;  // filled at each row's address

enum class Kind { k2D, kCube, kVolume };

enum class Where {
  kPiece,            // the thread's state records a piece of the run
  kNoPieceInRun,     // during the run, on a state that records no piece
  kPieceOutsideRun,  // a state marked as a piece's, with no run going on
  kMainOutsideRun,   // the main recording state, with no run going on
};

struct Row {
  const char* name;
  Kind kind;
  Where where;
  uint32_t address;
  uint32_t copies;    // copies the upload records
  uint32_t barriers;  // transitions of the texture it records
};

// 16 x 16 2D (one level: created in the copy state, one transition to the rest), 32 cube (six
// faces of one level), 4 x 4 x 8 volume (one copy between two transitions).
const Row kRows[] = {
    {"2D in a piece", Kind::k2D, Where::kPiece, 0x00100000, 1, 1},
    {"cube in a piece", Kind::kCube, Where::kPiece, 0x00200000, 6, 2},
    {"volume in a piece", Kind::kVolume, Where::kPiece, 0x00300000, 1, 2},
    {"2D on no piece during a run", Kind::k2D, Where::kNoPieceInRun, 0x00400000, 1, 1},
    {"cube on no piece during a run", Kind::kCube, Where::kNoPieceInRun, 0x00500000, 6, 2},
    {"volume on no piece during a run", Kind::kVolume, Where::kNoPieceInRun, 0x00600000, 1, 2},
    {"2D in a piece's state outside a run", Kind::k2D, Where::kPieceOutsideRun, 0x00700000, 1, 1},
    {"cube in a piece's state outside a run", Kind::kCube, Where::kPieceOutsideRun, 0x00800000,
     6, 2},
    {"volume in a piece's state outside a run", Kind::kVolume, Where::kPieceOutsideRun,
     0x00900000, 1, 2},
    {"2D on the main list", Kind::k2D, Where::kMainOutsideRun, 0x00A00000, 1, 1},
    {"cube on the main list", Kind::kCube, Where::kMainOutsideRun, 0x00B00000, 6, 2},
    {"volume on the main list", Kind::kVolume, Where::kMainOutsideRun, 0x00C00000, 1, 2},
};
constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);

bool InRun(const Row& row) {
  return row.where == Where::kPiece || row.where == Where::kNoPieceInRun;
}

TextureFetch FetchOf(const Row& row) {
  switch (row.kind) {
    case Kind::k2D:
      return movratest::TiledFetch2D(row.address, kFormat8888, 16, 16);
    case Kind::kCube:
      return movratest::CubeFetch({row.address, 32, 32});
    case Kind::kVolume:
      break;
  }
  return movratest::VolumeFetch(row.address, 4, 4, 8);
}

// A recording state of the test's own: an immediate recorder over a logging list, and a
// context that names the state. Used by one thread at a time.
struct OwnState {
  CallLog log;
  MockCommandList list{log, "own"};
  CommandRecorder recorder;
  RecordingState state;
  DrawContext context;

  explicit OwnState(bool piece) {
    CommandRecorder::Init(&recorder, &list, true);
    state.recorder = &recorder;
    state.inPiece = piece;
    state.keepSurfaceState = piece;
    context.recordingState = &state;
  }
};

// What one row's upload gave and where its state's recorder stood around it.
struct Outcome {
  ID3D12Resource* texture = nullptr;
  std::string failure;
  CommandRecorder* before = nullptr;  // the state's recorder before the upload
  CommandRecorder* after = nullptr;   // and after it
  ID3D12GraphicsCommandList* own = nullptr;       // the state's list
  ID3D12GraphicsCommandList* prePieces = nullptr;  // the run's pre-pieces list, null outside
};

Outcome UploadRow(DrawContext& context, const Row& row) {
  Outcome out;
  RecordingState& state = CurrentRecordingState(context);
  out.before = state.recorder;
  out.own = state.recorder->commandList;
  CommandRecorder* prePieces = PrePiecesRecorder();
  out.prePieces = prePieces != nullptr ? prePieces->commandList : nullptr;
  const TextureFetch fetch = FetchOf(row);
  uint32_t format = 0;
  uint8_t swizzle = 0;
  context.textureFailure[0] = 0;
  switch (row.kind) {
    case Kind::k2D:
      out.texture = Upload2DTexture(context, fetch, format, swizzle);
      break;
    case Kind::kCube:
      out.texture = UploadCubeTexture(context, fetch, format, swizzle);
      break;
    case Kind::kVolume:
      out.texture = Upload3DTexture(context, fetch, format, swizzle);
      break;
  }
  out.failure = context.textureFailure;
  out.after = state.recorder;
  return out;
}

// The run's argument: the rows its pieces upload (piece i the i-th), the states of the rows
// that record no piece, and the outcomes, written by index.
struct RunRows {
  std::vector<const Row*> rows;
  std::vector<OwnState*> noPiece;  // per piece, null for a piece's own upload
  std::vector<Outcome> outcomes;
};

void UploadPieceRow(DrawContext& context, uint32_t index, void* argument) {
  RunRows& run = *static_cast<RunRows*>(argument);
  OwnState* other = run.noPiece[index];
  run.outcomes[index] = UploadRow(other != nullptr ? other->context : context, *run.rows[index]);
}

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// The copies into `texture` and the transitions of it among `lines`.
struct Named {
  uint32_t copies = 0;
  uint32_t barriers = 0;
};
Named NamedIn(const std::vector<std::string>& lines, ID3D12Resource* texture) {
  const std::string copy = "CopyTextureRegion dst=" + Hex(texture) + "/";
  const std::string barrier = "[T " + Hex(texture) + " ";
  Named named;
  for (const std::string& line : lines) {
    if (line.find(copy) != std::string::npos) ++named.copies;
    for (size_t at = line.find(barrier); at != std::string::npos;
         at = line.find(barrier, at + 1))
      ++named.barriers;
  }
  return named;
}

class UploadsInPieces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read once, at the first count.
    SetEnvironmentValue("MOVRA_DRAW_WORKERS", "2");
    ASSERT_EQ(DrawWorkerCount(), kWorkers);
  }

  void SetUp() override {
    ASSERT_NE(PhysicalView(), nullptr);
    movratest::SurfaceTestDevice& surfaces = movratest::SurfaceTestDevice::Get();
    surfaces.madeWidth = 0;  // textures at the size asked for
    SetGuestBase(movratest::PhysicalViewGuestBase());
    RendererObjects& objects = RendererState();
    objects.queue = &queue_;
    objects.frameFence = &fence_;
    main_ = NewList("main");
    queue_.Name(main_, "main");
    CommandRecorder::Init(&MainRecorder(), main_, true);
    for (uint32_t s = 0; s < kFrameSlotCount; ++s) {
      FrameSlot& slot = FrameSlotAt(s);
      slot.pooledLists.clear();
      slot.pooledUsed = 0;
      for (uint32_t i = 0; i < kPooledPerSlot; ++i) {
        MockCommandList* list = NewList("pooled");
        queue_.Name(list, "p" + std::to_string(i));
        slot.pooledLists.push_back({&allocators_[s][i], list});
      }
    }
    ExecuteLists(0, nullptr);
    queue_.Clear();
    RendererGlobalValues().ready.store(true);
    OpenFrameForTest();
    FrameSlot& slot = CurrentFrameSlot();
    ring_.assign(kRingBytes, 0);
    slot.ringBase = ring_.data();
    slot.ringSize = kRingBytes;
    slot.ringUsed.store(0);
  }
  void TearDown() override {
    ExecuteLists(0, nullptr);
    RendererGlobalValues().ready.store(false);
    for (uint32_t s = 0; s < kFrameSlotCount; ++s) FrameSlotAt(s).pooledLists.clear();
    FrameSlot& slot = CurrentFrameSlot();
    slot.ringBase = nullptr;
    slot.ringSize = 0;
    MainRecorder().Bind(nullptr);
    RendererState().frameFence.Reset();
    RendererState().queue = nullptr;
  }

  // A logging list with a log of its own, kept for the test.
  MockCommandList* NewList(const char* label) {
    logs_.push_back(std::make_unique<CallLog>());
    lists_.push_back(std::make_unique<MockCommandList>(*logs_.back(), label));
    logOf_[lists_.back().get()] = logs_.back().get();
    return lists_.back().get();
  }
  std::vector<std::string> LinesOf(ID3D12GraphicsCommandList* list) {
    auto it = logOf_.find(list);
    return it != logOf_.end() ? it->second->Lines() : std::vector<std::string>{};
  }

  std::vector<std::unique_ptr<CallLog>> logs_;
  std::map<ID3D12GraphicsCommandList*, CallLog*> logOf_;
  FakeQueue queue_;
  FakeFence fence_;
  FakeAllocator allocators_[kFrameSlotCount][kPooledPerSlot];
  std::vector<std::unique_ptr<MockCommandList>> lists_;
  MockCommandList* main_ = nullptr;
  std::vector<uint8_t> ring_;
  DrawContext ctx_;
};

// Each row uploads a texture of its own once. A piece's upload lands whole on the pre-pieces
// list and nothing of it on the piece's list, which its state names again afterwards; every
// other upload lands whole on its state's own list and nothing of it on a pre-pieces list.
TEST_F(UploadsInPieces, APieceUploadsIntoThePrePiecesListAndKeepsItsRecorder) {
  for (const Row& row : kRows) {
    uint8_t* guest = PhysicalView() + row.address;
    for (uint32_t i = 0; i < kGuestBytes; ++i)
      guest[i] = static_cast<uint8_t>((i * 29 + (row.address >> 20) * 53 + (i >> 7)) & 0xFF);
  }

  std::vector<Outcome> outcomes(kRowCount);
  std::vector<std::unique_ptr<OwnState>> states;
  for (size_t r = 0; r < kRowCount; ++r) {
    const Row& row = kRows[r];
    if (row.where == Where::kPieceOutsideRun) {
      states.push_back(std::make_unique<OwnState>(true));
      logOf_[&states.back()->list] = &states.back()->log;
      outcomes[r] = UploadRow(states.back()->context, row);
    } else if (row.where == Where::kMainOutsideRun) {
      DrawContext main;  // no recording state of its own: the main one
      outcomes[r] = UploadRow(main, row);
    }
  }

  RunRows run;
  std::vector<size_t> rowOfPiece;
  for (size_t r = 0; r < kRowCount; ++r) {
    if (!InRun(kRows[r])) continue;
    OwnState* other = nullptr;
    if (kRows[r].where == Where::kNoPieceInRun) {
      states.push_back(std::make_unique<OwnState>(false));
      logOf_[&states.back()->list] = &states.back()->log;
      other = states.back().get();
    }
    run.rows.push_back(&kRows[r]);
    run.noPiece.push_back(other);
    rowOfPiece.push_back(r);
  }
  run.outcomes.resize(run.rows.size());
  RunPieces(ctx_, static_cast<uint32_t>(run.rows.size()), UploadPieceRow, &run);
  EXPECT_EQ(PrePiecesRecorder(), nullptr);
  for (size_t i = 0; i < rowOfPiece.size(); ++i) outcomes[rowOfPiece[i]] = run.outcomes[i];

  for (size_t r = 0; r < kRowCount; ++r) {
    const Row& row = kRows[r];
    const Outcome& out = outcomes[r];
    SCOPED_TRACE(row.name);
    ASSERT_NE(out.texture, nullptr) << out.failure;
    EXPECT_EQ(out.after, out.before) << "the state's own recorder is put back";
    EXPECT_EQ(out.prePieces != nullptr, InRun(row));
    const Named own = NamedIn(LinesOf(out.own), out.texture);
    const Named pre = NamedIn(LinesOf(out.prePieces), out.texture);
    if (row.where == Where::kPiece) {
      EXPECT_NE(out.before->commandList, out.prePieces);
      EXPECT_EQ(pre.copies, row.copies);
      EXPECT_EQ(pre.barriers, row.barriers);
      EXPECT_EQ(own.copies, 0u);
      EXPECT_EQ(own.barriers, 0u);
    } else {
      EXPECT_EQ(own.copies, row.copies);
      EXPECT_EQ(own.barriers, row.barriers);
      EXPECT_EQ(pre.copies, 0u);
      EXPECT_EQ(pre.barriers, 0u);
    }
  }
}

}  // namespace
}  // namespace quab2gpu

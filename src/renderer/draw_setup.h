// What one draw works out on its way through the draw path: its arguments taken apart, its
// shaders, its index route, its constant blocks, its pipeline and its host state. DrawImpl makes
// one on its stack for each draw and hands it to each step in turn; a step reads what the steps
// before it filled and fills its own part.
#pragma once

#include <cstdint>

#include "command_processor/draw_context.h"
#include "d3d12/d3d12_extra.h"

namespace quab2gpu {

struct CompiledShader;
struct IndexListEntry;

// Primitive types of the draw initiator.
enum : uint32_t {
  kPrimPointList = 1,
  kPrimTriangleList = 4,
  kPrimTriangleFan = 5,
  kPrimTriangleStrip = 6,
  kPrimRectangleList = 8,
  kPrimQuadList = 13,
  kPrimQuadPatch = 18,
};

// Index sources of the draw initiator.
enum : uint32_t { kIndexSourceGuest = 0, kIndexSourceImmediate = 1, kIndexSourceAuto = 2 };

constexpr uint32_t kVsConstantBytes = 6496;
constexpr uint32_t kPsConstantBytes = 5312;

struct DrawSetup {
  // The draw's arguments and their fields.
  uint32_t initiator = 0;
  uint32_t indexBase = 0;
  uint32_t indexSize = 0;
  uint32_t primitive = 0;     // initiator bits 0-5
  uint32_t sourceSelect = 0;  // initiator bits 6-7
  bool indices32 = false;     // initiator bit 11
  uint32_t indexCount = 0;    // n: initiator bits 16-31
  uint32_t bufferCount = 0;   // c: index size bits 0-23
  uint32_t endian = 0;        // index size bits 30-31
  uint32_t edramMode = 0;     // register 0x2208 bits 0-2
  uint32_t surfaceInfo = 0;   // register 0x2000

  // The draw's shaders (the motion variants for a motion draw) and the texture slots either
  // samples.
  CompiledShader* vertex = nullptr;
  CompiledShader* pixel = nullptr;
  uint32_t textureMask = 0;

  // Index route.
  bool indicesInPlace = false;
  uint32_t inPlaceCount = 0;  // host vertex count of a draw whose indices are read in place
  bool stripCut = false;
  bool dynamicIndices = false;
  IndexListEntry* converted = nullptr;  // the prepared list, when the indices are converted
  uint32_t indexBufferCount = 0;        // m: indices drawn from a host index buffer, 0 for none
  D3D12_INDEX_BUFFER_VIEW indexView = {};
  uint32_t topology = 0;

  // Constant blocks: ring offsets and mapped addresses, and where the fields are built (the
  // thread's staging blocks, or the ring blocks themselves).
  uint64_t vsOffset = 0;
  uint64_t psOffset = 0;
  uint8_t* vsRing = nullptr;
  uint8_t* psRing = nullptr;
  uint8_t* vs = nullptr;
  uint8_t* ps = nullptr;
  bool staged = true;
  bool hooked = false;  // Host::onDraw sees and may change the vertex constants
  uint64_t vsAddress = 0;          // GPU address of the vertex block
  uint64_t psAddress = 0;
  uint64_t previousVsAddress = 0;  // VSPrevious of a motion draw

  // Pipeline.
  bool wantsMotion = false;
  bool motion = false;  // drawn with the motion pipeline and root signature
  ID3D12PipelineState* pipeline = nullptr;
  ID3D12PipelineState* coveragePipeline = nullptr;

  // Host state.
  float hostScaleX = 1.0f;
  float hostScaleY = 1.0f;
  bool blendTest = false;     // the alpha-dither coverage bits may be used
  bool clearBeforeDraw = false;
  float clearColour[4] = {};  // what Host::clearBeforeDraw asked for
  GuestRect guestScissor;
  D3D12_RECT hostScissor = {};
  D3D12_VIEWPORT viewport = {};

  // Vertex and index data: the skip reason of the step that returned false ("primitive",
  // "ring full", "strip cut", kSkipVertexOutside, kSkipIndexOutside; draw_vertex_data.h).
  const char* dataSkip = nullptr;
};

}  // namespace quab2gpu

// The fetch side of the translator: the switch readings the vertex and texture fetch emitters
// depend on, and EmitFetch with explicit values for them. Free of Windows headers; any thread
// (one translator a call).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "translator/shader_translator.h"
#include "translator/text_writer.h"

namespace quab2gpu {

// What the fetch emitters make of the process's switches; tests pass other values.
struct FetchSwitches {
  bool dynamicVertexFetch = false;  // MOVRA_DYNAMIC_VFETCH: VFetchK / VMerge with records
  bool noMiniConstant = false;      // MOVRA_NO_MINI_CONST: mini fetches keep their own constant
  bool traceVertexFetch = false;    // MOVRA_TRACE_VFETCH: one trace line per vertex fetch
  // Where trace lines go; null writes them to standard error.
  std::string* traceOut = nullptr;
  bool no1dTextures = false;          // MOVRA_NO_1D_TEXTURES
  bool noRegisterLod = false;         // MOVRA_NO_REGISTER_LOD
  bool leanFetch = false;             // MOVRA_LEAN_FETCH (LeanFetchEnabled)
  bool noFilterOverride = false;      // MOVRA_NO_FETCH_FILTER_OVERRIDE
};

// The once-per-process readings (shared with StaticVertexFetch and LeanFetchEnabled), and
// MOVRA_TRACE_VFETCH as it stands now.
FetchSwitches ProcessFetchSwitches();

// EmitFetch with explicit switch values (the declaration in shader_translator.h uses the
// process's).
void EmitFetch(ShaderTranslator& translator, const FetchInstruction& fetch,
               const FetchSwitches& switches);

// EmitFetchDestination's assignments written into a line as it is built.
void PutFetchDestination(TextWriter& out, uint32_t destRegister, uint32_t destSwizzle,
                         std::string_view value);

}  // namespace quab2gpu

// One run of the translator over arbitrary bytes, shared by the fuzzing target, the seed
// writer and the test that replays the inputs the fuzzer once broke the translator with.
//
// Input layout: byte 0 holds flags, the rest is microcode in guest byte order (a trailing
// partial dword is dropped).
//   bit 0: pixel shader (else vertex)
//   bits 1 to 3: MOVRA_NO_FORWARD_CF, MOVRA_NO_REACHABLE_CF, MOVRA_NO_CF_PAST_END are set
//   bit 7: the rest is a reach-node list (u64 each, host order) for the evaluator alone
// Anything the translator promises that does not hold comes back as a text; a crash, an
// endless loop or a sanitizer report is caught by whoever runs it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/scoped_switch.h"
#include "translator/reach_eval.h"
#include "translator/shader_translator.h"

namespace movratest {

constexpr uint8_t kFuzzPixel = 1;
constexpr uint8_t kFuzzNoForward = 2;
constexpr uint8_t kFuzzNoReachable = 4;
constexpr uint8_t kFuzzNoPastEnd = 8;
constexpr uint8_t kFuzzNodeList = 0x80;

// The input that gives `program` back: its type and its dwords in guest order.
inline std::vector<uint8_t> FuzzInputFor(const quab2gpu::UcodeProgram& program) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(program.type != 0 ? kFuzzPixel : 0)};
  for (uint32_t word : program.words) {
    uint32_t guest = __builtin_bswap32(word);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&guest);
    bytes.insert(bytes.end(), p, p + 4);
  }
  return bytes;
}

namespace fuzz_detail {

// Constants drawn from the input itself, so the evaluator meets NaNs and huge values too.
struct InputConstants {
  const uint8_t* data;
  size_t size;
};

inline float ReadInputConstant(const void* context, uint32_t index, uint32_t component) {
  const InputConstants& input = *static_cast<const InputConstants*>(context);
  if (input.size < 4) return 0.0f;
  size_t at = (static_cast<size_t>(index) * 4 + component) * 4 % (input.size - 3);
  float value;
  std::memcpy(&value, input.data + at, 4);
  return value;
}

inline std::string CheckNodes(const std::vector<quab2gpu::ReachNode>& nodes,
                              const std::vector<quab2gpu::FetchReach>& reaches) {
  using namespace quab2gpu;
  if (nodes.size() > kMaxReachNodes) return "more than 128 reach nodes";
  if (!nodes.empty() && (nodes[0] & 0xFF) != kReachVertexIndex)
    return "node 0 is not the vertex index";
  for (size_t i = 0; i < nodes.size(); ++i) {
    uint32_t kind = nodes[i] & 0xFF;
    uint32_t a = (nodes[i] >> 16) & 0xFFFF, b = (nodes[i] >> 32) & 0xFFFF;
    if (kind > kReachRound) return "reach node of an unknown kind";
    if (kind >= kReachAdd && (a >= i || b >= i)) return "reach operand not an earlier node";
  }
  for (const FetchReach& reach : reaches)
    if (reach.indexNode != kNoReachNode && reach.indexNode >= nodes.size())
      return "fetch reach names a node past the list";
  return {};
}

inline void EvaluateAll(const std::vector<quab2gpu::ReachNode>& nodes,
                        const std::vector<quab2gpu::FetchReach>& reaches,
                        const quab2gpu::ReachConstants& constants) {
  for (const quab2gpu::FetchReach& reach : reaches)
    (void)quab2gpu::VertexBufferReach(nodes, reaches, reach.fetchConstant, 0, 16, constants);
}

}  // namespace fuzz_detail

// Runs the input; returns the first broken promise, empty when all held.
inline std::string RunTranslatorInput(const uint8_t* data, size_t size) {
  using namespace quab2gpu;
  if (size == 0) return {};
  const uint8_t flags = data[0];
  const uint8_t* body = data + 1;
  const size_t bodySize = size - 1;
  fuzz_detail::InputConstants input{body, bodySize};
  const ReachConstants constants{&fuzz_detail::ReadInputConstant, &input};

  if (flags & kFuzzNodeList) {
    std::vector<ReachNode> nodes(bodySize / 8);
    if (!nodes.empty()) std::memcpy(nodes.data(), body, nodes.size() * 8);
    std::vector<FetchReach> reaches;
    for (size_t i = 0; i < nodes.size(); ++i) {
      float value = 0;
      (void)EvaluateReachNode(nodes.data(), nodes.size(), static_cast<uint32_t>(i),
                              static_cast<uint32_t>(nodes[0] >> 40), constants, value);
      reaches.push_back({static_cast<uint32_t>(i & 1), static_cast<uint32_t>(nodes[i] >> 56),
                         static_cast<uint32_t>(nodes[i] >> 40) & 0xFFFF,
                         static_cast<uint32_t>((nodes[i] >> 24) & 0xFF) - 1u});
    }
    for (uint32_t constant : {0u, 1u})
      (void)VertexBufferReach(nodes, reaches, constant, static_cast<uint32_t>(bodySize) * 977u,
                              7, constants);
    return {};
  }

  std::vector<uint32_t> words(bodySize / 4);
  if (!words.empty()) std::memcpy(words.data(), body, words.size() * 4);
  ScopedSwitch noForward("MOVRA_NO_FORWARD_CF", (flags & kFuzzNoForward) ? "1" : nullptr);
  ScopedSwitch noReachable("MOVRA_NO_REACHABLE_CF", (flags & kFuzzNoReachable) ? "1" : nullptr);
  ScopedSwitch noPastEnd("MOVRA_NO_CF_PAST_END", (flags & kFuzzNoPastEnd) ? "1" : nullptr);

  UcodeProgram program;
  ParseUcodeProgram(program, words.data(), static_cast<uint32_t>(words.size()),
                    (flags & kFuzzPixel) ? 1 : 0);
  (void)ShaderListing(program);
  (void)AluOpcodesKnown(program);

  TranslatedShader shader = TranslateShader(program);
  if (shader.ok != shader.error.empty()) return "ok and error disagree: " + shader.error;
  if (shader.ok && shader.hlsl.empty()) return "ok without text";
  if (!shader.ok && !shader.hlsl.empty()) return "text without ok";
  if (shader.vertexFetchRecords.size() > kMaxVertexFetchRecords)
    return "more than 32 vertex fetch records";
  if (program.type != 0 && (!shader.reachNodes.empty() || !shader.fetchReaches.empty()))
    return "reach nodes in a pixel shader";
  if (shader.constantCount > 256) return "constant count past 256";
  // Slot 31's selector 3 gives 96, the largest number a fetch can name; the draw path needs
  // room for no more than that.
  for (uint32_t constant : shader.vertexFetchConstants)
    if (constant > kVertexFetchConstants) return "vertex fetch constant past 96";
  for (const VertexFetchRecord& record : shader.vertexFetchRecords)
    if ((record.dwords[0] & 0x7F) > kVertexFetchConstants)
      return "vertex fetch record past constant 96";
  for (const FetchReach& reach : shader.fetchReaches)
    if (reach.fetchConstant > kVertexFetchConstants) return "fetch reach past constant 96";
  std::string broken = fuzz_detail::CheckNodes(shader.reachNodes, shader.fetchReaches);
  if (!broken.empty()) return broken;
  for (const FetchReach& reach : shader.fetchReaches) {
    float value = 0;
    if (reach.indexNode != kNoReachNode &&
        !EvaluateReachNode(shader.reachNodes.data(), shader.reachNodes.size(), reach.indexNode,
                           0, constants, value))
      return "the evaluator refuses the analysis's own nodes";
  }
  fuzz_detail::EvaluateAll(shader.reachNodes, shader.fetchReaches, constants);

  TranslatedShader collected;
  if (CollectVertexFetches(program, collected)) {
    if (program.type != 0 || !program.endFound) return "collected a program it must refuse";
    if (collected.vertexFetchRecords.size() > kMaxVertexFetchRecords)
      return "collected more than 32 records";
  }
  return {};
}

}  // namespace movratest

#include "pipelines/motion_variants.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "common/log_budget.h"
#include "pipelines/compile_queue.h"
#include "pipelines/compiled_shader.h"
#include "pipelines/shader_cache.h"
#include "xenos/shader_hash.h"

namespace quab2gpu {
namespace {

constexpr uint64_t kPixelCacheBasis = 1;
constexpr uint64_t kVertexCacheBasis = 2;

// The anchor lines of the translator's prelude and stage wrappers that the edit works at.
// The prelude's vertex block already ends with the jitter (every draw fills it), so its end is
// the jitter line; a text whose block still ends at the wide-pass factors gets the jitter here.
constexpr std::string_view kBlockEndWithJitter = "    float4 vjitter;\n};";
constexpr std::string_view kBlockEndWithoutJitter = "    float4 vwide;\n};";
constexpr std::string_view kPreviousBlock =
    "\ncbuffer VSPrevious : register(b2)\n{\n    float4 vcPrev[256];\n};";
constexpr std::string_view kPointCoordinate =
    "    float2 pcoord : TEXCOORD16; // point sprite coordinate\n";
constexpr std::string_view kMotionInterpolators =
    "    float4 mcur : TEXCOORD17;\n    float4 mprev : TEXCOORD18;\n";
constexpr std::string_view kFullVertexFunction =
    "void GuestVS(uint vindex, out float4 opos, out float4 o[16], out float4 opts)\n{";
constexpr std::string_view kFullVertexFunctionEnd =
    "}\nvoid GuestVS(uint vindex, out float4 opos, out float4 o[16])\n";
constexpr std::string_view kPositionBlockStart = "    float2 size = float2(vinfo.zw);\n";
constexpr std::string_view kPositionBlockEnd = "    r.pos = float4(ndc * w, zc, w);\n";
constexpr std::string_view kVertexEntry = "VSOut main(uint id : SV_VertexID)\n{";
constexpr std::string_view kPixelEntry = "float4 main(VSOut input) : SV_Target0\n{";
constexpr std::string_view kPixelReturn = "    return oC[0];\n}";

// The vertex entry's position statements in the variant. A patch vertex runs the guest program
// for the patch's own index, so last frame's position is taken for that index too.
constexpr std::string_view kMotionPosition =
    "    r.pos = ToClip(r.pos, pointOffset);\n"
    "    r.mcur = r.pos;\n"
    "    r.mprev = r.pos;\n"
    "    if (!isPoint && !rect)\n"
    "    {\n"
    "        float4 q, qo[16], qpts;\n"
    "        GuestVSPrev(patch ? (e >> 12) & 0xFFFu : e, q, qo, qpts);\n"
    "        r.mprev = ToClip(q, pointOffset);\n"
    "    }\n"
    "    r.pos.xy += vjitter.xy * r.pos.w;\n"
    "    r.mcur.z = vjitter.z;\n"
    "    r.mprev.z = vjitter.w;\n";

constexpr std::string_view kMotionPixelEntry =
    "struct PSMotionOut { float4 c : SV_Target0; float2 mv : SV_Target1; float reactive : "
    "SV_Target2; };\nPSMotionOut main(VSOut input)\n{";
constexpr std::string_view kMotionPixelReturn =
    "    PSMotionOut motionOut;\n"
    "    motionOut.c = oC[0];\n"
    "    float2 cur = input.mcur.xy / input.mcur.w, prev = input.mprev.xy / input.mprev.w;\n"
    "    motionOut.mv = (prev - cur) * float2(0.5, -0.5);\n"
    "    motionOut.reactive = saturate(input.mcur.z * oC[0].a + input.mprev.z * max(oC[0].r, "
    "max(oC[0].g, oC[0].b)));\n"
    "    return motionOut;\n"
    "}";

// Replaces every `from` in `text` by `to`, searching on after each replacement.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Both stages: the previous frame's vertex constants at b2, the two clip positions as
// interpolators 17 and 18.
bool EditCommon(std::string& text) {
  size_t block = text.find(kBlockEndWithJitter);
  if (block != std::string::npos) {
    text.insert(block + kBlockEndWithJitter.size(), kPreviousBlock);
  } else {
    block = text.find(kBlockEndWithoutJitter);
    if (block == std::string::npos) return false;
    std::string replacement = "    float4 vwide;\n";
    replacement += kBlockEndWithJitter;
    replacement += kPreviousBlock;
    text.replace(block, kBlockEndWithoutJitter.size(), replacement);
  }
  const size_t point = text.find(kPointCoordinate);
  if (point == std::string::npos) return false;
  text.insert(point + kPointCoordinate.size(), kMotionInterpolators);
  return true;
}

bool EditVertex(std::string& text) {
  // GuestVSPrev: the full guest function again, reading last frame's constants.
  const size_t full = text.find(kFullVertexFunction);
  if (full == std::string::npos) return false;
  const size_t fullEnd = text.find(kFullVertexFunctionEnd, full);
  if (fullEnd == std::string::npos) return false;
  const size_t closed = fullEnd + 2;  // past the "}\n" that closes it
  std::string previous = text.substr(full, closed - full);
  previous.replace(0, std::string_view("void GuestVS(").size(), "void GuestVSPrev(");
  ReplaceAll(previous, "vc[", "vcPrev[");
  text.insert(closed, previous);

  const size_t w = text.find(kPositionBlockStart);
  const size_t g = text.find(kPositionBlockEnd);
  const size_t m = text.find(kVertexEntry);
  if (w == std::string::npos || g == std::string::npos || m == std::string::npos || m > w ||
      w > g)
    return false;
  // ToClip: the entry's viewport transform, from a guest position to the host clip position.
  std::string block = text.substr(w, g - w);
  ReplaceAll(block, "r.pos", "pos");
  std::string toClip = "float4 ToClip(float4 pos, float2 pointOffset)\n{\n";
  toClip += block;
  toClip += "    return float4(ndc * w, zc, w);\n}\n";
  text.replace(w, g + kPositionBlockEnd.size() - w, kMotionPosition);
  text.insert(m, toClip);
  return true;
}

bool EditPixel(std::string& text) {
  const size_t entry = text.find(kPixelEntry);
  if (entry == std::string::npos) return false;
  text.replace(entry, kPixelEntry.size(), kMotionPixelEntry);
  const size_t ret = text.rfind(kPixelReturn);
  if (ret == std::string::npos || ret < entry) return false;
  text.replace(ret, kPixelReturn.size(), kMotionPixelReturn);
  return true;
}

// Base cache key -> the variant made for that base; records are never removed.
struct MotionVariantState {
  std::unordered_map<uint64_t, CompiledShader*> variants;
  std::vector<std::unique_ptr<CompiledShader>> records;  // owns every variant record
};

// Guarded by the shader lock. Never destroyed: compile workers and drawing threads keep using
// the records while the process ends.
MotionVariantState& Variants() {
  static MotionVariantState* state = new MotionVariantState;
  return *state;
}

CompiledShader* NewRecord() {
  MotionVariantState& state = Variants();
  state.records.push_back(std::make_unique<CompiledShader>());
  return state.records.back().get();
}

bool MotionUrgent() {
  static const bool urgent = std::getenv("MOVRA_MOTION_URGENT") != nullptr;
  return urgent;
}

// The shared variant of `base` (a shader without a canonical base), made at its first request.
// Null when the edit fails, now or at an earlier request.
CompiledShader* SharedVariant(CompiledShader& base) {
  MotionVariantState& state = Variants();
  auto [slot, inserted] = state.variants.emplace(base.cacheKey, nullptr);
  if (!inserted) {
    CompiledShader* variant = slot->second;
    return variant == nullptr || variant->state.load(std::memory_order_acquire) == 2 ? nullptr
                                                                                     : variant;
  }
  CompiledShader* variant = NewRecord();
  slot->second = variant;
  variant->hash = base.hash;
  variant->isPixel = base.isPixel;
  variant->translated = base.translated;
  variant->isMotionVariant = true;
  std::string text = MotionVariantText(base.translated.hlsl, base.isPixel);
  if (text.empty()) {
    static LogBudget noVariant;
    if (noVariant.Take(1))
      LogPrintf("upscale: no motion-vector variant for %s %016llx", base.isPixel ? "ps" : "vs",
                static_cast<unsigned long long>(base.hash));
    variant->state.exchange(2);
    return nullptr;
  }
  variant->translated.hlsl = std::move(text);
  const std::string& hlsl = variant->translated.hlsl;
  variant->cacheKey = Fnv1a64Seeded(base.isPixel ? kPixelCacheBasis : kVertexCacheBasis,
                                    hlsl.data(), hlsl.size());
  if (Microsoft::WRL::ComPtr<ID3DBlob> known = FindCompiledBlob(variant->cacheKey)) {
    variant->blob = std::move(known);
    variant->state.exchange(1);
  } else if (ShaderDiskCacheOn() && ReadShaderBlob(*variant)) {
    variant->state.exchange(1);
    EnterCompiledBlob(variant->cacheKey, variant->blob);
  } else if (MotionUrgent()) {
    QueueShaderCompile(variant, false);
  } else {
    PushBackgroundCompile(variant);
  }
  return variant;
}

// Follows the shared variant's state into a layout record (below) whose own is still pending.
void FollowShared(CompiledShader& record) {
  if (record.state.load(std::memory_order_acquire) != 0) return;
  const CompiledShader& shared = *record.canonicalBase;
  const int32_t state = shared.state.load(std::memory_order_acquire);
  if (state == 1) record.blob = shared.blob;
  if (state != 0) record.state.exchange(state);
}

// The motion record of a shader that shares its base's code but reads its vertices with a
// layout of its own: the shared variant's code with the shader's own translation record, so
// the draw fetches its vertices as the shader itself does.
CompiledShader* LayoutRecord(CompiledShader& shader, CompiledShader& shared) {
  CompiledShader* record = NewRecord();
  record->hash = shared.hash;
  record->isPixel = shared.isPixel;
  record->cacheKey = shared.cacheKey;
  record->translated = shader.translated;
  record->canonicalBase = &shared;
  record->isMotionVariant = true;
  FollowShared(*record);
  return record;
}

}  // namespace

std::string MotionVariantText(const std::string& hlsl, bool isPixel) {
  std::string text = hlsl;
  if (!EditCommon(text)) return {};
  if (!(isPixel ? EditPixel(text) : EditVertex(text))) return {};
  return text;
}

CompiledShader* GetMotionVariantLocked(CompiledShader* shader) {
  if (shader == nullptr) return nullptr;
  // The pointer is only ever set to what the map gives for the shader's base, which never
  // changes, so a pending variant needs no second look-up.
  if (CompiledShader* known = shader->motionVariant) {
    if (known->canonicalBase != nullptr) FollowShared(*known);
    return known->state.load(std::memory_order_acquire) == 2 ? nullptr : known;
  }
  CompiledShader& base = shader->canonicalBase != nullptr ? *shader->canonicalBase : *shader;
  CompiledShader* shared = SharedVariant(base);
  if (shared == nullptr) return nullptr;
  CompiledShader* result = &base == shader ? shared : LayoutRecord(*shader, *shared);
  shader->motionVariant = result;
  return result;
}

CompiledShader* GetMotionVariant(CompiledShader* shader) {
  std::lock_guard<std::mutex> lock(ShaderLock());
  return GetMotionVariantLocked(shader);
}

}  // namespace quab2gpu

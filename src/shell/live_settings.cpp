/*
 * Rereads the game's and the host's variables on each pass before a present and acts on those
 * whose text changed. Each step compares the current text with the one kept in Remembered, so an
 * unchanged setting costs only the reads and the comparison. Upscaler choices go straight into
 * Config, while the frame cap, filtering, anti-aliasing and output size are handed on through
 * SetFrameCap and the Post functions. The overlay is drawn last, after the settings steps. The
 * remembered texts have no lock, so passes must not overlap.
 */
#include "shell/live_settings.h"

#include <string>
#include <string_view>

#include "command_processor/frame_end.h"
#include "common/config.h"
#include "common/environment.h"
#include "game/overlay.h"
#include "jov/jovruntime.h"
#include "platform/process.h"
#include "platform/wine.h"
#include "shell/cvar_text.h"
#include "shell/display_settings.h"
#include "shell/host_log.h"

namespace quab2gpu {
namespace {

// A remembered text that no variable's text equals before anything was applied.
const std::string kNothingApplied("\x01", 1);

// frameRateKey can start empty because a built key contains at least a "/" and so never equals it.
// The others could meet an empty variable text on the first pass, hence the marker.
struct Remembered {
  std::string upscalerKey = kNothingApplied;
  std::string frameRateKey;
  std::string filtering = kNothingApplied;
  std::string antiAliasing = kNothingApplied;
  std::string renderSize = kNothingApplied;
};

Remembered& Texts() {
  static Remembered texts;
  return texts;
}

std::string Read(const char* name) { return jov::cvar::GetFlagByName(name); }
std::string ReadUnquoted(const char* name) { return std::string(Unquote(Read(name))); }

int32_t DecimalOr(const std::string& text, int32_t fallback) {
  int32_t value = fallback;
  return ParseCvarInt(text.c_str(), &value) ? value : fallback;
}

struct UpscalerName {
  std::string_view name;
  uint32_t kind;
  uint32_t quality;
};

constexpr UpscalerName kUpscalers[] = {
    {"dlaa", kUpscalerDlss, 0},        {"dlss_quality", kUpscalerDlss, 1},
    {"dlss_balanced", kUpscalerDlss, 2}, {"dlss_performance", kUpscalerDlss, 3},
    {"fsr_native", kUpscalerFsr3, 0},   {"fsr_quality", kUpscalerFsr3, 1},
    {"fsr_balanced", kUpscalerFsr3, 2}, {"fsr_performance", kUpscalerFsr3, 3},
};

// With QUAB2GPU_UPSCALER set nothing here runs, so the neural rendering and frame generation
// variables are ignored too.
void ApplyUpscalerSetting() {
  if (EnvironmentSet("QUAB2GPU_UPSCALER")) return;
  std::string up = ReadUnquoted("vendra_upscaler");
  std::string nr = ReadUnquoted("vendra_neural");
  const bool neural = nr == "full" || nr == "on";
  SetEnvironmentValue("MOVRA_NR_PRESET", nr == "full" ? "1" : "2");
  std::string fgText = ReadUnquoted("vendra_framegen");
  const uint32_t fg = (fgText == "on" || fgText == "fsr") ? 1 : fgText == "dlss" ? 2 : 0;
  // Frame generation or neural rendering without a chosen upscaler selects "dlaa", the DLSS entry
  // with quality 0.
  if ((fg != 0 || neural) && (up.empty() || up == "off")) up = "dlaa";

  Config& config = GetConfig();
  // The key joins everything the outcome depends on, for example "dlaa+nrfull+fg0+ms1". The sample
  // count is part of it so that an upscaler held back by MSAA is tried again once
  // config.msaaSamples changes, though no variable text did.
  std::string key = up;
  if (neural) key += "+nr" + nr;
  key += "+fg" + std::to_string(fg);
  key += "+ms" + std::to_string(config.msaaSamples);
  Remembered& texts = Texts();
  if (key == texts.upscalerKey) return;
  texts.upscalerKey = key;

  config.neuralRendering = neural ? 1 : 0;
  config.frameGeneration = fg;
  // These values stand when the name matches no table entry, so an unknown upscaler text means
  // off.
  config.upscaler = kUpscalerOff;
  config.upscalerQuality = 1;
  for (const UpscalerName& entry : kUpscalers) {
    if (entry.name != up) continue;
    config.upscaler = entry.kind;
    config.upscalerQuality = entry.quality;
    break;
  }
  if (config.upscaler != kUpscalerOff && config.msaaSamples >= 2) {
    config.upscaler = kUpscalerOff;
    HOST_LOG_INFO("quab2gpu: upscaling {} waits for anti-aliasing to turn off (MSAA {}x is on)",
                  up, config.msaaSamples);
    return;
  }
  HOST_LOG_INFO("quab2gpu: upscaling {}{}{}", config.upscaler == kUpscalerOff ? "off" : up,
                neural ? ", neural rendering on" : "",
                fg == 2 ? ", DLSS frame generation" : fg == 1 ? ", FSR frame generation" : "");
}

void ApplyFrameRateSetting() {
  std::string rate = Read("vendra_frame_rate");
  if (rate.empty()) return;
  std::string vsyncText = Read("vsync");
  // Includes the vsync text because SetFrameCap takes both: switching vsync alone must set the cap
  // again.
  std::string key = rate + "/" + vsyncText;
  Remembered& texts = Texts();
  if (key == texts.frameRateKey) return;
  texts.frameRateKey = key;
  int32_t cap = DecimalOr(rate, 0);
  // Holds the cap within 30 to 240. A text that is no number reads as 0 and so becomes 30; 500
  // becomes 240.
  cap = cap < 30 ? 30 : cap > 240 ? 240 : cap;
  SetFrameCap(static_cast<uint32_t>(cap), vsyncText != "false");
  HOST_LOG_INFO("quab2gpu: frame rate {} (vsync {})", cap, vsyncText);
}

void ApplyTextureFiltering() {
  std::string text = Read("anisotropic_override");
  Remembered& texts = Texts();
  if (text == texts.filtering) return;
  // Read before the marker is overwritten. The first pass posts the filtering like any later one
  // but logs nothing.
  const bool first = texts.filtering == kNothingApplied;
  texts.filtering = text;
  PostTextureFiltering(LiveTextureFilteringFromText(text));
  if (!first) HOST_LOG_INFO("quab2gpu: texture filtering {} (live)", text);
}

struct RenderSize {
  std::string_view name;
  uint32_t width;
  uint32_t height;
};

constexpr RenderSize kRenderSizes[] = {
    {"720p", 1280, 720}, {"1080p", 1920, 1080}, {"1440p", 2560, 1440}, {"4k", 3840, 2160}};

void ApplyLiveRender(bool underWine) {
  Remembered& texts = Texts();
  // Under Wine the text is a constant "1", so after the first pass it never differs and no
  // anti-aliasing change is posted.
  std::string samples = underWine ? std::string("1") : ReadUnquoted("vendra_msaa");
  if (samples != texts.antiAliasing) {
    const bool first = texts.antiAliasing == kNothingApplied;
    texts.antiAliasing = samples;
    // The first pass only records the text it finds; a change is posted from the second differing
    // text on.
    if (!first) {
      int32_t n = DecimalOr(samples, 1);
      // Sample counts other than 2, 4 and 8 fall back to 1, so "3" posts 1.
      PostAntiAliasing(n == 2 || n == 4 || n == 8 ? n : 1);
      HOST_LOG_INFO("quab2gpu: anti-aliasing {} (live)", samples);
    }
  }
  std::string render = ReadUnquoted("vendra_render");
  if (render == texts.renderSize) return;
  const bool first = texts.renderSize == kNothingApplied;
  texts.renderSize = render;
  for (const RenderSize& size : kRenderSizes) {
    if (size.name != render) continue;
    // The size found on the first pass is remembered but not posted. A text that matches no entry
    // is remembered as well and leaves the output size alone.
    if (first) return;
    uint32_t width = size.width, height = size.height;
    // Works on copies of the table's sides, as the height may grow for a window narrower than
    // 16:9.
    FitToWindow(width, height);
    PostOutputSize(width, height);
    HOST_LOG_INFO("quab2gpu: resolution {} ({}x{}, live)", render, width, height);
    return;
  }
}

}  // namespace

void ApplyLiveSettings(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer) {
  // Looked up once and kept, since the answer cannot change while the process runs.
  static const bool underWine = RunningUnderWine();
  ApplyLiveSettingsAs(queue, backBuffer, underWine);
}

void ApplyLiveSettingsAs(ID3D12CommandQueue* queue, ID3D12Resource* backBuffer, bool underWine) {
  ApplyUpscalerSetting();
  ApplyFrameRateSetting();
  ApplyTextureFiltering();
  ApplyLiveRender(underWine);
  DrawOverlay(queue, backBuffer);
}

}  // namespace quab2gpu

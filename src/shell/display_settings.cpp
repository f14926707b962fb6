/*
 * Registers the display variables with the host while the library loads, then turns their texts
 * into an output size and a filtering level. Command-line overrides go through the host's
 * SetFlagByName, and the start values are read back through GetFlagByName, so
 * ApplyDisplayOverrides has to run before ChooseOutputSize and TextureFilteringAtStart for an
 * argument to count. FitToWindow adjusts a size to the window given to SetGameWindow and does
 * nothing until one is set.
 */
#include "shell/display_settings.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <vector>

#include "common/config.h"
#include "shell/cvar_text.h"
#include "shell/host_log.h"
#include "jov/jovruntime.h"

namespace quab2gpu {
namespace {

// Values kept for the host's format callbacks. The plug-in itself reads the variables through
// GetFlagByName, so these are written only by the host's parse calls.
struct DisplayValues {
  bool vsync = true;
  int32_t aniso = -1;
  int32_t scale = 1;
};

// A function-local static is built on first use, so a callback that runs during static
// initialisation still finds the values constructed.
DisplayValues& Values() {
  static DisplayValues values;
  return values;
}

// One row per variable, serving both registration and the override loop; the row order is the
// order in which overrides are applied.
struct DisplayVariable {
  const char* name;
  uint32_t kind;
  const char* description;
  jov::cvar::ParseCallback parse;
  jov::cvar::FormatCallback format;
  jov::cvar::ChangeCallback changed;
  const char* defaultText;
};

constexpr DisplayVariable kDisplayVariables[] = {
    {"vsync", 0, "Wait for the display's refresh (Movra)", ParseVsyncCvar, FormatVsyncCvar,
     VsyncCvarChanged, "true"},
    {"anisotropic_override", 1,
     "Texture filtering: -1 the game's, 0 off, 1-5 1x-16x anisotropic (Movra)", ParseAnisoCvar,
     FormatAnisoCvar, AnisoCvarChanged, "-1"},
    {"resolution_scale", 1, "Drawing size: 1 1280x720, 2 2560x1440, 3 3840x2160 (Movra)",
     ParseScaleCvar, FormatScaleCvar, ScaleCvarChanged, "1"},
};

// Registers the display variables when the library loads and unregisters, at process exit,
// those the host accepted.
class DisplayRegistration {
 public:
  DisplayRegistration() {
    for (const DisplayVariable& v : kDisplayVariables) {
      jov::cvar::FlagEntry entry{};
      entry.name = v.name;
      entry.kind = v.kind;
      entry.category = "Display";
      entry.description = v.description;
      entry.parse = v.parse;
      entry.format = v.format;
      entry.changed = v.changed;
      entry.revision = 1;
      entry.default_text = v.defaultText;
      // Only accepted names are kept, so the destructor does not unregister a name the host
      // refused. The pointers stay valid because they point at string literals.
      if (jov::cvar::RegisterFlag(entry)) registered_.push_back(v.name);
    }
  }
  ~DisplayRegistration() {
    for (const char* name : registered_) jov::cvar::UnregisterFlag(name);
  }

 private:
  std::vector<const char*> registered_;
};

const DisplayRegistration kRegistration;

HWND& GameWindowHandle() {
  static HWND window = nullptr;
  return window;
}

}  // namespace

// Takes every text, and anything but "1", "yes" or "true" stores false. Since this never refuses,
// ApplyDisplayOverrides checks the spelling itself with KnownVsyncText.
bool ParseVsyncCvar(const char* text) {
  Values().vsync = ParseCvarBool(text);
  return true;
}
std::string FormatVsyncCvar() { return Values().vsync ? "true" : "false"; }
void VsyncCvarChanged() {}

// A text without a fitting number returns false and leaves the stored value as it was. No range is
// applied here: 9 is stored as 9, and TextureFilteringFromText limits it to 16x when the setting
// is read.
bool ParseAnisoCvar(const char* text) { return ParseCvarInt(text, &Values().aniso); }
std::string FormatAnisoCvar() { return std::to_string(Values().aniso); }
void AnisoCvarChanged() {}

// Stores the number unclamped; ResolutionScaleFromText brings it into 1 to 3 when the size is
// chosen.
bool ParseScaleCvar(const char* text) { return ParseCvarInt(text, &Values().scale); }
std::string FormatScaleCvar() { return std::to_string(Values().scale); }
void ScaleCvarChanged() {}

void ApplyDisplayOverrides() {
  std::vector<std::wstring> args;
  int count = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    // Starts at 1 to leave out the program's own name. The arguments are copied because LocalFree
    // releases the whole array, strings included.
    for (int i = 1; i < count; ++i) args.emplace_back(argv[i]);
    LocalFree(argv);
  }
  for (const DisplayVariable& v : kDisplayVariables) {
    std::string value = OverrideValue(args, v.name);
    // "--vsync=" with nothing after it is treated like a missing argument, so the variable keeps
    // its text.
    if (value.empty()) continue;
    if (!jov::cvar::SetFlagByName(v.name, value)) {
      HOST_LOG_INFO("quab2gpu: --{}={} ignored: {} stays {}", v.name, value, v.name,
                    jov::cvar::GetFlagByName(v.name));
    } else if (std::string_view(v.name) == "vsync" && !KnownVsyncText(value)) {
      HOST_LOG_INFO("quab2gpu: --vsync={} is not true, false, 1, 0, yes or no: vsync {}", value,
                    jov::cvar::GetFlagByName("vsync"));
    }
  }
}

void ChooseOutputSize(Config& config) {
  std::string note;
  const uint32_t scale = ResolutionScaleFromText(CvarText("resolution_scale"), note);
  if (!note.empty()) HOST_LOG_INFO("quab2gpu: {}", note);
  // Scale 2 gives 2560x1440. This is set before QUAB2GPU_RES is looked at, so it stands when that
  // variable is unset.
  config.outputWidth = scale * 1280;
  config.outputHeight = scale * 720;
  const char* res = std::getenv("QUAB2GPU_RES");
  if (res == nullptr) return;
  OutputSizeRead read = ReadOutputSizeText(res, config.outputWidth, config.outputHeight);
  if (read != OutputSizeRead::kTaken)
    HOST_LOG_INFO("quab2gpu: QUAB2GPU_RES={} {} (WIDTHxHEIGHT, each side 1 to {}): output {}x{}",
                  res, read == OutputSizeRead::kPart ? "read in part" : "ignored", kMaxOutputSide,
                  config.outputWidth, config.outputHeight);
}

int32_t TextureFilteringAtStart() {
  std::string note;
  const int32_t value =
      TextureFilteringFromText(jov::cvar::GetFlagByName("anisotropic_override"), &note);
  if (!note.empty()) HOST_LOG_INFO("quab2gpu: {}", note);
  return value;
}

// Unquote returns a view into the text it is given, so the result is copied into a string of its
// own before that text goes away.
std::string CvarText(std::string_view name) {
  return std::string(Unquote(jov::cvar::GetFlagByName(std::string(name))));
}

void SetGameWindow(HWND__* window) { GameWindowHandle() = window; }
HWND__* GameWindow() { return GameWindowHandle(); }

// Only the height is ever written. Without a window, or when its client area cannot be read, both
// sides stay as passed in.
void FitToWindow(uint32_t& width, uint32_t& height) {
  RECT client{};
  HWND window = GameWindowHandle();
  if (!window || !GetClientRect(window, &client)) return;
  int clientWidth = client.right - client.left;
  int clientHeight = client.bottom - client.top;
  uint32_t fitted = FitHeightToClient(clientWidth, clientHeight, width, height);
  if (fitted == height) return;
  // The limit is tested before the height is stored, so a refused shape leaves the caller's size
  // whole.
  if (fitted > kMaxOutputSide) {
    HOST_LOG_INFO(
        "quab2gpu: the window is {}x{} (narrower than 16:9): output {}x{} would pass {}, {}x{} "
        "kept",
        clientWidth, clientHeight, width, fitted, kMaxOutputSide, width, height);
    return;
  }
  HOST_LOG_INFO(
      "quab2gpu: the window is {}x{} (narrower than 16:9): output {}x{}, the 16:9 picture "
      "between bars",
      clientWidth, clientHeight, width, fitted);
  height = fitted;
}

}  // namespace quab2gpu

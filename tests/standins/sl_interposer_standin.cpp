// Test and demo fixture, never shipped: a stand-in for the Streamline interposer
// sl.interposer.dll, which this machine lacks. It has the ten entry points movra-upscalers binds
// and the four feature functions it asks for, answers as a script tells it and keeps a trace of
// every call with what was passed. It carries no signature, so the plug-in's own start refuses
// it; the tests hand it to the start past the signature check.
//
// SlStandinScript(text) resets the trace and sets the answers: ';'-separated items
//   init=N device=N supported=N reflex=N loaded=N unloaded=N upgrade=N token=N constants=N
//   tags=N options=N   the result of slInit, slSetD3DDevice, slIsFeatureSupported,
//                      slReflexSetOptions, slSetFeatureLoaded(true / false), slUpgradeInterface,
//                      slGetNewFrameToken, slSetConstants, slSetTagForFrame, slDLSSGSetOptions
//   nulltoken          slGetNewFrameToken succeeds with a null token
//   missing=NAME       slGetFeatureFunction has no NAME
// SlStandinTrace() returns the calls since, one a line.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "streamline_records.h"

using namespace quab2gpu;

namespace {

// One answer for each scripted call, 0 by default, so an item left out of the script means
// success. SlStandinScript replaces the whole object. The functions that return a field note the
// call first, so a scripted failure still leaves its line in the trace.
struct Script {
  SlResult init = 0, device = 0, supported = 0, reflex = 0, loaded = 0, unloaded = 0, upgrade = 0,
           token = 0, constants = 0, tags = 0, options = 0;
  // Needed because a nonzero token result also gives a null token, but with an error; this flag
  // gives the null together with result 0.
  bool nullToken = false;
  std::string missing;
};

Script& Answers() {
  static Script script;
  return script;
}
// Grows through Note and is emptied by SlStandinScript; both can invalidate a pointer handed out
// earlier by SlStandinTrace.
std::string& Trace() {
  static std::string trace;
  return trace;
}

// Declared apart from the definition to carry the attribute: the compiler then checks the
// arguments from the second on against the format string.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  // vsnprintf cuts a longer line at 511 characters and still terminates it, so text added to a
  // format has to fit within that.
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Trace() += line;
  Trace() += '\n';
}

// " bad-record" when a record's header is not the one the plug-in must pass.
template <typename Record>
const char* Check(const Record* record) {
  // The results go to a trailing %s, so a good record adds nothing to the line. Record decides
  // which header is expected, so pass the pointer with its real type.
  if (!record) return " null-record";
  return IsSlRecordHeader<Record>(record->header) ? "" : " bad-record";
}

// Only the address matters: it gives kToken a unique non-null value, and the int is neither read
// nor written. The same token serves every frame, so the trace shows whether a token came from
// here, not which frame it belongs to.
int tokenStorage = 0;
SlFrameToken* const kToken = reinterpret_cast<SlFrameToken*>(&tokenStorage);

// Compares addresses without following them, so a null token prints as "other" too.
const char* TokenText(const SlFrameToken* token) { return token == kToken ? "token" : "other"; }

// Null gives an empty string. Each unit from 128 up becomes one '?', which keeps the trace plain
// ASCII.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text && *text; ++text) out += *text < 128 ? static_cast<char>(*text) : '?';
  return out;
}

// This and the next three functions are reached through slGetFeatureFunction as void*, so the
// compiler cannot check their signatures against the caller's; a change here must be matched
// there.
SlResult ReflexSetOptions(const SlReflexOptions* options) {
  Note("slReflexSetOptions mode=%u limit=%u markers=%u key=%u thread=%u%s", options->mode,
       options->frameLimitUs, options->useMarkersToOptimize, options->virtualKey, options->threadId,
       Check(options));
  return Answers().reflex;
}
// Returns at once without waiting; the script has no item for this result or for the marker's.
SlResult ReflexSleep(const SlFrameToken* token) {
  Note("slReflexSleep %s", TokenText(token));
  return 0;
}
SlResult PclSetMarker(uint32_t marker, const SlFrameToken* token) {
  Note("slPCLSetMarker %u %s", marker, TokenText(token));
  return 0;
}
SlResult DlssgSetOptions(const SlViewport* viewport, const SlDlssgOptions* options) {
  Note("slDLSSGSetOptions viewport=%u mode=%u frames=%u flags=%u%s%s", viewport->value,
       options->mode, options->numFramesToGenerate, options->flags, Check(viewport),
       Check(options));
  return Answers().options;
}

std::string Matrix(const SlFloat4x4& m) {
  // The diagonal of a 4x4 matrix sits at indices 0, 5, 10 and 15, the multiples of 5, in row or
  // column order alike. The comparison is exact, so 0.9999 on the diagonal gives "other".
  for (int i = 0; i < 16; ++i)
    if (m.m[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return "other";
  return "identity";
}

}  // namespace

extern "C" {

__declspec(dllexport) void SlStandinScript(const char* text) {
  // Reset first, so no answer carries over from an earlier script; a null text therefore makes all
  // calls succeed.
  Answers() = Script{};
  Trace().clear();
  std::string items = text ? text : "";
  size_t start = 0;
  // With "init=3;nulltoken" (16 characters) the items start at 0 and 7; then start becomes 17 and
  // the loop ends. The <= also lets an empty item through after a final ';', which matches no key.
  while (start <= items.size()) {
    size_t end = items.find(';', start);
    if (end == std::string::npos) end = items.size();
    const std::string item = items.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    // Without '=', eq is npos and substr takes the whole item, which is how "nulltoken" becomes a
    // key. Keys must match exactly, spaces included; unknown ones are ignored.
    const std::string key = item.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    // Parsed for every item, even those that do not use it; a value that does not start with a
    // decimal number gives 0.
    const SlResult n = static_cast<SlResult>(std::strtol(value.c_str(), nullptr, 10));
    Script& s = Answers();
    if (key == "init")
      s.init = n;
    else if (key == "device")
      s.device = n;
    else if (key == "supported")
      s.supported = n;
    else if (key == "reflex")
      s.reflex = n;
    else if (key == "loaded")
      s.loaded = n;
    else if (key == "unloaded")
      s.unloaded = n;
    else if (key == "upgrade")
      s.upgrade = n;
    else if (key == "token")
      s.token = n;
    else if (key == "constants")
      s.constants = n;
    else if (key == "tags")
      s.tags = n;
    else if (key == "options")
      s.options = n;
    else if (key == "nulltoken")
      s.nullToken = true;
    else if (key == "missing")
      s.missing = value;
  }
}

// The pointer holds until the next noted call or script reset, so copy the text to keep it.
__declspec(dllexport) const char* SlStandinTrace() { return Trace().c_str(); }

__declspec(dllexport) SlResult slInit(const SlPreferences* p, uint64_t sdkVersion) {
  std::string features;
  for (uint32_t i = 0; i < p->featureCount; ++i)
    features += (i ? "," : "") + std::to_string(p->featuresToLoad[i]);
  // Pointers print as set or none, since addresses would differ between runs. Only the first
  // plug-in path is shown, and it is read only when the count is not zero. The temporary strings
  // live until Note returns.
  Note(
      "slInit console=%u level=%u paths=%u:%s data=%s alloc=%s log=%s flags=0x%llx "
      "features=%s app=%u engine=%u version=%s project=%s api=%u sdk=0x%016llX%s",
      p->showConsole, p->logLevel, p->pluginPathCount,
      p->pluginPathCount ? Narrow(p->pluginPaths[0]).c_str() : "",
      p->logsAndDataPath ? "set" : "none",
      p->allocateCallback || p->releaseCallback ? "set" : "none", p->logCallback ? "set" : "none",
      static_cast<unsigned long long>(p->flags), features.c_str(), p->applicationId, p->engine,
      p->engineVersion ? p->engineVersion : "", p->projectId ? p->projectId : "", p->renderApi,
      static_cast<unsigned long long>(sdkVersion), Check(p));
  // The runtime logs through the callback it was given: one info line (dropped by the plug-in)
  // and one warning with a line end.
  if (p->logCallback) {
    // Both messages arrive before slInit returns, and even when the scripted result is a failure.
    p->logCallback(0, "info line");
    p->logCallback(1, "stand-in started\r\n");
  }
  return Answers().init;
}

// Leaves the answers and the trace in place, so the trace can still be read afterwards.
__declspec(dllexport) SlResult slShutdown() {
  Note("slShutdown");
  return 0;
}

__declspec(dllexport) SlResult slIsFeatureSupported(uint32_t feature, const SlAdapterInfo* a) {
  Note("slIsFeatureSupported %u luid=%u%s", feature, a->luid ? a->luidSize : 0, Check(a));
  return Answers().supported;
}

__declspec(dllexport) SlResult slSetFeatureLoaded(uint32_t feature, bool loaded) {
  Note("slSetFeatureLoaded %u %u", feature, loaded ? 1 : 0);
  // Two separate answers, so with "unloaded=5" switching on succeeds while switching off returns
  // 5.
  return loaded ? Answers().loaded : Answers().unloaded;
}

__declspec(dllexport) SlResult
    slSetTagForFrame(const SlFrameToken* token, const SlViewport* viewport,
                     const SlResourceTag* tags, uint32_t count, void* commandList) {
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const SlResourceTag& t = tags[i];
    char one[160];
    // The native resource is printed as a number and not touched. Of the two checks, the first is
    // for the tag's header and the second for its resource's.
    std::snprintf(one, sizeof one,
                  " [buffer=%u life=%u res=%llx type=%u state=0x%X extent=%u,%u,%ux%u%s%s]",
                  t.bufferType, t.lifecycle,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t.resource->native)),
                  t.resource->type, t.resource->state, t.extent.left, t.extent.top, t.extent.width,
                  t.extent.height, Check(&t), Check(t.resource));
    text += one;
  }
  Note("slSetTagForFrame %s viewport=%u count=%u list=%llx%s%s", TokenText(token), viewport->value,
       count, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(commandList)),
       text.c_str(), Check(viewport));
  return Answers().tags;
}

__declspec(dllexport) SlResult
    slSetConstants(const SlConstants* c, const SlFrameToken* token, const SlViewport* viewport) {
  // The matrices come in the order view to clip, clip to view, clip to lens, clip to previous clip
  // and previous clip to clip. %g keeps six significant digits, so close values can print alike.
  Note(
      "slSetConstants %s viewport=%u matrices=%s,%s,%s,%s,%s jitter=%g,%g mvec=%g,%g "
      "pinhole=%g,%g pos=%g,%g,%g up=%g,%g,%g right=%g,%g,%g fwd=%g,%g,%g near=%g far=%g "
      "fov=%g aspect=%g invalid=%g depthInverted=%u cameraMotion=%u mv3d=%u reset=%u ortho=%u "
      "dilated=%u jittered=%u separation=%g%s",
      TokenText(token), viewport->value, Matrix(c->cameraViewToClip).c_str(),
      Matrix(c->clipToCameraView).c_str(), Matrix(c->clipToLensClip).c_str(),
      Matrix(c->clipToPrevClip).c_str(), Matrix(c->prevClipToClip).c_str(), c->jitterOffset.x,
      c->jitterOffset.y, c->mvecScale.x, c->mvecScale.y, c->cameraPinholeOffset.x,
      c->cameraPinholeOffset.y, c->cameraPos.x, c->cameraPos.y, c->cameraPos.z, c->cameraUp.x,
      c->cameraUp.y, c->cameraUp.z, c->cameraRight.x, c->cameraRight.y, c->cameraRight.z,
      c->cameraFwd.x, c->cameraFwd.y, c->cameraFwd.z, c->cameraNear, c->cameraFar, c->cameraFov,
      c->cameraAspectRatio, c->motionVectorsInvalidValue, c->depthInverted, c->cameraMotionIncluded,
      c->motionVectors3D, c->reset, c->orthographicProjection, c->motionVectorsDilated,
      c->motionVectorsJittered, c->minRelativeLinearDepthObjectSeparation, Check(c));
  return Answers().constants;
}

// Nothing is interposed: the object stays itself and keeps the reference it was given.
__declspec(dllexport) SlResult slUpgradeInterface(void** object) {
  Note("slUpgradeInterface %s", object && *object ? "object" : "null");
  return Answers().upgrade;
}

__declspec(dllexport) SlResult
    slGetFeatureFunction(uint32_t feature, const char* name, void** function) {
  *function = nullptr;
  const std::string wanted = name ? name : "";
  // Tested before the feature, so the name is missing under whichever feature it is asked for; the
  // output is already null by then.
  if (wanted == Answers().missing) return 1;
  // A name counts only with its own feature: slReflexSleep asked for under kSlFeaturePcl leaves
  // the output null and returns 1.
  if (feature == kSlFeatureReflex && wanted == "slReflexSetOptions")
    *function = reinterpret_cast<void*>(&ReflexSetOptions);
  else if (feature == kSlFeatureReflex && wanted == "slReflexSleep")
    *function = reinterpret_cast<void*>(&ReflexSleep);
  else if (feature == kSlFeaturePcl && wanted == "slPCLSetMarker")
    *function = reinterpret_cast<void*>(&PclSetMarker);
  else if (feature == kSlFeatureDlssg && wanted == "slDLSSGSetOptions")
    *function = reinterpret_cast<void*>(&DlssgSetOptions);
  return *function ? 0 : 1;
}

// With token=0 the caller gets kToken, with token=2 null and result 2, with nulltoken null and
// result 0. A null index is traced as 0, like a real index 0.
__declspec(dllexport) SlResult slGetNewFrameToken(SlFrameToken** token, const uint32_t* index) {
  Note("slGetNewFrameToken %u", index ? *index : 0u);
  *token = Answers().token == 0 && !Answers().nullToken ? kToken : nullptr;
  return Answers().token;
}

__declspec(dllexport) SlResult slSetD3DDevice(void* device) {
  Note("slSetD3DDevice %s", device ? "device" : "null");
  return Answers().device;
}

}  // extern "C"

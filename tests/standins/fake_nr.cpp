// Stand-ins for movra-nr.dll, for the tests of its client: built in variants (see
// CMakeLists.txt) of another version, without MovraNrEvaluate, or importing a library that does
// not exist. MovraNrInit hands one line to the record's sink and answers FAKE_NR_INIT ("0":
// false, else true); MovraNrEvaluate answers FAKE_NR_EVALUATE the same way.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jovgpu/nr_plugin.h"

#ifndef FAKE_VERSION
#define FAKE_VERSION 1
#endif

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {
bool Answer(const char* variable) {
  const char* value = std::getenv(variable);
  return !(value && std::strcmp(value, "0") == 0);
}
}  // namespace

#ifdef FAKE_MISSING_IMPORT
// From a library no folder holds: the loader fails before any export is reached.
extern "C" __declspec(dllimport) int MovraAbsentCall(void);
FAKE_EXPORT int FakeUsesTheImport() { return MovraAbsentCall(); }
#endif

FAKE_EXPORT int32_t MovraNrVersion() { return FAKE_VERSION; }

FAKE_EXPORT MovraNrBool MovraNrInit(const NrInitDesc* desc) {
  if (desc && desc->log) {
    char line[128];
    std::snprintf(line, sizeof line, "fake: init version %u device %s queue %s", desc->version,
                  desc->device ? "set" : "null", desc->queue ? "set" : "null");
    desc->log(line);
  }
  return Answer("FAKE_NR_INIT") ? 1 : 0;
}

#ifndef FAKE_NO_EVALUATE
FAKE_EXPORT MovraNrBool MovraNrEvaluate(const NrInputs* inputs) {
  return inputs && inputs->kind == 1 && Answer("FAKE_NR_EVALUATE") ? 1 : 0;
}
#endif

FAKE_EXPORT void MovraNrShutdown() {}

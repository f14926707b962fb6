// The shipped NGX layer: no entry layer is linked in, so there is no runtime to find. Every call
// fails with NGX's plain failure and hands nothing out.
#include "ngx_layer.h"

namespace quab2gpu {
namespace {

class AbsentNgxLayer final : public NgxLayer {
 public:
  NgxResult InitProjectId(const NgxInitDesc&) override { return kNgxFail; }
  NgxResult GetCapabilityParameters(NgxParameters** block) override {
    if (block) *block = nullptr;
    return kNgxFail;
  }
  NgxResult CreateFeature(ID3D12GraphicsCommandList*, int, NgxParameters*,
                          NgxFeature** out) override {
    if (out) *out = nullptr;
    return kNgxFail;
  }
  NgxResult EvaluateFeature(ID3D12GraphicsCommandList*, NgxFeature*, NgxParameters*) override {
    return kNgxFail;
  }
  NgxResult ReleaseFeature(NgxFeature*) override { return kNgxFail; }
  void SetUnsigned(NgxParameters*, const char*, uint32_t) override {}
  void SetInt(NgxParameters*, const char*, int32_t) override {}
  void SetFloat(NgxParameters*, const char*, float) override {}
  void SetResource(NgxParameters*, const char*, ID3D12Resource*) override {}
  NgxResult GetInt(NgxParameters*, const char*, int32_t*) override { return kNgxFail; }
};

}  // namespace

NgxLayer& SystemNgxLayer() {
  static AbsentNgxLayer layer;
  return layer;
}

}  // namespace quab2gpu

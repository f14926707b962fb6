/*
 * Supplies the start-up and the parameter blocks that NrFeature works with. The start-up only
 * checks its arguments and touches no GPU. A block is a map from name to tagged value: the plug-in
 * fills it through the setters, and the runtime that receives it reads it through the getters of
 * the same interface. Blocks are heap objects that must go back through DestroyParameters, while
 * the layer itself is one static object.
 */
#include "ngx_layer.h"

#include <map>
#include <new>
#include <string>

namespace quab2gpu {
namespace {

// A resource and a plain pointer share the field p but are separate kinds, so one cannot be read
// back as the other.
enum class Kind : uint8_t { kUnsigned, kInt, kFloat, kResource, kPointer };

struct Value {
  Kind kind = Kind::kUnsigned;
  uint32_t u = 0;
  int32_t i = 0;
  float f = 0.0f;
  void* p = nullptr;
};

class MapParameters final : public NgxParameters {
 public:
  void SetUnsigned(const char* name, uint32_t value) override {
    Put(name, Kind::kUnsigned).u = value;
  }
  void SetInt(const char* name, int32_t value) override { Put(name, Kind::kInt).i = value; }
  void SetFloat(const char* name, float value) override { Put(name, Kind::kFloat).f = value; }
  void SetResource(const char* name, ID3D12Resource* value) override {
    Put(name, Kind::kResource).p = value;
  }
  void SetPointer(const char* name, void* value) override { Put(name, Kind::kPointer).p = value; }
  bool GetUnsigned(const char* name, uint32_t* value) const override {
    const Value* v = Find(name, Kind::kUnsigned);
    // The comma expression writes the result and yields true; when Find answers null it is skipped
    // and *value stays as it was.
    return v && (*value = v->u, true);
  }
  bool GetInt(const char* name, int32_t* value) const override {
    const Value* v = Find(name, Kind::kInt);
    return v && (*value = v->i, true);
  }
  bool GetFloat(const char* name, float* value) const override {
    const Value* v = Find(name, Kind::kFloat);
    return v && (*value = v->f, true);
  }
  bool GetResource(const char* name, ID3D12Resource** value) const override {
    const Value* v = Find(name, Kind::kResource);
    return v && (*value = static_cast<ID3D12Resource*>(v->p), true);
  }
  bool GetPointer(const char* name, void** value) const override {
    const Value* v = Find(name, Kind::kPointer);
    return v && (*value = v->p, true);
  }
  // Public here because the interface's destructor is protected and not virtual: a block can be
  // deleted only as a MapParameters.
  ~MapParameters() = default;

 private:
  // Creates or overwrites an entry. The last setter decides the kind: SetInt on a name that held
  // an unsigned 1920 makes GetUnsigned answer false from then on. The null test keeps std::string
  // from being built from a null pointer.
  Value& Put(const char* name, Kind kind) {
    Value& value = values_[name ? name : ""];
    value = Value{};
    value.kind = kind;
    return value;
  }
  const Value* Find(const char* name, Kind kind) const {
    if (!name) return nullptr;
    auto it = values_.find(name);
    return it != values_.end() && it->second.kind == kind ? &it->second : nullptr;
  }
  std::map<std::string, Value> values_;
};

class OwnLayer final : public NgxEntryLayer {
 public:
  uint32_t InitProjectId(const char* projectId, int32_t, const char* engineVersion,
                         const wchar_t*, ID3D12Device* device, const NgxFeatureInfo* info,
                         uint32_t) override {
    // These checks come before the device's, so a call that lacks both info and device answers
    // kNgxInvalidParameter.
    if (!projectId || !engineVersion || !info) return kNgxInvalidParameter;
    if (!device) return kNgxPlatformError;
    logCallback_ = info->logCallback;
    return kNgxSuccess;
  }
  uint32_t AllocateParameters(NgxParameters** out) override {
    // The nothrow form turns a failed allocation into a result code and a null *out instead of an
    // exception.
    if (!out) return kNgxInvalidParameter;
    *out = new (std::nothrow) MapParameters;
    return *out ? kNgxSuccess : kNgxOutOfGpuMemory;
  }
  uint32_t DestroyParameters(NgxParameters* parameters) override {
    // The cast holds only for blocks made by AllocateParameters above; null is accepted, as delete
    // ignores it.
    delete static_cast<MapParameters*>(parameters);
    return kNgxSuccess;
  }

 private:
  NgxLogCallback logCallback_ = nullptr;
};

}  // namespace

NgxEntryLayer& OwnNgxEntryLayer() {
  static OwnLayer layer;
  return layer;
}

}  // namespace quab2gpu

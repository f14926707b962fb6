// Test and demo fixture, never shipped: a Vulkan instance layer for the Wine session (native
// Linux, loaded by the Vulkan loader under Wine's Direct3D 12). Wine 8.0's Direct3D 12 registers
// shader-visible CBV_SRV_UAV and sampler heaps only when the device lists
// VK_EXT_descriptor_indexing, and refuses every descriptor table otherwise; the CPU driver here
// does not list it. The layer adds the extension to what vkEnumerateDeviceExtensionProperties
// reports and takes it out of vkCreateDevice's extension list again, so the driver never sees
// it enabled and runs the tables with its plain descriptor sets. A device that lists the
// extension itself passes through unchanged.
//
// Enabled by VK_LAYER_PATH (the folder of its manifest) and VK_INSTANCE_LAYERS
// (scripts/lib/wine-session.sh). Any thread may call in: the records of the instances,
// physical devices and devices it has seen sit behind one mutex.
#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#define LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kLayerName[] = "VK_LAYER_MOVRA_descriptor_indexing";
constexpr char kExtension[] = VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME;

// The next layer's (or the loader's) instance functions, taken at vkCreateInstance.
struct InstanceRecord {
  VkInstance instance = VK_NULL_HANDLE;
  PFN_vkGetInstanceProcAddr getProcAddr = nullptr;
  PFN_vkDestroyInstance destroy = nullptr;
  PFN_vkEnumeratePhysicalDevices enumeratePhysicalDevices = nullptr;
  PFN_vkEnumeratePhysicalDeviceGroups enumerateGroups = nullptr;
  PFN_vkEnumeratePhysicalDeviceGroups enumerateGroupsKhr = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties enumerateDeviceExtensions = nullptr;
  PFN_vkCreateDevice createDevice = nullptr;
};

struct PhysicalDeviceRecord {
  VkPhysicalDevice physicalDevice;
  VkInstance instance;
};

struct DeviceRecord {
  VkDevice device;
  PFN_vkGetDeviceProcAddr getProcAddr;
  PFN_vkDestroyDevice destroy;
};

struct LayerState {
  std::mutex lock;
  std::vector<InstanceRecord> instances;
  std::vector<PhysicalDeviceRecord> physicalDevices;
  std::vector<DeviceRecord> devices;
};

LayerState& State() {
  static LayerState state;
  return state;
}

// Copies of the records: callers call the next layer without holding the lock.
bool FindInstance(VkInstance instance, InstanceRecord& out) {
  LayerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  for (const InstanceRecord& record : state.instances)
    if (record.instance == instance) {
      out = record;
      return true;
    }
  return false;
}

// The instance a physical device was enumerated from. Handles the loader passes down are the
// ones the next layer returned from the enumeration, so they are found by value; one never
// seen there belongs to the only instance, if there is just one.
bool FindInstanceOf(VkPhysicalDevice physicalDevice, InstanceRecord& out) {
  LayerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  VkInstance instance = VK_NULL_HANDLE;
  for (const PhysicalDeviceRecord& record : state.physicalDevices)
    if (record.physicalDevice == physicalDevice) instance = record.instance;
  if (instance == VK_NULL_HANDLE && state.instances.size() == 1)
    instance = state.instances.front().instance;
  for (const InstanceRecord& record : state.instances)
    if (record.instance == instance) {
      out = record;
      return true;
    }
  return false;
}

bool FindDevice(VkDevice device, DeviceRecord& out) {
  LayerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  for (const DeviceRecord& record : state.devices)
    if (record.device == device) {
      out = record;
      return true;
    }
  return false;
}

void RememberPhysicalDevices(VkInstance instance, const VkPhysicalDevice* devices,
                             uint32_t count) {
  LayerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  for (uint32_t i = 0; i < count; ++i) {
    auto known = std::find_if(state.physicalDevices.begin(), state.physicalDevices.end(),
                              [&](const PhysicalDeviceRecord& r) {
                                return r.physicalDevice == devices[i];
                              });
    if (known == state.physicalDevices.end())
      state.physicalDevices.push_back({devices[i], instance});
    else
      known->instance = instance;
  }
}

// The next layer's device extensions, whole. False when the query fails.
bool NextDeviceExtensions(const InstanceRecord& instance, VkPhysicalDevice physicalDevice,
                          std::vector<VkExtensionProperties>& out) {
  // The list can grow between the two calls (a layer or driver coming in); ask again then.
  for (;;) {
    uint32_t count = 0;
    VkResult result =
        instance.enumerateDeviceExtensions(physicalDevice, nullptr, &count, nullptr);
    if (result != VK_SUCCESS) return false;
    out.resize(count);
    result = instance.enumerateDeviceExtensions(physicalDevice, nullptr, &count, out.data());
    if (result == VK_INCOMPLETE) continue;
    if (result != VK_SUCCESS) return false;
    out.resize(count);
    return true;
  }
}

bool Lists(const std::vector<VkExtensionProperties>& extensions, const char* name) {
  for (const VkExtensionProperties& e : extensions)
    if (std::strcmp(e.extensionName, name) == 0) return true;
  return false;
}

template <typename Info>
Info* FindLinkInfo(const void* chain, VkStructureType type) {
  for (auto* s = static_cast<const VkBaseInStructure*>(chain); s != nullptr; s = s->pNext)
    if (s->sType == type) {
      auto* info = reinterpret_cast<Info*>(const_cast<VkBaseInStructure*>(s));
      if (info->function == VK_LAYER_LINK_INFO) return info;
    }
  return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL LayerGetInstanceProcAddr(VkInstance instance,
                                                                  const char* name);
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL LayerGetDeviceProcAddr(VkDevice device,
                                                                const char* name);

VKAPI_ATTR VkResult VKAPI_CALL LayerCreateInstance(const VkInstanceCreateInfo* createInfo,
                                                   const VkAllocationCallbacks* allocator,
                                                   VkInstance* instance) {
  auto* link = FindLinkInfo<VkLayerInstanceCreateInfo>(
      createInfo->pNext, VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO);
  if (link == nullptr || link->u.pLayerInfo == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr next = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  // The layers below take their own links from the same structure.
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  auto create = reinterpret_cast<PFN_vkCreateInstance>(next(VK_NULL_HANDLE, "vkCreateInstance"));
  if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult result = create(createInfo, allocator, instance);
  if (result != VK_SUCCESS) return result;

  InstanceRecord record;
  record.instance = *instance;
  record.getProcAddr = next;
  record.destroy = reinterpret_cast<PFN_vkDestroyInstance>(next(*instance, "vkDestroyInstance"));
  record.enumeratePhysicalDevices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
      next(*instance, "vkEnumeratePhysicalDevices"));
  record.enumerateGroups = reinterpret_cast<PFN_vkEnumeratePhysicalDeviceGroups>(
      next(*instance, "vkEnumeratePhysicalDeviceGroups"));
  record.enumerateGroupsKhr = reinterpret_cast<PFN_vkEnumeratePhysicalDeviceGroups>(
      next(*instance, "vkEnumeratePhysicalDeviceGroupsKHR"));
  record.enumerateDeviceExtensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(
      next(*instance, "vkEnumerateDeviceExtensionProperties"));
  record.createDevice =
      reinterpret_cast<PFN_vkCreateDevice>(next(*instance, "vkCreateDevice"));
  LayerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.instances.push_back(record);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL LayerDestroyInstance(VkInstance instance,
                                                const VkAllocationCallbacks* allocator) {
  InstanceRecord record;
  if (!FindInstance(instance, record)) return;
  {
    LayerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    auto& i = state.instances;
    i.erase(std::remove_if(i.begin(), i.end(),
                           [&](const InstanceRecord& r) { return r.instance == instance; }),
            i.end());
    auto& p = state.physicalDevices;
    p.erase(std::remove_if(p.begin(), p.end(),
                           [&](const PhysicalDeviceRecord& r) { return r.instance == instance; }),
            p.end());
  }
  if (record.destroy != nullptr) record.destroy(instance, allocator);
}

VKAPI_ATTR VkResult VKAPI_CALL LayerEnumeratePhysicalDevices(VkInstance instance,
                                                             uint32_t* count,
                                                             VkPhysicalDevice* devices) {
  InstanceRecord record;
  if (!FindInstance(instance, record) || record.enumeratePhysicalDevices == nullptr)
    return VK_ERROR_INITIALIZATION_FAILED;
  VkResult result = record.enumeratePhysicalDevices(instance, count, devices);
  if ((result == VK_SUCCESS || result == VK_INCOMPLETE) && devices != nullptr)
    RememberPhysicalDevices(instance, devices, *count);
  return result;
}

VkResult EnumerateGroups(VkInstance instance, bool khr, uint32_t* count,
                         VkPhysicalDeviceGroupProperties* groups) {
  InstanceRecord record;
  if (!FindInstance(instance, record)) return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkEnumeratePhysicalDeviceGroups next =
      khr ? record.enumerateGroupsKhr : record.enumerateGroups;
  if (next == nullptr) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult result = next(instance, count, groups);
  if ((result == VK_SUCCESS || result == VK_INCOMPLETE) && groups != nullptr)
    for (uint32_t i = 0; i < *count; ++i)
      RememberPhysicalDevices(instance, groups[i].physicalDevices,
                              groups[i].physicalDeviceCount);
  return result;
}

VKAPI_ATTR VkResult VKAPI_CALL LayerEnumeratePhysicalDeviceGroups(
    VkInstance instance, uint32_t* count, VkPhysicalDeviceGroupProperties* groups) {
  return EnumerateGroups(instance, false, count, groups);
}

VKAPI_ATTR VkResult VKAPI_CALL LayerEnumeratePhysicalDeviceGroupsKhr(
    VkInstance instance, uint32_t* count, VkPhysicalDeviceGroupProperties* groups) {
  return EnumerateGroups(instance, true, count, groups);
}

// The next layer's list, with the extension after it when that list lacks it. The layer
// itself (pLayerName naming it) provides no device extension.
VKAPI_ATTR VkResult VKAPI_CALL LayerEnumerateDeviceExtensionProperties(
    VkPhysicalDevice physicalDevice, const char* layerName, uint32_t* count,
    VkExtensionProperties* properties) {
  if (layerName != nullptr && std::strcmp(layerName, kLayerName) == 0) {
    *count = 0;
    return VK_SUCCESS;
  }
  InstanceRecord record;
  if (!FindInstanceOf(physicalDevice, record) || record.enumerateDeviceExtensions == nullptr)
    return VK_ERROR_INITIALIZATION_FAILED;
  if (layerName != nullptr)
    return record.enumerateDeviceExtensions(physicalDevice, layerName, count, properties);

  std::vector<VkExtensionProperties> extensions;
  if (!NextDeviceExtensions(record, physicalDevice, extensions))
    return record.enumerateDeviceExtensions(physicalDevice, nullptr, count, properties);
  if (!Lists(extensions, kExtension)) {
    VkExtensionProperties added{};
    std::strncpy(added.extensionName, kExtension, sizeof added.extensionName - 1);
    added.specVersion = VK_EXT_DESCRIPTOR_INDEXING_SPEC_VERSION;
    extensions.push_back(added);
  }
  uint32_t total = static_cast<uint32_t>(extensions.size());
  if (properties == nullptr) {
    *count = total;
    return VK_SUCCESS;
  }
  uint32_t written = std::min(*count, total);
  std::copy_n(extensions.begin(), written, properties);
  *count = written;
  return written < total ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL LayerCreateDevice(VkPhysicalDevice physicalDevice,
                                                 const VkDeviceCreateInfo* createInfo,
                                                 const VkAllocationCallbacks* allocator,
                                                 VkDevice* device) {
  auto* link = FindLinkInfo<VkLayerDeviceCreateInfo>(createInfo->pNext,
                                                     VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO);
  InstanceRecord record;
  if (link == nullptr || link->u.pLayerInfo == nullptr ||
      !FindInstanceOf(physicalDevice, record))
    return VK_ERROR_INITIALIZATION_FAILED;
  PFN_vkGetInstanceProcAddr nextInstance = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
  PFN_vkGetDeviceProcAddr nextDevice = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
  link->u.pLayerInfo = link->u.pLayerInfo->pNext;
  auto create =
      reinterpret_cast<PFN_vkCreateDevice>(nextInstance(record.instance, "vkCreateDevice"));
  if (create == nullptr) return VK_ERROR_INITIALIZATION_FAILED;

  // Only the extension this layer added is taken out; one the driver lists stays asked for.
  // The loader of this machine also drops what its driver does not list before the driver sees
  // it, but not every loader does, so the layer does not rely on that.
  std::vector<VkExtensionProperties> extensions;
  bool added = NextDeviceExtensions(record, physicalDevice, extensions) &&
               !Lists(extensions, kExtension);
  std::vector<const char*> names;
  for (uint32_t i = 0; i < createInfo->enabledExtensionCount; ++i) {
    const char* name = createInfo->ppEnabledExtensionNames[i];
    if (!(added && std::strcmp(name, kExtension) == 0)) names.push_back(name);
  }
  VkDeviceCreateInfo passed = *createInfo;
  passed.enabledExtensionCount = static_cast<uint32_t>(names.size());
  passed.ppEnabledExtensionNames = names.empty() ? nullptr : names.data();
  VkResult result = create(physicalDevice, &passed, allocator, device);
  if (result != VK_SUCCESS) return result;

  DeviceRecord deviceRecord{*device, nextDevice,
                            reinterpret_cast<PFN_vkDestroyDevice>(
                                nextDevice(*device, "vkDestroyDevice"))};
  LayerState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.devices.push_back(deviceRecord);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL LayerDestroyDevice(VkDevice device,
                                              const VkAllocationCallbacks* allocator) {
  DeviceRecord record;
  if (!FindDevice(device, record)) return;
  {
    LayerState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    auto& d = state.devices;
    d.erase(std::remove_if(d.begin(), d.end(),
                           [&](const DeviceRecord& r) { return r.device == device; }),
            d.end());
  }
  if (record.destroy != nullptr) record.destroy(device, allocator);
}

template <typename F>
PFN_vkVoidFunction Fn(F function) {
  return reinterpret_cast<PFN_vkVoidFunction>(function);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL LayerGetDeviceProcAddr(VkDevice device,
                                                                const char* name) {
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return Fn(&LayerGetDeviceProcAddr);
  if (std::strcmp(name, "vkDestroyDevice") == 0) return Fn(&LayerDestroyDevice);
  DeviceRecord record;
  if (!FindDevice(device, record)) return nullptr;
  return record.getProcAddr(device, name);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL LayerGetInstanceProcAddr(VkInstance instance,
                                                                  const char* name) {
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return Fn(&LayerGetInstanceProcAddr);
  if (std::strcmp(name, "vkCreateInstance") == 0) return Fn(&LayerCreateInstance);
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return Fn(&LayerGetDeviceProcAddr);
  if (std::strcmp(name, "vkDestroyDevice") == 0) return Fn(&LayerDestroyDevice);
  InstanceRecord record;
  if (instance == VK_NULL_HANDLE || !FindInstance(instance, record)) return nullptr;
  // A function is offered only where the layers below have it.
  struct Hook {
    const char* name;
    PFN_vkVoidFunction below;
    PFN_vkVoidFunction hook;
  };
  const Hook hooks[] = {
      {"vkDestroyInstance", Fn(record.destroy), Fn(&LayerDestroyInstance)},
      {"vkEnumeratePhysicalDevices", Fn(record.enumeratePhysicalDevices),
       Fn(&LayerEnumeratePhysicalDevices)},
      {"vkEnumeratePhysicalDeviceGroups", Fn(record.enumerateGroups),
       Fn(&LayerEnumeratePhysicalDeviceGroups)},
      {"vkEnumeratePhysicalDeviceGroupsKHR", Fn(record.enumerateGroupsKhr),
       Fn(&LayerEnumeratePhysicalDeviceGroupsKhr)},
      {"vkEnumerateDeviceExtensionProperties", Fn(record.enumerateDeviceExtensions),
       Fn(&LayerEnumerateDeviceExtensionProperties)},
      {"vkCreateDevice", Fn(record.createDevice), Fn(&LayerCreateDevice)},
  };
  for (const Hook& hook : hooks)
    if (std::strcmp(name, hook.name) == 0) return hook.below != nullptr ? hook.hook : nullptr;
  return record.getProcAddr(instance, name);
}

}  // namespace

// The loader's entry points. Every function handed out is one of this file's own, so the names
// exported here never bind to the loader's functions of the same names.
LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* version) {
  if (version == nullptr || version->sType != LAYER_NEGOTIATE_INTERFACE_STRUCT)
    return VK_ERROR_INITIALIZATION_FAILED;
  if (version->loaderLayerInterfaceVersion >= 2) {
    version->pfnGetInstanceProcAddr = &LayerGetInstanceProcAddr;
    version->pfnGetDeviceProcAddr = &LayerGetDeviceProcAddr;
    version->pfnGetPhysicalDeviceProcAddr = nullptr;
    version->loaderLayerInterfaceVersion = 2;
  }
  return VK_SUCCESS;
}

LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance,
                                                                            const char* name) {
  return LayerGetInstanceProcAddr(instance, name);
}

LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device,
                                                                          const char* name) {
  return LayerGetDeviceProcAddr(device, name);
}

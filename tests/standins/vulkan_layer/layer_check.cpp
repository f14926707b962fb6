// Native check of the descriptor-indexing layer against the machine's Vulkan driver, run by
// CTest beside the Wine tests: with the layer the device lists VK_EXT_descriptor_indexing once,
// after the driver's own extensions in their order; the two-call count query stops short with
// VK_INCOMPLETE; a device asked for the extension is created, and the driver's own extensions
// asked for beside it still reach the driver. Without the layer the same request is refused,
// which shows the check measures the layer. Needs VK_LAYER_PATH at the layer's folder.
// Prints each failed check and exits 1 if any failed.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kLayer[] = "VK_LAYER_MOVRA_descriptor_indexing";
constexpr char kExtension[] = VK_EXT_DESCRIPTOR_INDEXING_EXTENSION_NAME;
// A device extension of the driver whose command the driver hands out only when it is enabled.
constexpr char kProbeExtension[] = VK_KHR_MAINTENANCE_1_EXTENSION_NAME;
constexpr char kProbeCommand[] = "vkTrimCommandPoolKHR";

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "layer check: %s\n", what.c_str());
  ++failures;
}

VkInstance CreateInstance(bool withLayer) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "movra layer check";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  const char* layers[] = {kLayer};
  info.enabledLayerCount = withLayer ? 1 : 0;
  info.ppEnabledLayerNames = layers;
  VkInstance instance = VK_NULL_HANDLE;
  VkResult result = vkCreateInstance(&info, nullptr, &instance);
  Check(result == VK_SUCCESS, std::string("vkCreateInstance ") +
                                  (withLayer ? "with" : "without") + " the layer returned " +
                                  std::to_string(result));
  return result == VK_SUCCESS ? instance : VK_NULL_HANDLE;
}

std::vector<VkPhysicalDevice> PhysicalDevices(VkInstance instance) {
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance, &count, devices.data());
  devices.resize(count);
  return devices;
}

std::vector<std::string> Extensions(VkPhysicalDevice device) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> properties(count);
  VkResult result = vkEnumerateDeviceExtensionProperties(device, nullptr, &count,
                                                         properties.data());
  Check(result == VK_SUCCESS, "the full extension query returned " + std::to_string(result));
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.push_back(properties[i].extensionName);
  return names;
}

bool Has(const std::vector<std::string>& names, const char* name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// A device with one queue of family 0 and the given extensions; null when refused (the result
// is left in `result`).
VkDevice CreateDevice(VkPhysicalDevice physicalDevice, const std::vector<const char*>& extensions,
                      VkResult& result) {
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = 0;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  VkDevice device = VK_NULL_HANDLE;
  result = vkCreateDevice(physicalDevice, &info, nullptr, &device);
  return result == VK_SUCCESS ? device : VK_NULL_HANDLE;
}

}  // namespace

int main() {
  VkInstance plain = CreateInstance(false);
  VkInstance layered = CreateInstance(true);
  if (plain == VK_NULL_HANDLE || layered == VK_NULL_HANDLE) return 1;
  std::vector<VkPhysicalDevice> plainDevices = PhysicalDevices(plain);
  std::vector<VkPhysicalDevice> layeredDevices = PhysicalDevices(layered);
  Check(!plainDevices.empty(), "the driver lists no physical device");
  Check(plainDevices.size() == layeredDevices.size(),
        "the layer changes the number of physical devices");

  for (size_t d = 0; d < plainDevices.size() && d < layeredDevices.size(); ++d) {
    std::vector<std::string> driver = Extensions(plainDevices[d]);
    std::vector<std::string> listed = Extensions(layeredDevices[d]);
    bool driverHasIt = Has(driver, kExtension);
    std::vector<std::string> expected = driver;
    if (!driverHasIt) expected.push_back(kExtension);
    Check(listed == expected, "device " + std::to_string(d) + " lists " +
                                  std::to_string(listed.size()) + " extensions, not the " +
                                  std::to_string(driver.size()) + " of the driver" +
                                  (driverHasIt ? "" : " and the layer's one after them"));

    // One entry short: VK_INCOMPLETE, the count written, the entries in the full list's order.
    if (!listed.empty()) {
      uint32_t shortCount = static_cast<uint32_t>(listed.size() - 1);
      std::vector<VkExtensionProperties> part(listed.size());
      VkResult result = vkEnumerateDeviceExtensionProperties(layeredDevices[d], nullptr,
                                                             &shortCount, part.data());
      Check(result == VK_INCOMPLETE, "a short query returned " + std::to_string(result));
      Check(shortCount == listed.size() - 1,
            "a short query wrote " + std::to_string(shortCount) + " entries");
      for (uint32_t i = 0; i < shortCount && i < listed.size(); ++i)
        Check(listed[i] == part[i].extensionName, "a short query's entry " + std::to_string(i) +
                                                      " is " + part[i].extensionName);
    }
    uint32_t own = 7;
    VkResult result =
        vkEnumerateDeviceExtensionProperties(layeredDevices[d], kLayer, &own, nullptr);
    Check(result == VK_SUCCESS && own == 0, "the layer itself claims device extensions");

    std::vector<const char*> asked = {kExtension};
    bool probe = Has(driver, kProbeExtension);
    if (probe) asked.push_back(kProbeExtension);
    VkDevice device = CreateDevice(layeredDevices[d], asked, result);
    Check(device != VK_NULL_HANDLE,
          "a device asked for the extension was refused (" + std::to_string(result) + ")");
    if (device != VK_NULL_HANDLE) {
      VkQueue queue = VK_NULL_HANDLE;
      vkGetDeviceQueue(device, 0, 0, &queue);
      Check(queue != VK_NULL_HANDLE, "the layer's device has no queue");
      if (probe)
        Check(vkGetDeviceProcAddr(device, kProbeCommand) != nullptr,
              std::string(kProbeExtension) + " asked beside it did not reach the driver");
      vkDestroyDevice(device, nullptr);
    }
    if (!driverHasIt) {
      device = CreateDevice(plainDevices[d], {kExtension}, result);
      Check(device == VK_NULL_HANDLE,
            "without the layer the driver took the extension it does not list");
      if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
    }
  }
  vkDestroyInstance(layered, nullptr);
  vkDestroyInstance(plain, nullptr);
  std::printf("layer check: %s\n", failures == 0 ? "passed" : "failed");
  return failures == 0 ? 0 : 1;
}

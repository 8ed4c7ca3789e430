/*
 * Reports the machine's graphics processors and their memory by asking Vulkan. gpus() passes each
 * call to one shared object, whose list() takes a lock, opens the loader and an instance on the
 * first call, and then describes each device kept. Opening stores the entry points and the device
 * list once; later calls read memory figures afresh but see the same devices, so a change to the
 * environment variable has no effect after the first call. A failed step in opening leaves the
 * device list empty, and callers get an empty vector.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/platform.hpp"
#include "platform/vulkan_loader.hpp"

namespace orvane::platform {
namespace {

// The devices named by GGML_VK_VISIBLE_DEVICES ("0,2"), by their place in the
// driver's list; nothing when it is not set.
std::optional<std::set<std::uint32_t>> named_devices() {
    const char* text = std::getenv("GGML_VK_VISIBLE_DEVICES");
    // Unset and set without digits differ: the first gives nullopt and the default choice of
    // devices, the second an empty set, which hides every device.
    if (!text) return std::nullopt;
    std::set<std::uint32_t> named;
    std::uint32_t value = 0;
    bool digits = false;
    // The loop also handles the closing NUL, so the last number is stored before the break. For
    // "0,2" the comma stores 0 and the NUL stores 2.
    for (const char* c = text;; ++c) {
        // The bound is tested before a digit is added, so the value stays at or below 999999 and
        // cannot overflow 32 bits.
        if (*c >= '0' && *c <= '9' && value < 100000) {
            value = value * 10 + static_cast<std::uint32_t>(*c - '0');
            digits = true;
        } else {
            if (digits) named.insert(value);
            value = 0;
            digits = false;
            if (*c == '\0') break;
        }
    }
    return named;
}

// One Vulkan instance for the life of the process, made on the first ask and
// kept only while it has devices to report: reading memory figures from it
// then costs microseconds.
class Gpus {
public:
    std::vector<Gpu> list() {
        // The lock covers both the first opening and the memory reads, so two threads cannot open
        // twice or see a half-filled device list.
        std::lock_guard lock(mutex_);
        if (!opened_) open();
        std::vector<Gpu> gpus;
        for (const auto& device : devices_) gpus.push_back(describe(device));
        return gpus;
    }

private:
    struct Device {
        VkPhysicalDevice handle;
        std::string name;
        bool budget;  // the driver reports what is left (VK_EXT_memory_budget)
    };

    template <typename F>
    F instance_function(const char* name) {
        return reinterpret_cast<F>(get_proc_(instance_, name));
    }

    void open() {
        // Set before anything can fail, so a machine without a driver pays for one attempt only.
        opened_ = true;
        get_proc_ = vulkan::open_loader();
        if (!get_proc_) return;
        // Without an instance the loader hands out only the global functions; the others are
        // fetched through instance_ once it exists.
        auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc_(nullptr, "vkCreateInstance"));
        auto version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(
            get_proc_(nullptr, "vkEnumerateInstanceVersion"));
        if (!create) return;
        // Memory budgets are read through a 1.1 function; a 1.0 loader gives
        // the heaps' sizes alone.
        std::uint32_t api = VK_API_VERSION_1_0;
        // A 1.0 loader has no version function, so the pointer is null and api keeps its starting
        // value. After a failed call the value is put back, since it may have been written to.
        if (version && version(&api) != VK_SUCCESS) api = VK_API_VERSION_1_0;
        modern_ = api >= VK_API_VERSION_1_1;
        VkApplicationInfo app{};
        app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
        app.pApplicationName = "orvane";
        app.apiVersion = modern_ ? VK_API_VERSION_1_1 : VK_API_VERSION_1_0;
        VkInstanceCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
        info.pApplicationInfo = &app;
        if (create(&info, nullptr, &instance_) != VK_SUCCESS) {
            // The handle's value means nothing after a failed create, so it is set back to null.
            instance_ = VK_NULL_HANDLE;
            return;
        }
        destroy_ = instance_function<PFN_vkDestroyInstance>("vkDestroyInstance");
        auto enumerate = instance_function<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
        auto properties = instance_function<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties");
        auto extensions = instance_function<PFN_vkEnumerateDeviceExtensionProperties>(
            "vkEnumerateDeviceExtensionProperties");
        memory_ = instance_function<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties");
        // The one optional entry point: when it is null, describe() falls back to memory_ and no
        // device is marked as having a budget.
        memory2_ = modern_ ? instance_function<PFN_vkGetPhysicalDeviceMemoryProperties2>(
                                 "vkGetPhysicalDeviceMemoryProperties2")
                           : nullptr;
        std::uint32_t count = 0;
        std::vector<VkPhysicalDevice> handles;
        if (destroy_ && enumerate && properties && extensions && memory_ &&
            enumerate(instance_, &count, nullptr) == VK_SUCCESS) {
            handles.resize(count);
            // Vulkan errors are negative, while VK_INCOMPLETE is positive and still gives usable
            // handles. The call rewrites count with the number filled in, and the resize below
            // drops the rest.
            if (enumerate(instance_, &count, handles.data()) < VK_SUCCESS) count = 0;
            handles.resize(count);
        }
        const auto named = named_devices();
        for (std::uint32_t i = 0; i < handles.size(); ++i) {
            VkPhysicalDeviceProperties props{};
            properties(handles[i], &props);
            // The place i counts all devices in the driver's list, before filtering, to match the
            // variable's numbering. With "0,2" and three devices, 0 and 2 are kept and 1 is
            // skipped. Naming a software device makes it visible; without the variable such
            // devices are left out.
            const bool visible = named ? named->contains(i) : props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU;
            if (!visible) continue;
            // The budget flag needs both memory2_ and the extension, so describe() can rely on
            // memory2_ being there whenever the flag is set.
            devices_.push_back({handles[i], std::string(props.deviceName, strnlen(props.deviceName, sizeof props.deviceName)),
                                memory2_ && has_extension(extensions, handles[i], VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)});
        }
        // Nothing to report: the driver is let go at once, and not asked again.
        if (devices_.empty()) {
            if (destroy_) destroy_(instance_, nullptr);
            instance_ = VK_NULL_HANDLE;
        }
    }

    static bool has_extension(PFN_vkEnumerateDeviceExtensionProperties extensions, VkPhysicalDevice device,
                              const char* name) {
        std::uint32_t count = 0;
        if (extensions(device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
        std::vector<VkExtensionProperties> list(count);
        // The list may change between the two calls; a shortened answer is accepted and trimmed to
        // the count written.
        if (extensions(device, nullptr, &count, list.data()) < VK_SUCCESS) return false;
        list.resize(count);
        for (const auto& extension : list) {
            if (std::strncmp(extension.extensionName, name, sizeof extension.extensionName) == 0) return true;
        }
        return false;
    }

    Gpu describe(const Device& device) const {
        Gpu gpu{device.name, 0, 0};
        VkPhysicalDeviceMemoryBudgetPropertiesEXT budget{};
        budget.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 both{};
        both.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        // The budget structure is chained only for a driver that has the extension; otherwise it
        // stays zeroed and is not read below.
        both.pNext = device.budget ? &budget : nullptr;
        // Refers to the part inside the larger structure, so whichever query runs, the loop reads
        // its result from the same place.
        VkPhysicalDeviceMemoryProperties& memory = both.memoryProperties;
        if (memory2_) {
            memory2_(device.handle, &both);
        } else {
            memory_(device.handle, &memory);
        }
        for (std::uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
            // Heaps in the host's memory are skipped, so the totals cover device-local memory
            // only.
            if (!(memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) continue;
            const std::uint64_t size = memory.memoryHeaps[i].size;
            gpu.total_bytes += size;
            if (!device.budget) {
                gpu.free_bytes += size;
                continue;
            }
            // A driver may report a budget above the heap or usage above the
            // budget; what is left is kept within the heap.
            const std::uint64_t limit = std::min<std::uint64_t>(budget.heapBudget[i], size);
            // With a heap of 8 GiB, a budget of 7 and a usage of 2, this adds 5 GiB. Usage above
            // the limit adds 0, where the unsigned subtraction would wrap to a huge number.
            gpu.free_bytes += limit > budget.heapUsage[i] ? limit - budget.heapUsage[i] : 0;
        }
        return gpu;
    }

    std::mutex mutex_;
    bool opened_ = false;
    bool modern_ = false;
    PFN_vkGetInstanceProcAddr get_proc_ = nullptr;
    // Once opening is over, this is non-null only when devices_ has entries, whose handles belong
    // to it.
    VkInstance instance_ = VK_NULL_HANDLE;
    PFN_vkDestroyInstance destroy_ = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memory_ = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 memory2_ = nullptr;
    // Filled by open() and not changed afterwards.
    std::vector<Device> devices_;
};

}  // namespace

std::vector<Gpu> gpus() {
    // Never destroyed: the driver may still be in use by another thread as
    // the process ends.
    static auto* const shared = new Gpus;
    return shared->list();
}

}  // namespace orvane::platform

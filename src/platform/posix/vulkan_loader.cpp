/*
 * Looks up the Vulkan entry point with dlopen() and dlsym(); the library is not closed, since the
 * returned pointer needs it mapped.
 */
#include <dlfcn.h>

#include "platform/vulkan_loader.hpp"

namespace orvane::platform::vulkan {

PFN_vkGetInstanceProcAddr open_loader() {
    void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
}

}  // namespace orvane::platform::vulkan

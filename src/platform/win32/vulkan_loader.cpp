#include <windows.h>

#include "platform/vulkan_loader.hpp"

namespace orvane::platform::vulkan {

PFN_vkGetInstanceProcAddr open_loader() {
    // From the system folder only: a vulkan-1.dll planted beside the program
    // or in the working folder is not loaded.
    HMODULE library = LoadLibraryExW(L"vulkan-1.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) return nullptr;
    return reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        reinterpret_cast<void*>(GetProcAddress(library, "vkGetInstanceProcAddr")));
}

}  // namespace orvane::platform::vulkan

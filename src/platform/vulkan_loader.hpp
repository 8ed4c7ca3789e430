#pragma once

// The system's Vulkan loader, opened at run time: a machine without a GPU
// driver has none, and the host must start there all the same.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace orvane::platform::vulkan {

// The loader's one exported entry point, every other function being asked
// of it; null where there is no loader. Once opened the loader stays loaded.
PFN_vkGetInstanceProcAddr open_loader();

}  // namespace orvane::platform::vulkan

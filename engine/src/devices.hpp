#pragma once

// The GPUs llama-server can use and where `orvane serve` puts a model: the
// device, and how many of its layers go there (the rest stay on the
// processor).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace orvane::engine {

struct Device {
    std::string id;    // as llama-server names it: "Vulkan0"
    std::string name;  // the driver's description: "AMD Radeon RX 7600 (RADV NAVI33)"
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

// The devices in the output of `llama-server --list-devices`. Lines that are
// not a device are skipped.
std::vector<Device> parse_device_list(std::string_view output);

// The devices as a JSON array of {"id", "name", "total_bytes", "free_bytes"}.
std::string devices_json(const std::vector<Device>& devices);

// What llama-server lists, asked with a time limit: a driver that hangs or
// crashes while it is asked gives no devices and the reason.
struct DeviceList {
    std::vector<Device> devices;
    std::string problem;  // why the list may be short: "" when it was read
};
DeviceList list_devices(const std::filesystem::path& server);

// What the user asked for: a device and layers, each chosen when absent.
struct DeviceRequest {
    enum class Kind { automatic, processor, named };
    Kind kind = Kind::automatic;
    std::string name;               // for `named`: an id or an exact name
    std::optional<int> gpu_layers;  // absent: as many as fit
};

// Parses --device and --gpu-layers as written ("auto", "cpu", a device;
// "auto" or 0 to 999). Nothing when one is not valid.
std::optional<DeviceRequest> parse_device_request(std::optional<std::string_view> device,
                                                  std::optional<std::string_view> gpu_layers);

// The device chosen for a request among those listed, or nothing for the
// processor, with the reason when a GPU was possible but not taken.
struct DeviceChoice {
    std::optional<Device> device;
    std::string reason;  // when there is no device: why
};
DeviceChoice choose_device(const DeviceRequest& request, const std::vector<Device>& devices);

// Layers that fit in `free_bytes`, by the model's size spread evenly over its
// layers, after room for the context's cache and the device's own buffers;
// `layers` counts the output layer too. Used where llama.cpp's own fitting
// is not available.
int layers_by_size(std::uint64_t free_bytes, std::uint64_t model_bytes, int layers,
                   std::uint64_t context_bytes);

// The layer count in llama-fit-params's answer ("-c 4096 -ngl 23 ..."), or
// nothing.
std::optional<int> parse_fitted_layers(std::string_view output);

// The one line that says where the model runs.
std::string placement_line(const std::optional<Device>& device, int layers, int total_layers,
                           std::string_view reason);

}  // namespace orvane::engine

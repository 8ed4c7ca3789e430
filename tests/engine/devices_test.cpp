// What `orvane serve` and `orvane devices` read of llama-server's device list
// and of llama.cpp's fitting, and the device they choose.
#include "devices.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace orvane::engine;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t GiB = 1ull << 30;

TEST(DeviceList, ReadsTheDevicesAmongTheServersOtherOutput) {
    // As llama-server prints it, log lines of the Vulkan module included, on
    // Windows with CR LF.
    const std::string output =
        "load_backend: loaded Vulkan backend from /opt/bin/libggml-vulkan.so\n"
        "ggml_vulkan: Found 2 Vulkan devices:\n"
        "ggml_vulkan: 0 = llvmpipe (LLVM 15.0.6, 256 bits) (llvmpipe) | uma: 0 | fp16: 1 | warp "
        "size: 8\n"
        "Available devices:\r\n"
        "  Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (2048 MiB, 2047 MiB free)\r\n"
        "  Vulkan1: AMD Radeon RX 7600 (RADV NAVI33) (8176 MiB, 7900 MiB free)\n"
        "  Vulkan2: half a line (8176 MiB\n"
        "  Vulkan3: no numbers (many MiB, some MiB free)\n";
    const auto devices = parse_device_list(output);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, "Vulkan0");
    EXPECT_EQ(devices[0].name, "llvmpipe (LLVM 15.0.6, 256 bits)");
    EXPECT_EQ(devices[0].total_bytes, 2048 * MiB);
    EXPECT_EQ(devices[0].free_bytes, 2047 * MiB);
    EXPECT_EQ(devices[1].id, "Vulkan1");
    EXPECT_EQ(devices[1].name, "AMD Radeon RX 7600 (RADV NAVI33)");
    EXPECT_EQ(devices[1].free_bytes, 7900 * MiB);

    EXPECT_TRUE(parse_device_list("Available devices:\n  (none)\n").empty());
    EXPECT_TRUE(parse_device_list("").empty());
}

TEST(DeviceList, JsonEscapesWhatADriverMayNameADevice) {
    EXPECT_EQ(devices_json({}), "[]");
    EXPECT_EQ(devices_json(
                  {{"Vulkan0", "GPU \"X\" \\ 2\t\x01", 8 * GiB, 6 * GiB}, {"Vulkan1", "ü", 1, 0}}),
              "[{\"id\":\"Vulkan0\",\"name\":\"GPU \\\"X\\\" \\\\ 2\\t\\u0001\","
              "\"total_bytes\":8589934592,\"free_bytes\":6442450944},"
              "{\"id\":\"Vulkan1\",\"name\":\"ü\",\"total_bytes\":1,\"free_bytes\":0}]");
}

TEST(DeviceRequest, ParsesDeviceAndLayersAsWritten) {
    struct Case {
        std::optional<std::string_view> device, layers;
        bool valid;
        DeviceRequest::Kind kind;
        std::optional<int> gpu_layers;
    };
    using Kind = DeviceRequest::Kind;
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, Kind::automatic, std::nullopt},
        {"auto", "auto", true, Kind::automatic, std::nullopt},
        {"cpu", std::nullopt, true, Kind::processor, std::nullopt},
        {"Vulkan1", "0", true, Kind::named, 0},
        {std::nullopt, "999", true, Kind::automatic, 999},
        {std::nullopt, "1000", false, Kind::automatic, std::nullopt},
        {std::nullopt, "-1", false, Kind::automatic, std::nullopt},
        {std::nullopt, "12 ", false, Kind::automatic, std::nullopt},
        {std::nullopt, "", false, Kind::automatic, std::nullopt},
        {"", std::nullopt, false, Kind::automatic, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device.value_or("-")) + " / " +
                     std::string(c.layers.value_or("-")));
        const auto request = parse_device_request(c.device, c.layers);
        ASSERT_EQ(request.has_value(), c.valid);
        if (!request) continue;
        EXPECT_EQ(request->kind, c.kind);
        EXPECT_EQ(request->gpu_layers, c.gpu_layers);
    }
    EXPECT_EQ(parse_device_request("Vulkan1", std::nullopt)->name, "Vulkan1");
}

TEST(ChooseDevice, TakesTheMostFreeMemoryOrTheOneNamedElseSaysWhy) {
    const std::vector<Device> devices = {
        {"Vulkan0", "Intel(R) UHD Graphics 770", 16 * GiB, 3 * GiB},
        {"Vulkan1", "NVIDIA GeForce RTX 3060", 12 * GiB, 11 * GiB},
        {"Vulkan2", "NVIDIA GeForce RTX 3060", 12 * GiB, 11 * GiB}};
    DeviceRequest automatic;
    EXPECT_EQ(choose_device(automatic, devices).device->id, "Vulkan1");

    DeviceRequest named{DeviceRequest::Kind::named, "Vulkan0", std::nullopt};
    EXPECT_EQ(choose_device(named, devices).device->id, "Vulkan0");
    named.name = "Intel(R) UHD Graphics 770";
    EXPECT_EQ(choose_device(named, devices).device->id, "Vulkan0");
    named.name = "Vulkan7";
    const auto missing = choose_device(named, devices);
    EXPECT_FALSE(missing.device);
    EXPECT_EQ(missing.reason, "no GPU 'Vulkan7' found");

    const auto none = choose_device(automatic, {});
    EXPECT_FALSE(none.device);
    EXPECT_EQ(none.reason, "no GPU found");
    EXPECT_FALSE(choose_device({DeviceRequest::Kind::processor, "", std::nullopt}, devices).device);
}

TEST(GpuLayers, FittedCountFromLlamaFitParams) {
    EXPECT_EQ(parse_fitted_layers("-c 4096 -ngl 23\n"), 23);
    EXPECT_EQ(parse_fitted_layers("-c 4096 -ngl 7 -ts 7,0 -ot \"blk\\.7\\.ffn_down.*=CPU\"\n"), 7);
    // Unchanged: llama.cpp's own "auto", all of them.
    EXPECT_EQ(parse_fitted_layers("-c 4096 -ngl -1\n"), -1);
    EXPECT_EQ(parse_fitted_layers("-c 4096\n"), std::nullopt);
    EXPECT_EQ(parse_fitted_layers("-c 4096 -ngl x\n"), std::nullopt);
}

TEST(GpuLayers, BySizeLeaveRoomForTheCacheAndTheDevicesBuffers) {
    // 33 layers of a 4.4 GB model: about 136 MB each.
    const std::uint64_t model = 4400 * MiB;
    EXPECT_EQ(layers_by_size(24 * GiB, model, 33, 1 * GiB), 33);
    EXPECT_EQ(layers_by_size(1 * GiB, model, 33, 1 * GiB), 0);
    EXPECT_EQ(layers_by_size(512 * MiB, model, 33, 0), 0);
    const int some = layers_by_size(3 * GiB, model, 33, 1 * GiB);
    EXPECT_GT(some, 5);
    EXPECT_LT(some, 33);
    EXPECT_EQ(layers_by_size(24 * GiB, 0, 33, 0), 0);
}

TEST(Placement, OneLineSaysWhereAndWhy) {
    const Device gpu{"Vulkan0", "llvmpipe (LLVM 15.0.6, 256 bits)", 2 * GiB, 2 * GiB};
    EXPECT_EQ(
        placement_line(gpu, 23, 23, ""),
        "orvane: on Vulkan0 (llvmpipe (LLVM 15.0.6, 256 bits)), 23 of 23 layers (2.0 GB free)");
    EXPECT_EQ(
        placement_line(gpu, 999, 23, ""),
        "orvane: on Vulkan0 (llvmpipe (LLVM 15.0.6, 256 bits)), 23 of 23 layers (2.0 GB free)");
    EXPECT_EQ(placement_line(gpu, 9, 23, ""),
              "orvane: on Vulkan0 (llvmpipe (LLVM 15.0.6, 256 bits)), 9 of 23 layers, the rest on "
              "the processor (2.0 GB free)");
    EXPECT_EQ(placement_line(std::nullopt, 0, 0, "no GPU found"),
              "orvane: on the processor: no GPU found");
}

}  // namespace

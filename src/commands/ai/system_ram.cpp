#include "commands/ai/system_ram.hpp"

#include "platform/platform.hpp"

namespace orvane::ai {

void to_json(nlohmann::ordered_json& json, const SystemRam& ram) {
    json = nlohmann::ordered_json{
        {"used_ram_mb", ram.used_ram_mb},       {"total_ram_mb", ram.total_ram_mb},
        {"used_ram_gb", ram.used_ram_gb},       {"total_ram_gb", ram.total_ram_gb},
        {"ram_percentage", ram.ram_percentage}, {"cpu_count", ram.cpu_count},
    };
}

SystemRam system_ram_from(std::uint64_t total_bytes, std::uint64_t available_bytes,
                          std::uint64_t cpu_count) {
    constexpr std::uint64_t mebibyte = 1048576;
    // Available above total would wrap to an absurd figure; it can only be a
    // torn read, and nothing used is the honest answer.
    const std::uint64_t used_bytes =
        available_bytes < total_bytes ? total_bytes - available_bytes : 0;
    SystemRam ram;
    ram.used_ram_mb = used_bytes / mebibyte;
    ram.total_ram_mb = total_bytes / mebibyte;
    ram.used_ram_gb = static_cast<double>(ram.used_ram_mb) / 1024.0;
    ram.total_ram_gb = static_cast<double>(ram.total_ram_mb) / 1024.0;
    ram.ram_percentage = ram.total_ram_mb == 0 ? 0.0
                                               : static_cast<double>(ram.used_ram_mb) /
                                                     static_cast<double>(ram.total_ram_mb) * 100.0;
    ram.cpu_count = cpu_count;
    return ram;
}

SystemRam get_system_ram() {
    const auto memory = platform::physical_memory().value_or(platform::PhysicalMemory{});
    return system_ram_from(memory.total_bytes, memory.available_bytes,
                           platform::logical_processor_count());
}

nlohmann::ordered_json get_gpus() {
    auto list = nlohmann::ordered_json::array();
    for (const auto& gpu : platform::gpus()) {
        list.push_back({{"name", gpu.name}, {"total_bytes", gpu.total_bytes}, {"free_bytes", gpu.free_bytes}});
    }
    return {{"gpus", std::move(list)}};
}

}  // namespace orvane::ai

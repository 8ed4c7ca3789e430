#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace orvane::ai {

// Physical memory in whole mebibytes, and the gigabyte values and percentage
// derived from those mebibytes (not from the bytes), as the gauge shows them.
struct SystemRam {
    std::uint64_t used_ram_mb = 0;
    std::uint64_t total_ram_mb = 0;
    double used_ram_gb = 0;
    double total_ram_gb = 0;
    double ram_percentage = 0;
    std::uint64_t cpu_count = 0;
};

void to_json(nlohmann::ordered_json& json, const SystemRam& ram);

SystemRam system_ram_from(std::uint64_t total_bytes, std::uint64_t available_bytes,
                          std::uint64_t cpu_count);

// Reads the system afresh; zeros for memory when it cannot be read.
SystemRam get_system_ram();

// The GPUs a model can be put on, with their memory in bytes, read afresh:
// {"gpus": [{"name", "total_bytes", "free_bytes"}]}, an empty list without
// any.
nlohmann::ordered_json get_gpus();

}  // namespace orvane::ai

// Both commands run on the window's thread, between two frames: what one call
// costs is what the window stalls. Prints the median of many calls and its
// share of a 60 Hz frame (16 ms).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/ai/model_listing.hpp"
#include "commands/ai/system_ram.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double frame_ms = 16.0;

template <typename Call>
double median_ms(int runs, Call&& call) {
    std::vector<double> samples;
    samples.reserve(runs);
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        call();
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void report(const char* what, double ms) {
    std::printf("%-48s median %8.3f ms  = %6.2f%% of a 16 ms frame\n", what, ms,
                ms / frame_ms * 100);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/orvane-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const fs::path home = pattern;
    setenv("HOME", home.c_str(), 1);
    unsetenv("USERPROFILE");

    // 1,000 files: four catalog models, the rest custom GGUF files and some
    // that are not models, all sparse so the folder costs no disk space.
    const fs::path folder = home / ".orvane" / "models";
    fs::create_directories(folder);
    const char* catalog[] = {"gemma-2-2b-it-Q4_K_M.gguf", "Llama-3.2-1B-Instruct-Q4_K_M.gguf",
                             "qwen2.5-0.5b-instruct-q4_k_m.gguf", "quova-300m-Q4_K_M.gguf"};
    int files = 0;
    for (const char* name : catalog) {
        std::ofstream(folder / name).close();
        fs::resize_file(folder / name, 1'500'000'000);
        ++files;
    }
    for (int i = 0; files < 1000; ++i, ++files) {
        const fs::path path =
            folder / ("custom-model-" + std::to_string(i) + (i % 10 == 0 ? ".txt" : ".gguf"));
        std::ofstream(path).close();
        fs::resize_file(path, 100'000'000 + i);
    }

    std::size_t rows = 0;
    const double listing = median_ms(200, [&] { rows = orvane::ai::list_offline_models().size(); });
    std::uint64_t sink = 0;
    const double ram = median_ms(2000, [&] { sink += orvane::ai::get_system_ram().total_ram_mb; });

    std::printf("host commands (%d runs and %d runs)\n", 200, 2000);
    report("list_offline_models, 1,000 files in the folder", listing);
    std::printf("%-48s %zu rows\n", "", rows);
    report("get_system_ram", ram);
    std::printf("ratio list_offline_models / get_system_ram: %.1f\n", listing / ram);

    fs::remove_all(home);
    return sink == 0 ? 1 : 0;
}

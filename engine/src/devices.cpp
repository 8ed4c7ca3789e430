/*
 * Finds out which GPUs the server can use and decides where a model runs. list_devices starts the
 * server and reads its text output into Device records; choose_device picks one of them according
 * to a parsed request, and layers_by_size or parse_fitted_layers gives the number of layers to put
 * there. The rest words the results, as JSON or as one line of log. Apart from list_devices, the
 * functions work on their arguments alone and start nothing.
 */
#include "devices.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "model_files.hpp"
#include "platform/engine_system.hpp"

namespace orvane::engine {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;

// A driver that takes longer than this to list its devices is not used.
constexpr std::chrono::seconds list_limit{30};

// Returns a view into the caller's text, so it is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Output is split at '\n' alone, so a line that ended in "\r\n" still has its '\r' here.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Digits only, no more than fit: "2048".
std::optional<std::uint64_t> whole_number(std::string_view text) {
    // Twelve digits keep the sum far from overflow, and even 999,999,999,999 MiB still fits in 64
    // bits once turned into bytes.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Returns nothing for a line of any other form, which is how headings and driver messages among
// the output are passed over.
std::optional<Device> parse_device_line(std::string_view line) {
    line = trimmed(line);
    // "Vulkan0: llvmpipe (LLVM 15.0.6, 256 bits) (2048 MiB, 2048 MiB free)": the
    // name may hold parentheses of its own, the memory is the last pair.
    const std::size_t colon = line.find(": ");
    // The first ": " ends the id. A line that starts with it has no id.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view id = line.substr(0, colon);
    // An id is a single word, so a sentence such as "Available devices: none" is refused here.
    if (id.find(' ') != std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(colon + 2);
    constexpr std::string_view ending = " MiB free)";
    if (rest.size() < ending.size() || rest.substr(rest.size() - ending.size()) != ending) {
        return std::nullopt;
    }
    // Searching from the end finds the memory pair even when the name has parentheses of its own.
    const std::size_t open = rest.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    // In the example above this is "2048 MiB, 2048". The ending contains no " (", so the opening
    // always lies before it and the length cannot fall below zero.
    const std::string_view memory = rest.substr(open + 2, rest.size() - ending.size() - open - 2);
    const std::size_t comma = memory.find(" MiB, ");
    if (comma == std::string_view::npos) return std::nullopt;
    const auto total = whole_number(memory.substr(0, comma));
    // 6 is the length of " MiB, ".
    const auto free = whole_number(memory.substr(comma + 6));
    if (!total || !free) return std::nullopt;
    return Device{std::string(id), std::string(trimmed(rest.substr(0, open))), *total * mebibyte,
                  *free * mebibyte};
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Compared as unsigned, because bytes of UTF-8 text from 0x80 up are negative
                // where char is signed and would be taken for control characters. They pass
                // through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Counts in units of 1024 cubed: 2048 MiB is "2.0 GB".
std::string gigabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB",
                  static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return text;
}

}  // namespace

// Keeps the order of the output, which choose_device relies on between equals. Each Device owns
// its strings, so the result may outlive the text.
std::vector<Device> parse_device_list(std::string_view output) {
    std::vector<Device> devices;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // A last line without a newline is still read: the view is then emptied, which ends the
        // loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (auto device = parse_device_line(line)) devices.push_back(std::move(*device));
    }
    return devices;
}

std::string devices_json(const std::vector<Device>& devices) {
    std::string out = "[";
    for (const auto& device : devices) {
        // Longer than the opening bracket means a device is already there, so a comma is due. An
        // empty list gives "[]".
        if (out.size() > 1) out += ",";
        out += "{\"id\":";
        append_json_string(out, device.id);
        out += ",\"name\":";
        append_json_string(out, device.name);
        out += ",\"total_bytes\":" + std::to_string(device.total_bytes);
        out += ",\"free_bytes\":" + std::to_string(device.free_bytes) + "}";
    }
    return out + "]";
}

DeviceList list_devices(const fs::path& server) {
    auto ran =
        platform::run_for_output(path_text(server), {"--list-devices"}, list_limit, 64 * 1024);
    if (!ran) return {{}, "cannot run " + path_text(server) + ": " + ran.error().message};
    // The output is parsed before the outcome is checked, so devices listed before a hang or a
    // crash are returned together with the problem.
    DeviceList list{parse_device_list(ran.value().output), ""};
    if (ran.value().timed_out) {
        list.problem = "llama-server did not list the GPUs within " +
                       std::to_string(list_limit.count()) + " seconds (a GPU driver that hangs?)";
    } else if (ran.value().status != 0) {
        list.problem = "llama-server failed while it listed the GPUs (a GPU driver that crashes?)";
    }
    return list;
}

// A missing value and "auto" both leave the request's default. No result means that a value was
// malformed, not that a device is absent.
std::optional<DeviceRequest> parse_device_request(std::optional<std::string_view> device,
                                                  std::optional<std::string_view> gpu_layers) {
    DeviceRequest request;
    if (device && *device != "auto") {
        if (device->empty()) return std::nullopt;
        if (*device == "cpu") {
            request.kind = DeviceRequest::Kind::processor;
        } else {
            // Any other text is taken as a name here; whether such a device exists is decided in
            // choose_device.
            request.kind = DeviceRequest::Kind::named;
            request.name = std::string(*device);
        }
    }
    if (gpu_layers && *gpu_layers != "auto") {
        const auto count = whole_number(*gpu_layers);
        // Accepts 0 to 999. A sign is refused by whole_number.
        if (!count || *count > 999) return std::nullopt;
        request.gpu_layers = static_cast<int>(*count);
    }
    return request;
}

// Returns a device with an empty reason, or no device and the reason why the processor is used.
DeviceChoice choose_device(const DeviceRequest& request, const std::vector<Device>& devices) {
    switch (request.kind) {
        case DeviceRequest::Kind::processor:
            return {std::nullopt, "the processor was asked for"};
        case DeviceRequest::Kind::named: {
            for (const auto& device : devices) {
                // Id and name must match exactly, including case. Of two cards with the same name
                // the first listed is taken, so only the id can select the second.
                if (device.id == request.name || device.name == request.name) return {device, ""};
            }
            // A named GPU that is missing is not replaced by another one.
            return {std::nullopt, "no GPU " + engine::quoted(request.name) + " found"};
        }
        case DeviceRequest::Kind::automatic:
            break;
    }
    // Must come before the search below, whose result for an empty list could not be dereferenced.
    if (devices.empty()) return {std::nullopt, "no GPU found"};
    // The one with the most room for the model; the first listed of equals.
    const auto best = std::max_element(
        devices.begin(), devices.end(),
        [](const Device& a, const Device& b) { return a.free_bytes < b.free_bytes; });
    return {*best, ""};
}

// Estimates how many layers fit, taking them all as equal in size. For a 4096 MiB model of 32
// layers, each is 128 MiB; with 4096 MiB free and a context of 1024 MiB, 2560 MiB remain after the
// reserve, enough for 20. With 8192 MiB free, 52 would fit and the result is 32.
int layers_by_size(std::uint64_t free_bytes, std::uint64_t model_bytes, int layers,
                   std::uint64_t context_bytes) {
    if (layers <= 0 || model_bytes == 0) return 0;
    // The device's own buffers for intermediate results, and room a driver
    // keeps for itself.
    constexpr std::uint64_t reserve = 512 * mebibyte;
    const std::uint64_t needed = reserve + context_bytes;
    // Also keeps the unsigned subtraction below from wrapping.
    if (free_bytes <= needed) return 0;
    // At least 1, since a model with fewer bytes than layers would otherwise cause a division by
    // zero.
    const std::uint64_t per_layer =
        std::max<std::uint64_t>(1, model_bytes / static_cast<std::uint64_t>(layers));
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(layers),
                                                    (free_bytes - needed) / per_layer));
}

// Takes the number after the first "-ngl ": "-c 4096 -ngl 33" gives 33 and "-ngl -1" gives -1,
// which is passed on for the caller to interpret.
std::optional<int> parse_fitted_layers(std::string_view output) {
    const std::size_t at = output.find("-ngl ");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + 5);
    bool negative = false;
    if (!rest.empty() && rest.front() == '-') {
        negative = true;
        rest.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Only the leading digits are handed over, so text may follow the number. With no digits the
    // view is empty and there is no result.
    const auto value = whole_number(rest.substr(0, digits));
    // The bound makes the conversion to int lossless.
    if (!value || *value > 100000) return std::nullopt;
    return negative ? -static_cast<int>(*value) : static_cast<int>(*value);
}

// The reason is used only without a device. With one, the line reads like "orvane: on Vulkan0
// (llvmpipe), 20 of 32 layers, the rest on the processor (2.0 GB free)".
std::string placement_line(const std::optional<Device>& device, int layers, int total_layers,
                           std::string_view reason) {
    if (!device) return "orvane: on the processor: " + std::string(reason);
    std::string line = "orvane: on " + device->id + " (" + device->name + "), ";
    // A total of 0 means it is not known, so the count stands alone.
    if (total_layers > 0) {
        // More layers may be requested than the model has: 99 of 33 is reported as "33 of 33
        // layers".
        line += std::to_string(std::min(layers, total_layers)) + " of " +
                std::to_string(total_layers) + " layers";
        if (layers < total_layers) line += ", the rest on the processor";
    } else {
        line += std::to_string(layers) + " layers";
    }
    line += " (" + gigabytes(device->free_bytes) + " free)";
    return line;
}

}  // namespace orvane::engine

#include "commands/ai/workers.hpp"

#include "workers/worker_probe.hpp"
#include "workers/workers_file.hpp"

namespace orvane::ai {

Result<nlohmann::ordered_json> get_workers() { return workers::read_workers_json(workers::workers_file()); }

Result<Unit> set_workers(const nlohmann::ordered_json& list) {
    return workers::write_workers_json(workers::workers_file(), list);
}

Result<nlohmann::ordered_json> check_worker(const std::string& address) {
    auto where = workers::parse_address(address);
    if (!where) return where.error();
    // Short: the window waits. A busy worker is told by its silence, so the
    // answer's wait is what that costs.
    const auto report = workers::probe_worker(
        where.value(), {std::chrono::milliseconds(1500), std::chrono::milliseconds(1000)});
    return nlohmann::ordered_json{
        {"address", address},
        {"state", workers::state_name(report.state)},
        {"detail", report.detail},
        {"version", report.version},
        {"devices", report.devices},
        {"free_bytes", report.free_bytes},
        {"total_bytes", report.total_bytes},
    };
}

}  // namespace orvane::ai

#pragma once

#include <cstdint>
#include <string>

namespace orvane::models {

// "780 MB" below 1000 MiB, "4.7 GB" from 1000 MiB up; ties round to even.
// The interface writes sizes by the same rule (tests/models holds the cases
// both are checked against).
std::string format_model_size(std::uint64_t bytes);

}  // namespace orvane::models

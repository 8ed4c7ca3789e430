#pragma once

#include <cstdint>
#include <span>

namespace orvane {

inline constexpr int kProductIconSize = 128;

// The product icon as 8-bit RGBA, rows top to bottom (generated at build time).
std::span<const std::uint8_t> product_icon_rgba();

}  // namespace orvane

// The background picture's levels below full size, made at build time by tw-mip-levels
// from the embedded PNG (MipChain::belowBaseBytes), so that the first frame needs neither
// a decode nor a reduction.
#pragma once

#include <cstdint>
#include <span>

namespace tw::shell {

// The record as embedded; MipChain::belowBaseFrom reads it (Background hands it out).
std::span<const std::uint8_t> embeddedBackgroundLevels();

}  // namespace tw::shell

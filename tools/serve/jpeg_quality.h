// The JPEG quality a viewer asks for, as the bit rate that the component's JPEG encoder maps
// back to that quality.
#pragma once

#include <cstdint>

namespace ZelServe {

// The average bit rate in kbit/s at 25 pictures per second that gives pictures of width x
// height the quality (1..100) in the encoder's mapping; 0 for the encoder's default (80).
uint32_t JpegBitrateForQuality(uint32_t quality, uint32_t width, uint32_t height);

}  // namespace ZelServe

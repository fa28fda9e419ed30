// Limited-range 8-bit samples (luma 16..235, chroma 16..240) widened to the full range that JPEG
// decoders expect.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zel::Media {

// (y - 16) * 255 / 219 + 0.5 rounded down and clamped to 0..255, in integers.
inline uint8_t WidenLuma(uint8_t y) {
  const uint32_t t = y > 16 ? uint32_t{y} - 16 : 0;
  const uint32_t full = (t * 2385 + 986) >> 11;
  return static_cast<uint8_t>(full > 255 ? 255 : full);
}

// (c - 128) * 255 / 224 + 128.5 rounded down and clamped to 0..255, in integers.
inline uint8_t WidenChroma(uint8_t c) {
  const int32_t full = ((int32_t{c} - 128) * 4663 + (128 << 12) + 2064) >> 12;
  return static_cast<uint8_t>(full < 0 ? 0 : full > 255 ? 255 : full);
}

// A row of `count` samples widened into another row (the two must not overlap); each sample as
// the functions above give it, 16 at a time where the processor can.
void WidenLumaRow(const uint8_t* source, uint8_t* target, size_t count);
void WidenChromaRow(const uint8_t* source, uint8_t* target, size_t count);

}  // namespace Zel::Media

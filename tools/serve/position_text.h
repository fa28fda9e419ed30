// The store's texts that the server builds: its UTF-16 form of our ASCII texts, and the
// position texts a streamer is given (the picture with a SampleId, the picture on show at a
// time). Only numbers and the store's own time text go into them.
#pragma once

#include <cstdint>
#include <string>

#include "tools/zelstream/time_text.h"

namespace ZelServe {

inline std::u16string Widen(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

inline std::u16string SampleText(int64_t sampleId) {
  return Widen("Samples.SampleId=" + std::to_string(sampleId));
}

inline std::u16string AtOrBeforeText(Zelstream::StoreTime time) {
  return Widen("UTC(Samples.Time) <= " + Zelstream::SqlTimeText(time));
}

}  // namespace ZelServe

// The check every picture a client receives must pass: a header whose lengths agree with the
// payload handed over, a codec the system records, a picture description that fits.
#pragma once

#include <cstdint>
#include <string>

#include "outside/sample_records.h"

namespace Zel::Reliability {

// Empty when the picture is well-formed; otherwise what is wrong with it. `payloadLength` is
// the length handed to OnFrame together with the header and the picture description.
std::string PictureProblem(const SampleHeader& header, const PictureInfo& picture,
                           uint32_t payloadLength);

}  // namespace Zel::Reliability

// The checks a picture passes before the pipeline touches it.
#pragma once

#include <cstddef>

#include "outside/sample_records.h"

namespace Zel {

// Checks that a FrameRef describes a whole sample: header and picture description present, a
// header kind with its minimum length, a sample length of header plus payload, a payload where
// one is counted. Returns true when it does; otherwise writes what is wrong into `reason`
// (always terminated) and returns false.
bool SampleIsConsistent(const FrameRef& frame, char* reason, std::size_t reasonSize) noexcept;

}  // namespace Zel

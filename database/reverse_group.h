// One entry of a reverse group: a recorded picture waiting for its key frame in backward play.
#pragma once

#include <cstdint>

#include "database/sample_block.h"

namespace Zel {

// A checked sample and its full SampleId. The entry owns the block reference (given back
// when the entry is destroyed); the picture description keeps only the low 32 bits of the
// id, so the id handed to the pipeline is taken from here. Move-only.
struct ReverseGroupEntry {
  SampleBlock sample;  // the picture; valid()
  int64_t sampleId;    // its SampleId, all 64 bits
};

}  // namespace Zel

// The work of the recorder programs that tests start in processes of their own: reading a file
// of samples and writing them into a channel of a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace Zel::LiveTesting {

// The samples of a file written back to back (as SamplesFile writes them), split by the
// sampleLength of each header; false when the file cannot be read, holds no sample or ends
// inside one.
bool ReadSamplesFile(const char* path, std::vector<std::vector<uint8_t>>* samples);

// Opens the store `connection` and writes `samples` into `channel` one after another, with
// `pause` after each (none when zero). A failure is told on stderr after `program`. Returns the
// program's exit code: 0 when every sample was written, 1 when the store could not be opened
// or refused a sample.
int WriteSamples(const char* program, const char* connection, int64_t channel,
                 const std::vector<std::vector<uint8_t>>& samples, std::chrono::microseconds pause);

}  // namespace Zel::LiveTesting

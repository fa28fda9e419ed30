// The work of the recorder programs that tests start in processes of their own: reading their
// arguments and a file of samples, and writing the samples into a channel of a store.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace Zel::LiveTesting {

// The arguments of a recorder program: CONNECTION CHANNEL SAMPLES_FILE NUMBER.
struct RecorderArguments {
  const char* connection = nullptr;
  int64_t channel = 0;
  // The samples of SAMPLES_FILE, written back to back as SamplesFile writes them.
  std::vector<std::vector<uint8_t>> samples;
  long long number = 0;  // what NUMBER means is the program's
};

// Reads the program's arguments and its samples file. On bad usage (the usage names the last
// argument `numberName`) or a samples file that cannot be read, holds no sample or ends inside
// one, tells so on stderr and returns false.
bool ReadRecorderArguments(int argc, char** argv, const char* numberName,
                           RecorderArguments* arguments);

// Opens the store `connection` and writes `samples` into `channel` one after another, with
// `pause` after each (none when zero). A failure is told on stderr after `program`. Returns the
// program's exit code: 0 when every sample was written, 1 when the store could not be opened
// or refused a sample.
int WriteSamples(const char* program, const char* connection, int64_t channel,
                 const std::vector<std::vector<uint8_t>>& samples, std::chrono::microseconds pause);

}  // namespace Zel::LiveTesting

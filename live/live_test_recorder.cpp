// A recorder in a process of its own, for the live tests: writes the samples of a file (whole
// samples back to back) into a channel of a store, one after another.
//
//   live_test_recorder CONNECTION CHANNEL SAMPLES_FILE PAUSE_MICROSECONDS
//
// Exit code 0 when every sample was written, 1 when one was refused, 2 on bad usage.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "live/samples_file_recorder.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTION CHANNEL SAMPLES_FILE PAUSE_MICROSECONDS\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> samples;
  if (!Zel::LiveTesting::ReadSamplesFile(argv[3], &samples)) {
    std::fprintf(stderr, "%s: cannot read the samples of %s\n", argv[0], argv[3]);
    return 2;
  }
  const int64_t channel = std::strtoll(argv[2], nullptr, 10);
  const auto pause = std::chrono::microseconds(std::strtoll(argv[4], nullptr, 10));
  return Zel::LiveTesting::WriteSamples(argv[0], argv[1], channel, samples, pause);
}

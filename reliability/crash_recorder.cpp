// A recorder that dies by SIGKILL while it writes, for the crash test of the store: reads whole
// samples from a file (back to back), opens the store and writes them into one channel one
// after another, without pause, until a timer thread kills the process with SIGKILL.
//
//   zel_crash_recorder CONNECTION CHANNEL SAMPLES_FILE KILL_AFTER_MS
//
// The time runs from just before the store is opened, so that a kill may land while the store
// is being opened or made as well as anywhere in the writing. Exit code 0 when every sample was
// written before the kill came, 1 when the store refused something, 2 on bad usage.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "live/samples_file_recorder.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTION CHANNEL SAMPLES_FILE KILL_AFTER_MS\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> samples;
  if (!Zel::LiveTesting::ReadSamplesFile(argv[3], &samples)) {
    std::fprintf(stderr, "%s: cannot read the samples of %s\n", argv[0], argv[3]);
    return 2;
  }
  const int64_t channel = std::strtoll(argv[2], nullptr, 10);
  const auto killAfter = std::chrono::milliseconds(std::strtoll(argv[4], nullptr, 10));
  std::thread([killAfter] {
    std::this_thread::sleep_for(killAfter);
    std::raise(SIGKILL);
  }).detach();
  return Zel::LiveTesting::WriteSamples(argv[0], argv[1], channel, samples,
                                        std::chrono::microseconds{0});
}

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
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "outside/zel_dbi.h"

namespace {

// The samples of the file, split by the sampleLength of each header.
bool ReadSamples(const char* path, std::vector<std::vector<uint8_t>>* samples) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (at + sizeof(SampleHeader) <= bytes.size()) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + offsetof(SampleHeader, sampleLength), sizeof length);
    if (length < sizeof(SampleHeader) || at + length > bytes.size()) return false;
    samples->emplace_back(bytes.begin() + at, bytes.begin() + at + length);
    at += length;
  }
  return at == bytes.size() && !samples->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTION CHANNEL SAMPLES_FILE PAUSE_MICROSECONDS\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> samples;
  if (!ReadSamples(argv[3], &samples)) {
    std::fprintf(stderr, "%s: cannot read the samples of %s\n", argv[0], argv[3]);
    return 2;
  }
  const int64_t channel = std::strtoll(argv[2], nullptr, 10);
  const auto pause = std::chrono::microseconds(std::strtoll(argv[4], nullptr, 10));
  uint64_t server = 0;
  uint64_t recorder = 0;
  if (ZelServer_Open(argv[1], &server) == 0 ||
      ZelRecorder_Create(server, channel, &recorder) == 0) {
    std::fprintf(stderr, "%s: cannot record into %s\n", argv[0], argv[1]);
    if (server != 0) ZelServer_Destroy(server);
    return 1;
  }
  int result = 0;
  for (const std::vector<uint8_t>& sample : samples) {
    int64_t sampleId = 0;
    if (ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()),
                          &sampleId) == 0) {
      std::fprintf(stderr, "%s: a sample was refused\n", argv[0]);
      result = 1;
      break;
    }
    std::this_thread::sleep_for(pause);
  }
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  return result;
}

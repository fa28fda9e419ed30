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
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "outside/zel_dbi.h"

namespace {

// The samples of the file, split by the sampleLength of each header.
bool ReadSamples(const char* path, std::vector<std::vector<uint8_t>>* samples) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) return false;
  std::size_t at = 0;
  while (at + sizeof(SampleHeader) <= bytes.size()) {
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + at + offsetof(SampleHeader, sampleLength), sizeof length);
    if (length < sizeof(SampleHeader) || at + length > bytes.size()) return false;
    samples->emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return at == bytes.size() && !samples->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTION CHANNEL SAMPLES_FILE KILL_AFTER_MS\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> samples;
  if (!ReadSamples(argv[3], &samples)) {
    std::fprintf(stderr, "%s: cannot read the samples of %s\n", argv[0], argv[3]);
    return 2;
  }
  const int64_t channel = std::strtoll(argv[2], nullptr, 10);
  const auto killAfter = std::chrono::milliseconds(std::strtoll(argv[4], nullptr, 10));
  std::thread([killAfter] {
    std::this_thread::sleep_for(killAfter);
    std::raise(SIGKILL);
  }).detach();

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
  }
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  return result;
}

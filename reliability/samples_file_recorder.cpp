// Reading the arguments and the samples file of the tests' recorder programs, and writing the
// samples into a store.
#include "reliability/samples_file_recorder.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "dbi/test_last_error.h"
#include "outside/zel_dbi.h"

namespace Zel::LiveTesting {
namespace {

// The samples of the file, split by the sampleLength of each header.
bool ReadSamplesFile(const char* path, std::vector<std::vector<uint8_t>>* samples) {
  // Opening at the end makes tellg return the file size, so the buffer is allocated once before
  // seeking back to read it whole.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return false;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(file.tellg()));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file) return false;
  std::size_t at = 0;
  while (at + sizeof(SampleHeader) <= bytes.size()) {
    uint32_t length = 0;
    // Samples follow each other without padding, so a header may start at an unaligned offset;
    // memcpy reads the field without needing alignment.
    std::memcpy(&length, bytes.data() + at + offsetof(SampleHeader, sampleLength), sizeof length);
    // The lower bound also guarantees progress: a length of 0 would leave `at` in place and loop
    // forever.
    if (length < sizeof(SampleHeader) || at + length > bytes.size()) return false;
    samples->emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  // In a 1500-byte file, samples of 1000 and 500 bytes move `at` to 1000, then 1500, and pass. A
  // tail shorter than a header ends the loop early and fails here, as does an empty file.
  return at == bytes.size() && !samples->empty();
}

}  // namespace

// When the samples file is refused, `arguments->samples` may already hold the samples before the
// bad one; the other fields are untouched.
bool ReadRecorderArguments(int argc, char** argv, const char* numberName,
                           RecorderArguments* arguments) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CONNECTION CHANNEL SAMPLES_FILE %s\n", argv[0], numberName);
    return false;
  }
  if (!ReadSamplesFile(argv[3], &arguments->samples)) {
    std::fprintf(stderr, "%s: cannot read the samples of %s\n", argv[0], argv[3]);
    return false;
  }
  arguments->connection = argv[1];
  arguments->channel = std::strtoll(argv[2], nullptr, 10);
  arguments->number = std::strtoll(argv[4], nullptr, 10);
  return true;
}

int WriteSamples(const char* program, const char* connection, int64_t channel,
                 const std::vector<std::vector<uint8_t>>& samples,
                 std::chrono::microseconds pause) {
  uint64_t server = 0;
  uint64_t recorder = 0;
  // The recorder is created only once the server is open, since it needs that handle.
  if (ZelServer_Open(connection, &server) == 0 ||
      ZelRecorder_Create(server, channel, &recorder) == 0) {
    std::fprintf(stderr, "%s: cannot record into %s: %s\n", program, connection,
                 DBI::Testing::ReadLastError().Text().c_str());
    if (server != 0) ZelServer_Destroy(server);
    return 1;
  }
  int result = 0;
  for (const std::vector<uint8_t>& sample : samples) {
    int64_t sampleId = 0;
    if (ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()),
                          &sampleId) == 0) {
      std::fprintf(stderr, "%s: a sample was refused\n", program);
      result = 1;
      // Leaves the loop rather than the function, so both handles are still destroyed; samples
      // already written are not undone.
      break;
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // The recorder goes first because it was created on the server.
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  return result;
}

}  // namespace Zel::LiveTesting

// A second process for the store's tests: records samples into a store while the test process
// watches it. Usage: dbi_test_writer STORE CHANNEL COUNT INTERVAL_MS FIRST_TIME, where STORE is
// an SQLite file path or a connection text (sqlite:..., postgresql:...)
// Writes COUNT samples of CHANNEL (a key frame every fifth, the first one too), 40 ms of picture
// time apart from FIRST_TIME, pausing INTERVAL_MS between them. Exit code 0 when all were written.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbi/test_sample.h"
#include "outside/zel_dbi.h"

namespace {

std::vector<uint8_t> Sample(uint64_t time, uint8_t differentialType) {
  return Zel::DBI::Testing::MakeSample(time, differentialType, 48, 0x5C);
}

int Fail(const char* what) {
  ZelDBIError error{};
  std::fprintf(stderr, "dbi_test_writer: %s failed\n", what);
  if (ZelDBIGetLastError(&error))
    std::fprintf(stderr, "  %s (%s)\n", error.className, error.detail);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: dbi_test_writer STORE CHANNEL COUNT INTERVAL_MS FIRST_TIME\n");
    return 2;
  }
  const std::string store = argv[1];
  const bool named = store.rfind("sqlite:", 0) == 0 || store.rfind("postgresql:", 0) == 0;
  const std::string connection = named ? store : "sqlite:" + store;
  const int64_t channel = std::stoll(argv[2]);
  const int count = std::stoi(argv[3]);
  const int intervalMs = std::stoi(argv[4]);
  const uint64_t firstTime = std::stoull(argv[5]);

  uint64_t server = 0;
  uint64_t recorder = 0;
  if (!ZelServer_Open(connection.c_str(), &server)) return Fail("ZelServer_Open");
  if (!ZelRecorder_Create(server, channel, &recorder)) return Fail("ZelRecorder_Create");
  for (int i = 0; i < count; ++i) {
    const std::vector<uint8_t> sample = Sample(firstTime + i * 40, i % 5 == 0 ? 0 : 1);
    int64_t id = 0;
    if (!ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id)) {
      return Fail("ZelRecorder_Write");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  return 0;
}

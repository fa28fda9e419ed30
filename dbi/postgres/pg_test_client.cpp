// A process of its own for the tests of stores shared by many processes: it records samples of
// one channel, claims a channel, or views channels (live, or played forward from the start),
// writing what it did to a file, one line each, flushed at once so that the test can follow.
//
//   pg_test_client record STORE CHANNEL COUNT INTERVAL_MS FIRST_TIME OUT
//     writes COUNT samples (a key frame every fifth), 40 ms of picture time apart; a write that
//     fails because the store cannot be reached is tried again until it succeeds (60 s at most).
//     OUT gets "ID TIME" per sample.
//   pg_test_client claim STORE CHANNEL OUT
//     makes a recorder of CHANNEL and keeps it for a second. OUT gets "claimed" or "refused TEXT".
//   pg_test_client view STORE live|play COUNT TIMEOUT_MS OUT CHANNEL...
//     live: opens and starts a live stream per channel, writes "ready", then takes pictures;
//     play: fetches each channel onward from its beginning, waiting for new rows, fetching again
//     from the same bookmark after a failure. OUT gets "CHANNEL ID TIME" per picture, until
//     COUNT pictures of every channel arrived or TIMEOUT_MS passed.
// Exit code 0 when all was done, 1 on failure, 2 on bad usage, 3 when a recorder was refused.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dbi/test_sample.h"
#include "outside/zel_dbi.h"
#include "platform/code_page.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Sample(uint64_t time, uint8_t differentialType, uint32_t index) {
  return Zel::DBI::Testing::MakeSample(time, differentialType, 200, static_cast<uint8_t>(index));
}

struct LastFailure {
  std::string className;
  std::string description;
};

LastFailure ReadFailure() {
  ZelDBIError error{};
  LastFailure failure;
  if (ZelDBIGetLastError(&error)) {
    failure.className = error.className != nullptr ? error.className : "";
    failure.description =
        error.description != nullptr ? Zel::Platform::ToUtf8(error.description) : "";
  }
  return failure;
}

int Fail(const char* what) {
  const LastFailure failure = ReadFailure();
  std::fprintf(stderr, "pg_test_client: %s failed: %s %s\n", what, failure.className.c_str(),
               failure.description.c_str());
  return 1;
}

// A file of result lines, each flushed at once.
class Output {
 public:
  explicit Output(const char* path) : file_(std::fopen(path, "w")) {}
  ~Output() {
    if (file_ != nullptr) std::fclose(file_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  bool ok() const { return file_ != nullptr; }
  void Line(const std::string& line) {
    std::fputs((line + "\n").c_str(), file_);
    std::fflush(file_);
  }

 private:
  std::FILE* file_;
};

// Opens the store; `patient`: trying again for a while when it cannot be reached (its server
// may be restarting).
bool OpenStore(const char* store, bool patient, uint64_t* server) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!ZelServer_Open(store, server)) {
    if (!patient || Clock::now() >= deadline || ReadFailure().className != "ZelDBI::StoreFailure") {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

int Record(const char* store, int64_t channel, int count, int intervalMs, uint64_t firstTime,
           Output& out) {
  uint64_t server = 0;
  uint64_t recorder = 0;
  if (!OpenStore(store, true, &server)) return Fail("ZelServer_Open");
  if (!ZelRecorder_Create(server, channel, &recorder)) return Fail("ZelRecorder_Create");
  for (int i = 0; i < count; ++i) {
    const uint64_t time = firstTime + static_cast<uint64_t>(i) * 40;
    const std::vector<uint8_t> sample = Sample(time, i % 5 == 0 ? 0 : 1, static_cast<uint32_t>(i));
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    int64_t id = 0;
    while (!ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id)) {
      const LastFailure failure = ReadFailure();
      // Only an unreachable store is waited out; a refusal is final.
      if (failure.className != "ZelDBI::StoreFailure" || Clock::now() >= deadline) {
        return Fail("ZelRecorder_Write");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    out.Line(std::to_string(id) + " " + std::to_string(time));
    std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
  }
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  return 0;
}

int Claim(const char* store, int64_t channel, Output& out) {
  uint64_t server = 0;
  uint64_t recorder = 0;
  if (!OpenStore(store, false, &server)) return Fail("ZelServer_Open");
  if (!ZelRecorder_Create(server, channel, &recorder)) {
    out.Line("refused " + ReadFailure().description);
    ZelServer_Destroy(server);
    return 3;
  }
  out.Line("claimed");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ZelRecorder_Destroy(recorder);
  ZelServer_Destroy(server);
  return 0;
}

int ViewLive(uint64_t server, const std::vector<int64_t>& channels, int count,
             Clock::time_point deadline, Output& out) {
  std::vector<uint64_t> streams;
  std::vector<HANDLE> events;
  const StreamParameters parameters{24, 0, 0, 0, 1, 1, 0, 40};
  for (int64_t channel : channels) {
    uint64_t stream = 0;
    HANDLE event = nullptr;
    const LiveOpenRequest request{24, 1, channel};
    const uint32_t openMode = 3;
    if (!ZelServer_CreateLiveStream(server, &stream)) return Fail("ZelServer_CreateLiveStream");
    streams.push_back(stream);
    if (!ZelLiveStream_Open(stream, &request, nullptr, &event, &openMode, &parameters)) {
      return Fail("ZelLiveStream_Open");
    }
    if (!ZelLiveStream_Start(stream)) return Fail("ZelLiveStream_Start");
    events.push_back(event);
  }
  out.Line("ready");
  std::map<int64_t, int> seen;
  auto complete = [&] {
    for (int64_t channel : channels) {
      if (seen[channel] < count) return false;
    }
    return true;
  };
  while (!complete() && Clock::now() < deadline) {
    const DWORD woken =
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, 200);
    if (woken == WAIT_TIMEOUT) continue;
    const size_t index = woken - WAIT_OBJECT_0;
    if (index >= streams.size()) return Fail("WaitForMultipleObjects");
    LiveDataRecord record{};
    record.structSize = 64;
    record.requestKind = 8;
    uint8_t got = 0;
    if (!ZelLiveStream_GetData(streams[index], &got, &record)) return Fail("ZelLiveStream_GetData");
    if (!got) continue;
    out.Line(std::to_string(channels[index]) + " " + std::to_string(record.sampleId) + " " +
             std::to_string(record.timeStamp));
    ++seen[channels[index]];
    if (!ZelLiveStream_DoneData(streams[index], &record, 1, 0, 0)) {
      return Fail("ZelLiveStream_DoneData");
    }
  }
  for (uint64_t stream : streams) ZelLiveStream_Destroy(stream);
  return complete() ? 0 : 1;
}

void KeepBookmark(void* target, const void* bytes, uint32_t length) {
  auto* bookmark = static_cast<std::vector<uint8_t>*>(target);
  const auto* first = static_cast<const uint8_t*>(bytes);
  bookmark->assign(first, first + length);
}

int ViewPlay(uint64_t server, const std::vector<int64_t>& channels, int count,
             Clock::time_point deadline, Output& out) {
  struct Player {
    int64_t channel = 0;
    uint64_t dataSet = 0;
    uint64_t packet = 0;
    std::vector<uint8_t> bookmark;
    int seen = 0;
  };
  std::vector<Player> players;
  for (int64_t channel : channels) {
    Player player;
    player.channel = channel;
    const std::u16string query = u"select * from Samples with Samples.ChannelID=" +
                                 Zel::Platform::FromUtf8(std::to_string(channel)) +
                                 u" and Samples.Mediaclass=0";
    if (!ZelServer_CreateDataSet(server, &player.dataSet)) return Fail("ZelServer_CreateDataSet");
    if (!ZelServer_CreateDataPacket(server, &player.packet)) {
      return Fail("ZelServer_CreateDataPacket");
    }
    if (!ZelDataSet_OpenSqlW(player.dataSet, query.c_str(), 0)) return Fail("ZelDataSet_OpenSqlW");
    players.push_back(std::move(player));
  }
  const FetchRequest request{32, 16, 0, {0, 0, 0}, 100, 1};
  auto complete = [&] {
    for (const Player& player : players) {
      if (player.seen < count) return false;
    }
    return true;
  };
  while (!complete() && Clock::now() < deadline) {
    for (Player& player : players) {
      if (player.seen >= count) continue;
      HANDLE wait = nullptr;
      ZelAcceptResult result{};
      uint8_t accepted = 0;
      const bool fetched =
          ZelDataPacket_FetchA(player.packet, player.dataSet, &wait, nullptr, 0, &request,
                               static_cast<uint32_t>(player.bookmark.size()),
                               player.bookmark.empty() ? nullptr : player.bookmark.data()) &&
          ZelDataPacket_Accept(player.packet, &result, &accepted, 30000);
      if (!fetched) {
        // The store went away: the same fetch again from the same bookmark, a little later.
        std::fprintf(stderr, "pg_test_client: fetch again after: %s\n",
                     ReadFailure().description.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (uint32_t i = 0; i < result.count; ++i) {
        int64_t id = 0;
        uint64_t time = 0;
        uint8_t present = 0;
        if (!ZelDataPacket_AsInt64(player.packet, i, 0, &id, &present) ||
            !ZelDataPacket_AsDateTime(player.packet, i, 3, &time, &present)) {
          return Fail("reading a record");
        }
        out.Line(std::to_string(player.channel) + " " + std::to_string(id) + " " +
                 std::to_string(time));
        ++player.seen;
      }
      if (result.count > 0 && !ZelDataPacket_Bookmark(player.packet, kZelBatchBookmark,
                                                      KeepBookmark, &player.bookmark)) {
        return Fail("ZelDataPacket_Bookmark");
      }
    }
  }
  for (const Player& player : players) {
    ZelDataPacket_Destroy(player.packet);
    ZelDataSet_Destroy(player.dataSet);
  }
  return complete() ? 0 : 1;
}

int View(const char* store, const std::string& mode, int count, int timeoutMs,
         const std::vector<int64_t>& channels, Output& out) {
  uint64_t server = 0;
  if (!OpenStore(store, true, &server)) return Fail("ZelServer_Open");
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int result = mode == "live" ? ViewLive(server, channels, count, deadline, out)
                                    : ViewPlay(server, channels, count, deadline, out);
  ZelServer_Destroy(server);
  return result;
}

int Usage() {
  std::fprintf(stderr,
               "usage: pg_test_client record STORE CHANNEL COUNT INTERVAL_MS FIRST_TIME OUT\n"
               "       pg_test_client claim STORE CHANNEL OUT\n"
               "       pg_test_client view STORE live|play COUNT TIMEOUT_MS OUT CHANNEL...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  try {
    if (command == "record" && argc == 8) {
      Output out(argv[7]);
      if (!out.ok()) return Usage();
      return Record(argv[2], std::stoll(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]),
                    std::stoull(argv[6]), out);
    }
    if (command == "claim" && argc == 5) {
      Output out(argv[4]);
      if (!out.ok()) return Usage();
      return Claim(argv[2], std::stoll(argv[3]), out);
    }
    if (command == "view" && argc >= 8) {
      const std::string mode = argv[3];
      if (mode != "live" && mode != "play") return Usage();
      Output out(argv[6]);
      if (!out.ok()) return Usage();
      std::vector<int64_t> channels;
      for (int i = 7; i < argc; ++i) channels.push_back(std::stoll(argv[i]));
      return View(argv[2], mode, std::stoi(argv[4]), std::stoi(argv[5]), channels, out);
    }
  } catch (const std::exception&) {
    // A number that does not parse.
  }
  return Usage();
}

// The server against a real store recorded by the zelstream program, through a real HTTP and
// WebSocket client on a loopback port: the API answers against the store, sessions in each
// mode, stepping and showing, static files, and bad input.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "outside/zel_dbi.h"
#include "tools/serve/asio_beast.h"
#include "tools/serve/serve_test_support.h"
#include "tools/serve/store_reader.h"

namespace ZelServe::Testing {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Zelstream::Testing::ProgramResult;
using Zelstream::Testing::RunProgram;
using Zelstream::Testing::TempFolder;
using namespace std::chrono_literals;

// The test store:
//   channel 1: 640x480 H.264, 25 pictures per second, a key frame every 25 pictures, 6 s;
//   channel 2: 320x240 H.264, 3 s;
//   channel 3: 160x120 H.264, 2 s, a pause of 4 s, 2 s more;
//   channels 5 and 6 (made by the live tests): 1 s, then live pictures;
//   channel 7: 160x120 H.264, 16 s (more pictures than a session's payload pool holds).
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder();
    const Args recordings[] = {
        {"--channel", "1", "--pattern", "640x480@25", "--duration", "6s", "--gop", "25", "--start",
         kStart},
        {"--channel", "2", "--pattern", "320x240@25", "--duration", "3s", "--start", kStart},
        {"--channel", "3", "--pattern", "160x120@25", "--duration", "2s", "--start", kStart},
        {"--channel", "3", "--pattern", "160x120@25", "--duration", "2s", "--start",
         "2024-05-01T12:00:06Z"},
        {"--channel", "7", "--pattern", "160x120@25", "--duration", "16s", "--start", kStart},
    };
    for (const Args& recording : recordings) {
      Args args = {"record", "--store", Store(), "--threads", "1"};
      args.insert(args.end(), recording.begin(), recording.end());
      const ProgramResult result = RunProgram(args, folder_->path());
      ASSERT_EQ(result.exitCode, 0) << result.err;
    }
    fs::create_directories(folder_->path() / "web" / "js");
    std::ofstream(folder_->path() / "web" / "index.html") << "<!doctype html><title>viewer</title>";
    std::ofstream(folder_->path() / "web" / "js" / "app.js") << "export const x = 1;";
    std::ofstream(folder_->path() / "secret.txt") << "not to be served";
    ServeSettings settings;
    settings.store = Store();
    settings.port = 0;
    settings.webDir = (folder_->path() / "web").string();
    settings.maxSessionsPerClient = 8;
    server_ = new Server(settings);
    server_->Start();
    ASSERT_TRUE(ZelServer_Open(("sqlite:" + Store()).c_str(), &store_));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    ZelServer_Destroy(store_);
    store_ = 0;
    delete folder_;
    folder_ = nullptr;
  }

  static std::string Store() { return (folder_->path() / "store.db").string(); }
  static uint16_t port() { return server_->port(); }
  static StoreReader reader() { return StoreReader(store_); }
  static std::vector<SampleRow> Pictures(int64_t channel) {
    std::vector<SampleRow> rows;
    reader().Scan(channel, 0, Zelstream::kLatestStoreTime, false, [&](const SampleRow& row) {
      rows.push_back(row);
      return true;
    });
    return rows;
  }
  static Json GetJson(const std::string& target, unsigned status = 200) {
    const Client::HttpAnswer answer = Client::Get(port(), target);
    EXPECT_EQ(answer.status, status) << target << ": " << answer.body;
    EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "",
              "application/json");
    return Json::parse(answer.body, nullptr, false);
  }
  static std::string Iso(StoreTime time) { return Zelstream::FormatIsoTime(time); }

  static TempFolder* folder_;
  static Server* server_;
  static uint64_t store_;
};

TempFolder* ServeTest::folder_ = nullptr;
Server* ServeTest::server_ = nullptr;
uint64_t ServeTest::store_ = 0;

bool Picture(const SessionLog& log, size_t count) { return log.pictures.size() >= count; }

// What ffprobe reads of a file's video: pictures, duration, start.
struct Probe {
  bool read = false;
  std::string codec;
  int frames = 0;
  double duration = 0;
  double start = -1;
};

Probe ProbeFile(const fs::path& file) {
  const ProgramResult result = Zelstream::Testing::RunShell(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,nb_read_frames:format=duration,start_time -of json " +
          Zelstream::Testing::ShellQuote(file.string()),
      file.parent_path());
  Probe probe;
  const Json json = Json::parse(result.out, nullptr, false);
  if (result.exitCode != 0 || !json.is_object() || !json.contains("streams") ||
      json["streams"].empty()) {
    return probe;
  }
  probe.read = true;
  probe.codec = json["streams"][0].value("codec_name", "");
  probe.frames = std::stoi(json["streams"][0].value("nb_read_frames", "0"));
  probe.duration = std::stod(json["format"].value("duration", "0"));
  probe.start = std::stod(json["format"].value("start_time", "-1"));
  return probe;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(ServeTest, ChannelsAnswerAsTheStoreSays) {
  const Json answer = GetJson("/api/channels");
  const std::vector<ZelChannelSummary> channels = reader().Channels();
  ASSERT_EQ(answer["channels"].size(), channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& channel = answer["channels"][i];
    EXPECT_EQ(channel["channel"], channels[i].channelId);
    EXPECT_EQ(channel["first"], Iso(channels[i].firstTime));
    EXPECT_EQ(channel["last"], Iso(channels[i].lastTime));
    EXPECT_EQ(channel["pictures"], channels[i].samples);
    EXPECT_EQ(channel["keyFrames"], channels[i].keyFrames);
    EXPECT_EQ(channel["bytes"], channels[i].bytes);
    EXPECT_EQ(channel["codec"], "H.264");
    EXPECT_EQ(channel["runs"].size(), channels[i].gaps + 1);
  }
  EXPECT_EQ(answer["channels"][0]["width"], 640);
  EXPECT_EQ(answer["channels"][0]["height"], 480);
  // Channel 3's pause splits it into two runs, each as recorded.
  const Json& runs = answer["channels"][2]["runs"];
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<SampleRow> three = Pictures(3);
  EXPECT_EQ(runs[0]["first"], Iso(three.front().time));
  EXPECT_EQ(runs[1]["last"], Iso(three.back().time));
  EXPECT_EQ(runs[1]["first"], "2024-05-01T12:00:06.000Z");
}

TEST_F(ServeTest, RunsAndKeyFramesOfARange) {
  const Json runs = GetJson("/api/channels/3/runs?from=2024-05-01T12:00:05Z&to=" +
                            std::to_string(EpochOf("2024-05-01T12:00:09Z")));
  ASSERT_EQ(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"][0]["first"], "2024-05-01T12:00:06.000Z");

  std::vector<SampleRow> keys;
  for (const SampleRow& row : Pictures(1)) {
    if (row.keyFrame) keys.push_back(row);
  }
  ASSERT_EQ(keys.size(), 6u);
  const Json all = GetJson("/api/channels/1/keyframes");
  ASSERT_EQ(all["keyFrames"].size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(all["keyFrames"][i]["sampleId"], keys[i].sampleId);
    EXPECT_EQ(all["keyFrames"][i]["time"], Iso(keys[i].time));
  }
  // Thinned evenly, the first and the last kept.
  const Json thinned = GetJson("/api/channels/1/keyframes?max=2");
  EXPECT_EQ(thinned["total"], 6);
  ASSERT_EQ(thinned["keyFrames"].size(), 2u);
  EXPECT_EQ(thinned["keyFrames"][0]["sampleId"], keys.front().sampleId);
  EXPECT_EQ(thinned["keyFrames"][1]["sampleId"], keys.back().sampleId);
}

TEST_F(ServeTest, PicturesOfATime) {
  const std::vector<SampleRow> one = Pictures(1);
  const SampleRow& target = one[37];  // inside the second GOP, which starts at 25
  const std::string at = std::to_string(EpochMs(target.time) + 10);
  struct Case {
    std::string query;
    int64_t sampleId;
    std::pair<uint32_t, uint32_t> size;
  };
  const Case cases[] = {
      {"at=" + at, one[25].sampleId, {640, 480}},
      {"at=" + at + "&width=320", one[25].sampleId, {320, 240}},
      {"at=" + at + "&exact=1", target.sampleId, {640, 480}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Client::HttpAnswer answer = Client::Get(port(), "/api/channels/1/picture.jpg?" + c.query);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.headers.at("content-type"), "image/jpeg");
    EXPECT_EQ(answer.headers.at("x-zel-sample-id"), std::to_string(c.sampleId));
    EXPECT_EQ(DecodedJpegSize(answer.body), c.size);
  }
}

TEST_F(ServeTest, ForwardJpegSessionPlaysInOrderAtTheAskedSize) {
  Client::Session session(port(), "/api/channels/1/session");
  session.Send(R"({"type":"play","mode":"forward","from":"2024-05-01T12:00:00Z",)"
               R"("output":{"format":"jpeg","width":320,"height":240,"quality":70}})");
  const std::vector<SampleRow> one = Pictures(1);
  const SessionLog log =
      ReadUntil(session, [&](const SessionLog& l) { return Picture(l, one.size()); });
  ASSERT_EQ(log.pictures.size(), one.size());
  ASSERT_FALSE(log.texts.empty());
  EXPECT_EQ(log.texts[0]["status"], "playing");
  for (size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(i);
    const Received& picture = log.pictures[i];
    EXPECT_EQ(picture.header.kind, MessageKind::kJpeg);
    EXPECT_EQ(picture.header.sampleId, one[i].sampleId);
    EXPECT_EQ(picture.header.timeMs, EpochMs(one[i].time));
    EXPECT_EQ((picture.header.flags & kFlagKeyFrame) != 0, one[i].keyFrame);
    EXPECT_EQ(picture.header.width, 320);
    EXPECT_EQ(DecodedJpegSize(picture.payload), std::make_pair(320u, 240u));
  }
}

TEST_F(ServeTest, JpegAtTheRecordedSizeAndAtASmallerOneMissNoPicture) {
  const std::vector<SampleRow> two = Pictures(2);
  for (const char* output :
       {R"({"format":"jpeg"})", R"({"format":"jpeg","width":160,"height":120,"quality":50})"}) {
    SCOPED_TRACE(output);
    Client::Session viewer(port(), "/api/channels/2/session");
    viewer.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
                R"(","output":)" + output + "}");
    const SessionLog seen =
        ReadUntil(viewer, [&](const SessionLog& l) { return Picture(l, two.size()); });
    ASSERT_EQ(seen.pictures.size(), two.size());
    for (size_t i = 0; i < two.size(); ++i) {
      EXPECT_EQ(seen.pictures[i].header.sampleId, two[i].sampleId);
    }
  }
}

TEST_F(ServeTest, TheViewersBufferHoldsTheStreamer) {
  const std::vector<SampleRow> one = Pictures(1);
  Client::Session session(port(), "/api/channels/1/session");
  // A viewer that holds more than it can show: the streamer is held, not its pictures queued.
  session.Send(R"({"type":"buffer","pictures":1000})");
  session.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
               R"(","output":{"format":"jpeg","width":160,"height":120}})");
  const SessionLog held = ReadUntil(
      session, [](const SessionLog&) { return false; }, 1500ms);
  EXPECT_GT(held.pictures.size(), 0u);
  EXPECT_LT(held.pictures.size(), one.size());
  // It shows them: the rest comes.
  session.Send(R"({"type":"buffer","pictures":0})");
  const size_t rest = one.size() - held.pictures.size();
  const SessionLog resumed =
      ReadUntil(session, [&](const SessionLog& l) { return Picture(l, rest); });
  ASSERT_EQ(resumed.pictures.size(), rest);
  EXPECT_EQ(resumed.pictures.back().header.sampleId, one.back().sampleId);
}

TEST_F(ServeTest, BackwardSessionsSendNewestFirst) {
  const std::vector<SampleRow> one = Pictures(1);
  struct Case {
    const char* mode;
    std::string from;     // empty: a new session starts at the end
    size_t expected;      // pictures down to the first
    int64_t firstSample;  // the first picture sent
    size_t secondGroup;   // backward: where the second group of 25 starts in what was sent
  };
  // Backward from a key frame: every picture before it, each GOP newest first; from the end
  // of the recording (the last GOP holds 25 pictures) the same.
  const Case cases[] = {
      {"backward", "\"from\":\"" + Iso(one[125].time) + "\",", 126, one[125].sampleId, 1},
      {"fast-backward", "\"from\":\"" + Iso(one[125].time) + "\",", 6, one[125].sampleId, 0},
      {"backward", "", one.size(), one.back().sampleId, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Client::Session session(port(), "/api/channels/1/session");
    session.Send(std::string(R"({"type":"play","mode":")") + c.mode + R"(","speed":1,)" + c.from +
                 R"("output":{"format":"jpeg","width":320,"height":240}})");
    SessionLog log = ReadUntil(session, [&](const SessionLog& l) {
      return Picture(l, c.expected) && l.HasStatus("begin-of-data");
    });
    // Nothing comes after the first picture.
    const SessionLog after = ReadUntil(
        session, [](const SessionLog& l) { return Picture(l, 1); }, 300ms);
    EXPECT_TRUE(after.pictures.empty());
    ASSERT_EQ(log.pictures.size(), c.expected);
    EXPECT_EQ(log.pictures.front().header.sampleId, c.firstSample);
    for (size_t i = 1; i < log.pictures.size(); ++i) {
      EXPECT_LT(log.pictures[i].header.timeMs, log.pictures[i - 1].header.timeMs) << i;
    }
    EXPECT_EQ(log.pictures.back().header.sampleId, one.front().sampleId);
    // Each reverse group goes out as one run, newest first, flagged at both ends.
    if (std::string(c.mode) == "backward") {
      EXPECT_NE(log.pictures[c.secondGroup].header.flags & kFlagGroupStart, 0u);
      EXPECT_NE(log.pictures[c.secondGroup + 24].header.flags & kFlagGroupEnd, 0u);
      EXPECT_NE(log.pictures[c.secondGroup + 24].header.flags & kFlagKeyFrame, 0u);
    }
    for (const Received& picture : log.pictures) {
      ASSERT_EQ(DecodedJpegSize(picture.payload), std::make_pair(320u, 240u));
    }
  }
}

TEST_F(ServeTest, ShowAndStepLandOnRecordedNeighbours) {
  const std::vector<SampleRow> one = Pictures(1);
  Client::Session session(port(), "/api/channels/1/session");
  // The key frame that starts the third GOP, then one back across the GOP boundary and on.
  session.Send(R"({"type":"show","at":")" + Iso(one[50].time) + R"("})");
  SessionLog log = ReadUntil(session, [](const SessionLog& l) { return Picture(l, 1); });
  ASSERT_EQ(log.pictures.size(), 1u);
  EXPECT_EQ(log.pictures[0].header.sampleId, one[50].sampleId);
  // A session that never played has no output size given: the first picture is a JPEG at the
  // recorded size all the same.
  EXPECT_EQ(log.pictures[0].header.kind, MessageKind::kJpeg);
  EXPECT_EQ(DecodedJpegSize(log.pictures[0].payload), std::make_pair(640u, 480u));
  const std::pair<int, size_t> steps[] = {{-1, 49}, {-1, 48}, {1, 49}, {1, 50}, {1, 51}};
  for (const auto& [by, index] : steps) {
    SCOPED_TRACE(index);
    session.Send(R"({"type":"step","by":)" + std::to_string(by) + "}");
    log = ReadUntil(session, [](const SessionLog& l) { return Picture(l, 1); });
    ASSERT_EQ(log.pictures.size(), 1u);
    EXPECT_EQ(log.pictures[0].header.sampleId, one[index].sampleId);
    EXPECT_EQ(log.pictures[0].header.timeMs, EpochMs(one[index].time));
    EXPECT_TRUE(DecodedJpegSize(log.pictures[0].payload).has_value());
  }
  // Two steps sent at once add up, whether or not the first one's picture goes out.
  session.Send(R"({"type":"step","by":-1})");
  session.Send(R"({"type":"step","by":-1})");
  log = ReadUntil(session, [&](const SessionLog& l) {
    return !l.pictures.empty() && l.pictures.back().header.sampleId == one[49].sampleId;
  });
  ASSERT_FALSE(log.pictures.empty());
  EXPECT_EQ(log.pictures.back().header.sampleId, one[49].sampleId);
  EXPECT_LE(log.pictures.size(), 2u);
  // Show at a time between two pictures: the one recorded at or before it.
  session.Send(R"({"type":"show","at":)" + std::to_string(EpochMs(one[77].time) + 20) + "}");
  log = ReadUntil(session, [](const SessionLog& l) { return Picture(l, 1); });
  ASSERT_EQ(log.pictures.size(), 1u);
  EXPECT_EQ(log.pictures[0].header.sampleId, one[77].sampleId);
}

TEST_F(ServeTest, StepsSentAsEachIsAnsweredEachGetTheirPictureAndNoEndStatus) {
  const std::vector<SampleRow> one = Pictures(1);
  ASSERT_GT(one.size(), 110u);
  Client::Session session(port(), "/api/channels/1/session");
  session.Send(R"({"type":"show","at":")" + Iso(one[70].time) + R"("})");
  ASSERT_EQ(ReadUntil(session, [](const SessionLog& l) { return Picture(l, 1); }).pictures.size(),
            1u);
  // Across two GOP ends and back, each step sent the moment the one before it is answered, as
  // a viewer holding an arrow key does: the component's end code for the step before may come
  // after the next step began, and must not be taken as that one's "nothing there".
  size_t at = 70;
  for (const int by : {1, -1}) {
    for (int i = 0; i < 36; ++i) {
      at = by > 0 ? at + 1 : at - 1;
      SCOPED_TRACE(at);
      session.Send(R"({"type":"step","by":)" + std::to_string(by) + "}");
      const SessionLog log = ReadUntil(session, [](const SessionLog& l) { return Picture(l, 1); });
      ASSERT_EQ(log.pictures.size(), 1u);
      EXPECT_EQ(log.pictures[0].header.sampleId, one[at].sampleId);
      EXPECT_FALSE(log.HasStatus("end-of-data"));
      EXPECT_FALSE(log.HasStatus("begin-of-data"));
    }
  }
  // A time before the first picture, asked while playing: nothing there, said at once, and
  // the play stops as for any show.
  session.Send(R"({"type":"play","mode":"forward","speed":1,"from":")" + Iso(one[0].time) +
               R"("})");
  ASSERT_FALSE(
      ReadUntil(session, [](const SessionLog& l) { return Picture(l, 1); }).pictures.empty());
  session.Send(R"({"type":"show","at":)" + std::to_string(EpochMs(one[0].time) - 1000) + "}");
  const SessionLog none =
      ReadUntil(session, [](const SessionLog& l) { return l.HasStatus("end-of-data"); });
  EXPECT_TRUE(none.HasStatus("end-of-data"));
  const SessionLog after = ReadUntil(
      session, [](const SessionLog& l) { return Picture(l, 1); }, 500ms);
  EXPECT_TRUE(after.pictures.empty());
}

TEST_F(ServeTest, StaticFilesOnlyFromTheWebFolder) {
  Client::HttpAnswer answer = Client::Get(port(), "/");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["content-type"], "text/html; charset=utf-8");
  answer = Client::Get(port(), "/js/app.js");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.headers["content-type"], "text/javascript; charset=utf-8");
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/js/../../secret.txt",
                             "/js/%2E%2E%2F..%2Fsecret.txt", "/.hidden", "/nothing.html"}) {
    SCOPED_TRACE(target);
    answer = Client::Get(port(), target);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body.find("not to be served"), std::string::npos);
  }
}

TEST_F(ServeTest, BadRequestsGetClearErrors) {
  struct Case {
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"/api/channels/99/runs", 404},
      {"/api/channels/abc/runs", 404},
      {"/api/channels/1/runs?from=yesterday", 400},
      {"/api/channels/1/runs?from=2024-05-01T12:00:05Z&to=2024-05-01T12:00:01Z", 400},
      {"/api/channels/1/keyframes?max=100000000", 400},
      {"/api/channels/1/keyframes?max=-1", 400},
      {"/api/channels/1/picture.jpg", 400},
      {"/api/channels/1/picture.jpg?at=2020-01-01T00:00:00Z", 416},
      {"/api/channels/1/picture.jpg?at=2024-05-01T12:00:01Z&width=100000", 400},
      {"/api/channels/1/nothing", 404},
      {"/api/nothing", 404},
      {"/api/channels/1/runs?from=%zz", 400},
      {"/api/channels/1/runs?from=253402300800000", 400},  // after 9999
      {"/api/channels/1/runs?from=99999999999999999999", 400},
      {"/api/channels/1/runs?from=1500-01-01T00:00:00Z", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Json answer = GetJson(c.target, c.status);
    EXPECT_TRUE(answer.contains("error"));
  }
  // The server goes on serving.
  EXPECT_GE(GetJson("/api/channels")["channels"].size(), 3u);
}

TEST_F(ServeTest, BadCommandsAreAnsweredAndTheSessionGoesOn) {
  Client::Session session(port(), "/api/channels/2/session");
  const char* commands[] = {
      "not json",
      "[1,2]",
      R"({"type":"jump"})",
      R"({"type":"play","mode":"sideways"})",
      R"({"type":"play","mode":"forward","speed":"fast"})",
      R"({"type":"play","mode":"forward","from":"last tuesday"})",
      R"({"type":"play","mode":"forward","output":{"format":"gif"}})",
      R"({"type":"play","mode":"forward","output":{"format":"jpeg","width":10,"height":10}})",
      R"({"type":"play","mode":"forward","output":{"format":"jpeg","zoom":[5,5,1,1]}})",
      R"({"type":"step","by":2})",
      R"({"type":"step"})",
      R"({"type":"show"})",
      R"({"type":"show","at":253402300800000})",
      R"({"type":"play","mode":"forward","from":"10000-01-01T00:00:00Z"})",
      R"({"type":"buffer","pictures":-4})",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    session.Send(command);
    const SessionLog log = ReadUntil(session, [](const SessionLog& l) { return !l.texts.empty(); });
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0]["type"], "error");
    EXPECT_FALSE(log.texts[0]["error"].get<std::string>().empty());
  }
  session.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
               R"(","output":{"format":"jpeg"}})");
  const SessionLog log = ReadUntil(session, [](const SessionLog& l) { return Picture(l, 10); });
  EXPECT_EQ(log.pictures.size(), 10u);
}

TEST_F(ServeTest, UpgradesThatAreRefused) {
  struct Case {
    std::string target;
    Client::Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"/api/channels/99/session", {}, 404},
      {"/api/channels/x/session", {}, 404},
      {"/api/session", {}, 404},
      {"/api/channels/1/session", {{"Origin", "http://evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      Client::Session session(port(), c.target, c.headers);
      ADD_FAILURE() << "the upgrade was accepted";
    } catch (const Client::UpgradeRefused& refused) {
      EXPECT_EQ(refused.status(), c.status);
    }
  }
  // The page's own origin is let in.
  Client::Session session(port(), "/api/channels/1/session",
                          {{"Origin", "http://127.0.0.1:" + std::to_string(port())}});
  EXPECT_FALSE(session.closed());
}

TEST_F(ServeTest, SessionsBeyondTheCapAreRefused) {
  std::vector<std::unique_ptr<Client::Session>> sessions;
  sessions.reserve(8);
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(std::make_unique<Client::Session>(port(), "/api/channels/2/session"));
  }
  try {
    Client::Session one(port(), "/api/channels/2/session");
    ADD_FAILURE() << "a ninth session of one client was accepted";
  } catch (const Client::UpgradeRefused& refused) {
    EXPECT_EQ(refused.status(), 503u);
  }
  sessions.clear();
  // Closed sessions give their places back.
  for (int i = 0; i < 100 && server_->sessions() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NO_THROW(Client::Session(port(), "/api/channels/2/session"));
}

TEST_F(ServeTest, ExportsAndTimeLapsesStreamAsMp4) {
  const std::vector<SampleRow> one = Pictures(1);
  struct Case {
    std::string target;
    int frames;
    double duration;
    std::string fileName;
  };
  const Case cases[] = {
      {"/api/channels/1/export.mp4", 150, 6.0, "channel-1-20240501T120000Z-20240501T120005Z.mp4"},
      // From a time inside a GOP: from the key frame that picture decodes from, to the one
      // recorded at the end (the range's end is taken in).
      {"/api/channels/1/export.mp4?from=2024-05-01T12:00:01.500Z&to=" + Iso(one[99].time), 75, 3.0,
       "channel-1-20240501T120001Z-20240501T120003Z.mp4"},
      {"/api/channels/1/timelapse.mp4?every=2", 3, 0.12,
       "channel-1-20240501T120000Z-20240501T120005Z-timelapse.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Client::HttpAnswer answer = Client::Get(port(), c.target);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.headers.at("content-type"), "video/mp4");
    EXPECT_EQ(answer.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(answer.headers.at("content-disposition"),
              "attachment; filename=\"" + c.fileName + "\"");
    const fs::path file = folder_->path() / "export.mp4";
    WriteFile(file, answer.body);
    const Probe probe = ProbeFile(file);
    ASSERT_TRUE(probe.read);
    EXPECT_EQ(probe.codec, "h264");
    EXPECT_EQ(probe.frames, c.frames);
    EXPECT_NEAR(probe.duration, c.duration, 0.05);
    EXPECT_EQ(probe.start, 0.0);
  }
  for (const auto& [target, status] : std::vector<std::pair<std::string, unsigned>>{
           {"/api/channels/1/export.mp4?from=2030-01-01T00:00:00Z&to=2030-01-02T00:00:00Z", 416},
           {"/api/channels/1/timelapse.mp4", 400},
           {"/api/channels/1/timelapse.mp4?every=0", 400},
           {"/api/channels/42/export.mp4", 404}}) {
    SCOPED_TRACE(target);
    const Client::HttpAnswer answer = Client::Get(port(), target);
    EXPECT_EQ(answer.status, status);
    EXPECT_TRUE(Json::parse(answer.body, nullptr, false).contains("error"));
  }
}

TEST_F(ServeTest, PassThroughIsOnePlayableFragmentedMp4) {
  const std::vector<SampleRow> two = Pictures(2);
  Client::Session session(port(), "/api/channels/2/session");
  session.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
               R"(","output":{"format":"h264"}})");
  const SessionLog log =
      ReadUntil(session, [&](const SessionLog& l) { return Picture(l, two.size() + 1); });
  ASSERT_EQ(log.pictures.size(), two.size() + 1);
  EXPECT_EQ(log.pictures[0].header.kind, MessageKind::kMp4Init);
  std::string file;
  for (size_t i = 0; i < log.pictures.size(); ++i) {
    const Received& piece = log.pictures[i];
    if (i > 0) {
      EXPECT_EQ(piece.header.kind, MessageKind::kMp4Fragment);
      EXPECT_EQ(piece.header.sampleId, two[i - 1].sampleId);
      EXPECT_EQ((piece.header.flags & kFlagKeyFrame) != 0, two[i - 1].keyFrame);
    }
    file += piece.payload;
  }
  const fs::path path = folder_->path() / "passthrough.mp4";
  WriteFile(path, file);
  const Probe probe = ProbeFile(path);
  ASSERT_TRUE(probe.read);
  EXPECT_EQ(probe.codec, "h264");
  EXPECT_EQ(probe.frames, static_cast<int>(two.size()));
  EXPECT_EQ(probe.start, 0.0);
}

TEST_F(ServeTest, LiveSessionFollowsTheRecorder) {
  const Args first = {"record",    "--store", Store(),     "--threads",  "1",
                      "--channel", "5",       "--pattern", "160x120@25", "--duration",
                      "1s",        "--start", kStart};
  ASSERT_EQ(RunProgram(first, folder_->path()).exitCode, 0);
  Client::Session session(port(), "/api/channels/5/session");
  session.Send(R"({"type":"play","mode":"live","output":{"format":"jpeg"}})");
  std::thread recorder([] {
    RunProgram({"record", "--store", Store(), "--threads", "1", "--channel", "5", "--pattern",
                "160x120@25", "--duration", "3s", "--live"},
               folder_->path());
  });
  const SessionLog log = ReadUntil(session, [](const SessionLog& l) { return Picture(l, 40); });
  recorder.join();
  ASSERT_GE(log.pictures.size(), 40u);
  EXPECT_TRUE(log.HasStatus("playing"));
  for (size_t i = 1; i < log.pictures.size(); ++i) {
    EXPECT_GT(log.pictures[i].header.timeMs, log.pictures[i - 1].header.timeMs);
  }
  // Live pictures are of now, not of the recording before.
  EXPECT_GT(log.pictures.back().header.timeMs, EpochOf(kStart) + 60000);
  EXPECT_TRUE(DecodedJpegSize(log.pictures.back().payload).has_value());
}

// A live viewer that stops reading: the server drops what it cannot send once it is more than
// 2 s behind, says how many, and goes on from a newer picture.
TEST_F(ServeTest, ALiveViewerThatFallsBehindIsToldWhatWasDropped) {
  const Args first = {"record",    "--store", Store(),     "--threads",  "1",
                      "--channel", "6",       "--pattern", "320x240@25", "--duration",
                      "1s",        "--start", kStart};
  ASSERT_EQ(RunProgram(first, folder_->path()).exitCode, 0);
  Client::Session session(port(), "/api/channels/6/session", {}, 4096);
  session.Send(R"({"type":"play","mode":"live","output":{"format":"jpeg","quality":95}})");
  std::thread recorder([] {
    RunProgram({"record", "--store", Store(), "--threads", "1", "--channel", "6", "--pattern",
                "320x240@25", "--duration", "7s", "--live", "--texture"},
               folder_->path());
  });
  std::this_thread::sleep_for(500ms);
  session.SetReading(false);
  std::this_thread::sleep_for(4500ms);
  session.SetReading(true);
  const SessionLog log = ReadUntil(
      session, [](const SessionLog&) { return false; }, 1500ms);
  recorder.join();
  uint64_t dropped = 0;
  for (const Json& text : log.texts) {
    if (text.value("type", "") == "dropped") dropped += text.value("pictures", 0u);
  }
  EXPECT_GT(dropped, 25u);
  ASSERT_FALSE(log.pictures.empty());
  for (size_t i = 1; i < log.pictures.size(); ++i) {
    EXPECT_GT(log.pictures[i].header.timeMs, log.pictures[i - 1].header.timeMs);
  }
}

// A viewer's pictures go out in its session's reused payload buffers. A viewer that reads
// nothing holds no more of them than the flow control lets wait (far fewer than the recording's
// pictures); once it reads again, the rest goes out in buffers made before; every buffer comes
// back when the session ends.
TEST_F(ServeTest, AViewersPicturesReuseABoundedSetOfBuffers) {
  const std::vector<SampleRow> seven = Pictures(7);
  ASSERT_EQ(seven.size(), 400u);
  for (int i = 0; i < 200 && server_->sessions() > 0; ++i) std::this_thread::sleep_for(20ms);
  const Zelstream::PayloadCounts before = server_->payloadCounts();
  {
    Client::Session session(port(), "/api/channels/7/session", {}, 4096);
    session.SetReading(false);
    session.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
                 R"(","output":{"format":"jpeg","width":160,"height":120}})");
    std::this_thread::sleep_for(1500ms);
    const Zelstream::PayloadCounts held = server_->payloadCounts();
    EXPECT_LE(held.peakHeld, Zelstream::PayloadPool::kDefaultMostHeld);
    EXPECT_GT(held.made, before.made);
    EXPECT_LT(held.made - before.made, seven.size() / 2);
    session.SetReading(true);
    const SessionLog log =
        ReadUntil(session, [&](const SessionLog& l) { return Picture(l, seven.size()); });
    ASSERT_EQ(log.pictures.size(), seven.size());
    EXPECT_EQ(log.pictures.back().header.sampleId, seven.back().sampleId);
    const Zelstream::PayloadCounts after = server_->payloadCounts();
    EXPECT_LE(after.made - held.made, 8u);
    EXPECT_LE(after.peakHeld, Zelstream::PayloadPool::kDefaultMostHeld);
  }
  for (int i = 0; i < 200 && server_->sessions() > 0; ++i) std::this_thread::sleep_for(20ms);
  const Zelstream::PayloadCounts end = server_->payloadCounts();
  EXPECT_EQ(end.out, 0u);
  EXPECT_EQ(end.spares, 0u);
}

// Both ways a picture goes out (its bytes as delivered, a fragment of MP4) reuse the session's
// buffers: a play of more pictures than its pool may hold makes no more buffers than the pool
// holds (as many as the flow control lets wait at once), and every one is back afterwards.
TEST_F(ServeTest, APlaysPicturesGoOutInReusedBuffers) {
  struct Case {
    const char* name;
    const char* output;
    size_t perPicture;  // payloads: the picture's bytes, and its fragment
  };
  const Case cases[] = {
      {"jpeg", R"({"format":"jpeg","width":160,"height":120})", 1},
      {"mp4 fragments", R"({"format":"h264"})", 2},
  };
  const size_t pictures = Pictures(7).size();
  ASSERT_GT(pictures, Zelstream::PayloadPool::kDefaultMostHeld);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 200 && server_->sessions() > 0; ++i) std::this_thread::sleep_for(20ms);
    const Zelstream::PayloadCounts before = server_->payloadCounts();
    {
      Client::Session session(port(), "/api/channels/7/session");
      session.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
                   R"(","output":)" + c.output + "}");
      const size_t expected = pictures + (c.perPicture == 2 ? 1 : 0);  // and the init segment
      const SessionLog log =
          ReadUntil(session, [&](const SessionLog& l) { return l.pictures.size() >= expected; });
      ASSERT_EQ(log.pictures.size(), expected);
    }
    for (int i = 0; i < 200 && server_->sessions() > 0; ++i) std::this_thread::sleep_for(20ms);
    const Zelstream::PayloadCounts after = server_->payloadCounts();
    const uint64_t made = after.made - before.made;
    EXPECT_GT(made, 0u);
    EXPECT_LE(made, Zelstream::PayloadPool::kDefaultMostHeld);
    EXPECT_GE(after.reused - before.reused, pictures * c.perPicture - made);
    EXPECT_EQ(after.out, 0u);
    EXPECT_EQ(after.spares, 0u);
  }
}

// Clients that misbehave cost the server their own sessions only, and a server that stops
// gives every handle and block of the store library back.
TEST_F(ServeTest, SlowAndVanishingClientsCostNothingAfterShutdown) {
  for (int i = 0; i < 200 && server_->sessions() > 0; ++i) std::this_thread::sleep_for(20ms);
  uint64_t handlesBefore = 0, blocksBefore = 0;
  ZelDBITest_Counts(&handlesBefore, &blocksBefore);
  {
    ServeSettings settings;
    settings.store = Store();
    settings.port = 0;
    Server server(settings);
    server.Start();
    // One that never reads what it asked for.
    Client::Session idle(server.port(), "/api/channels/1/session");
    idle.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) + R"("})");
    // One that goes away in the middle of an export.
    {
      net::io_context io;
      beast::tcp_stream stream(io);
      stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
      http::request<http::empty_body> request{http::verb::get, "/api/channels/1/export.mp4", 11};
      request.set(http::field::host, "127.0.0.1");
      http::write(stream, request);
      char some[1024];
      stream.socket().read_some(net::buffer(some));
    }
    // The others are served meanwhile.
    Client::Session viewer(server.port(), "/api/channels/2/session");
    viewer.Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
                R"(","output":{"format":"jpeg"}})");
    const SessionLog seen = ReadUntil(viewer, [](const SessionLog& l) { return Picture(l, 50); });
    EXPECT_EQ(seen.pictures.size(), 50u);
    EXPECT_EQ(Client::Get(server.port(), "/api/channels").status, 200u);
  }
  uint64_t handles = 0, blocks = 0;
  ZelDBITest_Counts(&handles, &blocks);
  EXPECT_EQ(handles, handlesBefore);
  EXPECT_EQ(blocks, blocksBefore);
}

// A server of its own with a token, and its shutdown with sessions open.
TEST_F(ServeTest, TokenAndLoginCookieAndCleanShutdown) {
  TempFolder web;
  ServeSettings settings;
  settings.store = Store();
  settings.port = 0;
  settings.token = "a-token-of-some-length";
  auto server = std::make_unique<Server>(settings);
  server->Start();
  const uint16_t guarded = server->port();

  EXPECT_EQ(Client::Get(guarded, "/api/channels").status, 401u);
  EXPECT_EQ(Client::Get(guarded, "/api/channels", {{"Authorization", "Bearer wrong"}}).status,
            401u);
  EXPECT_EQ(
      Client::Get(guarded, "/api/channels", {{"Authorization", "Bearer a-token-of-some-length"}})
          .status,
      200u);
  EXPECT_EQ(Client::Request(guarded, "POST", "/login", {}, "token=wrong").status, 401u);
  const Client::HttpAnswer login =
      Client::Request(guarded, "POST", "/login", {}, "token=a-token-of-some-length");
  ASSERT_EQ(login.status, 200u);
  const std::string cookie = login.headers.at("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(Client::Get(guarded, "/api/channels", {{"Cookie", pair}}).status, 200u);
  EXPECT_EQ(Client::Get(guarded, "/api/channels", {{"Cookie", "zelstream_session=forged"}}).status,
            401u);
  try {
    Client::Session refused(guarded, "/api/channels/1/session");
    ADD_FAILURE() << "a session without the token";
  } catch (const Client::UpgradeRefused& error) {
    EXPECT_EQ(error.status(), 401u);
  }

  // Sessions playing, one that never reads, and the server stops under them.
  std::vector<std::unique_ptr<Client::Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(std::make_unique<Client::Session>(guarded, "/api/channels/1/session",
                                                         Client::Headers{{"Cookie", pair}}));
    sessions.back()->Send(R"({"type":"play","mode":"forward","from":")" + std::string(kStart) +
                          R"(","output":{"format":"jpeg"}})");
  }
  ASSERT_TRUE(sessions[0]->Receive(10s).has_value());
  server.reset();
  for (auto& session : sessions) {
    ReadUntil(
        session.get()[0], [](const SessionLog&) { return false; }, 2s);
    EXPECT_TRUE(session->closed());
  }
}

}  // namespace
}  // namespace ZelServe::Testing

// Ingest from the loopback test camera: RTSP over TCP and UDP with digest authentication, MJPEG
// over HTTP, B-frames re-encoded or refused, stamps from the arrival clock, the failures.
#include "media/tools/stream_ingest.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "media/tools/annexb.h"
#include "media/tools/test_camera.h"

namespace Zel::Media {
namespace {

using Testing::TestCamera;

// The camera's address with user and password, as the recorder hands it to libavformat.
std::string WithLogin(const TestCamera& camera, const std::string& login) {
  const std::string url = camera.url();
  const size_t scheme = url.find("://") + 3;
  return url.substr(0, scheme) + login + "@" + url.substr(scheme);
}

// `shown` gets the address without the login, since url() carries no credentials. Both limits are
// shorter than the defaults, so a camera that hangs fails its test within seconds.
IngestOptions OptionsFor(const TestCamera& camera, const std::string& login = "") {
  IngestOptions options;
  options.location = login.empty() ? camera.url() : WithLogin(camera, login);
  options.shown = camera.url();
  options.openLimit = std::chrono::milliseconds(5000);
  options.stallLimit = std::chrono::milliseconds(3000);
  return options;
}

// Reads `count` pictures and checks what every recording must be: a key frame first, stamps
// strictly rising, the codec and size of the stream, no B picture.
void ExpectPictures(StreamIngest& ingest, int count, uint8_t codecType, bool parameterSets) {
  // Zero as the starting value means the first stamp only has to be above zero; each later one
  // must exceed its predecessor, equality not being enough.
  uint64_t last = 0;
  for (int i = 0; i < count; ++i) {
    Sample sample;
    const Status status = ingest.Next(&sample, nullptr);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(status.ok()) << "picture " << i << ": " << status.message();
    EXPECT_EQ(sample.codecType(), codecType);
    // 320 x 240 is the default size in TestCamera::Options, so a test that sets another size
    // cannot use this helper unchanged.
    EXPECT_EQ(sample.picture().width, 320);
    EXPECT_EQ(sample.picture().height, 240);
    if (i == 0) {
      EXPECT_TRUE(sample.keyFrame());
    }
    EXPECT_GT(sample.timeStamp(), last);
    last = sample.timeStamp();
    const PictureKind kind = ClassifyPicture(codecType, sample.payload());
    EXPECT_FALSE(kind.bPicture) << "picture " << i;
    // A decoder can start at a key frame only with the parameter sets at hand, so each key frame
    // has to bring its own, not just the first. Callers pass false for JPEG, which has none.
    if (sample.keyFrame() && parameterSets) {
      EXPECT_TRUE(kind.hasParameterSets) << "picture " << i;
    }
  }
}

// `codec` is the word the camera script takes on its command line, `codecType` the number the
// samples must then carry. `name` becomes the test's suffix, so gtest wants it unique and made of
// letters, digits or underscores.
struct SourceCase {
  const char* name;
  const char* codec;
  RtspTransport transport;
  uint8_t codecType;
  bool authenticated;
};

class IngestSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(IngestSourceTest, RecordsTheCamerasPictures) {
  const SourceCase& source = GetParam();
  TestCamera::Options cameraOptions;
  cameraOptions.codec = source.codec;
  if (source.authenticated) {
    cameraOptions.user = "viewer";
    cameraOptions.password = "p@ss:word";
  }
  TestCamera camera(cameraOptions);
  ASSERT_TRUE(camera.Start());
  // The password holds '@' and ':', which separate the parts of a URL. The camera is given it raw,
  // while the URL carries %40 and %3A, so login works only if the escapes are decoded before the
  // digest is computed.
  IngestOptions options = OptionsFor(camera, source.authenticated ? "viewer:p%40ss%3Aword" : "");
  options.transport = source.transport;
  StreamIngest ingest(options);
  const Status opened = ingest.Open();
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(ingest.info().codecType, source.codecType);
  EXPECT_FALSE(ingest.info().reencoded);
  const uint64_t before = MachineClockNow();
  ExpectPictures(ingest, 30, source.codecType, source.codecType != 6);
  EXPECT_LE(before, MachineClockNow());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, IngestSourceTest,
    ::testing::Values(SourceCase{"H264OverTcpWithDigest", "h264", RtspTransport::kTcp, 9, true},
                      SourceCase{"H265OverUdp", "h265", RtspTransport::kUdp, 8, false},
                      SourceCase{"MjpegOverHttp", "mjpeg", RtspTransport::kTcp, 6, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(IngestTest, TheAudioStreamIsIgnoredAndSaidOnce) {
  TestCamera::Options cameraOptions;
  cameraOptions.audio = true;
  TestCamera camera(cameraOptions);
  ASSERT_TRUE(camera.Start());
  StreamIngest ingest(OptionsFor(camera));
  ASSERT_TRUE(ingest.Open().ok());
  // The note must be complete as soon as Open returns, before any picture has been read.
  EXPECT_EQ(ingest.info().note, "only the video is recorded; ignored: audio");
  ExpectPictures(ingest, 5, 9, true);
}

TEST(IngestTest, StampsRiseWhenTheClockGoesBack) {
  TestCamera camera(TestCamera::Options{});
  ASSERT_TRUE(camera.Start());
  IngestOptions options = OptionsFor(camera);
  // A clock that jumps an hour back after the fifth reading, and a channel that already holds
  // a picture a minute ahead of it.
  uint64_t readings = 0;
  const uint64_t start = MachineClockNow();
  // The lambda holds `readings` and `start` by reference, so both are declared before the ingest
  // that keeps calling it and outlive it.
  options.clock = [&] { return ++readings <= 5 ? start : start - 3600000; };
  // This floor is above both values the clock can give, `start` and an hour before it, so the
  // clock decides none of the stamps below.
  options.notBefore = start + 60000;
  StreamIngest ingest(options);
  ASSERT_TRUE(ingest.Open().ok());
  for (uint64_t i = 0; i < 10; ++i) {
    Sample sample;
    ASSERT_TRUE(ingest.Next(&sample, nullptr).ok());
    // With the clock behind the floor, each stamp is the one before plus one millisecond: start +
    // 60001 for the first picture, start + 60010 for the tenth.
    EXPECT_EQ(sample.timeStamp(), start + 60000 + 1 + i);
  }
}

TEST(IngestTest, BFramesAreReencodedOrRefused) {
  TestCamera::Options cameraOptions;
  cameraOptions.bframes = 2;
  TestCamera camera(cameraOptions);
  ASSERT_TRUE(camera.Start());
  {
    // The inner scope closes the refused connection before the same camera is opened again with
    // the default policy.
    IngestOptions options = OptionsFor(camera);
    options.bFrames = BFramePolicy::kRefuse;
    StreamIngest ingest(options);
    Status status = ingest.Open();
    if (status.ok()) {
      // Found in the pictures rather than in the stream's description.
      Sample sample;
      // Fifty pictures are two seconds at the camera's 25 per second. The loop ends at the first
      // failure, whose status the checks below examine; if none comes, the status is still ok and
      // they fail.
      for (int i = 0; i < 50 && status.ok(); ++i) status = ingest.Next(&sample, nullptr);
    }
    EXPECT_EQ(status.code(), StatusCode::kUnsupported);
    EXPECT_NE(status.message().find("B-frames"), std::string::npos) << status.message();
  }
  StreamIngest ingest(OptionsFor(camera));
  ASSERT_TRUE(ingest.Open().ok());
  ExpectPictures(ingest, 30, 9, true);
  // Read after the pictures, not straight after Open, because B-frames may come to light only in
  // the pictures themselves.
  EXPECT_TRUE(ingest.info().reencoded);
  EXPECT_NE(ingest.info().note.find("re-encoded"), std::string::npos) << ingest.info().note;
}

TEST(IngestTest, FailuresSayWhat) {
  TestCamera::Options cameraOptions;
  cameraOptions.user = "viewer";
  cameraOptions.password = "right";
  TestCamera camera(cameraOptions);
  ASSERT_TRUE(camera.Start());
  struct Case {
    const char* name;
    std::string location;
    const char* expected;
  };
  // `expected` is a part of the message, not the whole. The first two cases reach the camera and
  // are turned away; the third names a port where no camera listens.
  const Case cases[] = {
      {"wrong password", WithLogin(camera, "viewer:wrong"), "401"},
      {"no password", camera.url(), "401"},
      {"nothing listens", "rtsp://127.0.0.1:1/stream", "cannot open rtsp://127.0.0.1:1/stream"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    IngestOptions options = OptionsFor(camera);
    options.location = test.location;
    // An '@' marks a location with a login, so the plain address is shown in its place. The third
    // case shows its own address, which its expected text repeats.
    options.shown = test.location.find('@') == std::string::npos ? test.location : camera.url();
    StreamIngest ingest(options);
    const Status status = ingest.Open();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.message().find(test.expected), std::string::npos) << status.message();
    // This runs for all three cases, so no error text may use the word "wrong" for any purpose,
    // not only as the password.
    EXPECT_EQ(status.message().find("wrong"), std::string::npos) << "a password shown";
  }
}

TEST(IngestTest, AStallEndsTheConnectionAndStopEndsAWait) {
  TestCamera camera(TestCamera::Options{});
  ASSERT_TRUE(camera.Start());
  IngestOptions options = OptionsFor(camera);
  options.stallLimit = std::chrono::milliseconds(1000);
  {
    StreamIngest ingest(options);
    ASSERT_TRUE(ingest.Open().ok());
    ExpectPictures(ingest, 3, 9, true);
    camera.Pause();
    // The camera comes back half a second after the limit: too late, the connection ends.
    std::thread resume([&] {
      // 1500 ms against a limit of 1000 ms: pictures that start again at this point must not
      // rescue the connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      camera.Resume();
    });
    Sample sample;
    Status status;
    const auto began = std::chrono::steady_clock::now();
    // What was already on its way comes first.
    while ((status = ingest.Next(&sample, nullptr)).ok() &&
           std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
    }
    // Joined before any check, because destroying a thread that is still joinable ends the whole
    // program.
    resume.join();
    EXPECT_EQ(status.code(), StatusCode::kIoError);
    // The limit is printed in seconds with one decimal, 1000 ms as "1.0 s", and the source by its
    // shown name.
    EXPECT_EQ(status.message(), "no picture from " + camera.url() + " within 1.0 s");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  }
  // A minute is far longer than the 300 ms before Stop, so the stall limit cannot be what ends the
  // wait.
  options.stallLimit = std::chrono::milliseconds(60000);
  StreamIngest ingest(options);
  ASSERT_TRUE(ingest.Open().ok());
  camera.Pause();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ingest.Stop();
  });
  Sample sample;
  Status status;
  // Pictures sent before the pause may still arrive; the loop takes them until Next fails.
  while ((status = ingest.Next(&sample, nullptr)).ok()) {
  }
  stopper.join();
  camera.Resume();
  // Stop gives the same code as a source that ended its stream; the message "stopped" tells the
  // two apart.
  EXPECT_EQ(status.code(), StatusCode::kEndOfData);
  EXPECT_EQ(status.message(), "stopped");
}

}  // namespace
}  // namespace Zel::Media

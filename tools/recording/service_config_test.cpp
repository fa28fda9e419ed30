// The service's TOML file: what it holds, and the line of each mistake.
#include "tools/recording/service_config.h"

#include <gtest/gtest.h>

namespace Zel::Recording {
namespace {

TEST(ServiceConfigTest, ReadsCamerasAndLimits) {
  const std::string text = R"(
min_free = "2GB"
stall = "5s"

[[camera]]
channel = 1
name = "front door"
source = "rtsp://10.0.0.5/stream"
login_file = "/etc/zel/front.login"
codec = "h264"
max_age = "7d"
max_size = "50GB"

[[camera]]
channel = 2
source = "http://10.0.0.6/video.mjpg"
transport = "udp"
b_frames = "refuse"
login_env = "YARD_LOGIN"
)";
  std::string error;
  const std::optional<ServiceConfig> config = ParseServiceConfig(text, "cameras.toml", &error);
  ASSERT_TRUE(config) << error;
  EXPECT_EQ(config->minFreeBytes, 2000000000ULL);
  EXPECT_EQ(config->stallLimit, std::chrono::milliseconds(5000));
  ASSERT_EQ(config->cameras.size(), 2u);
  const CameraConfig& front = config->cameras[0];
  EXPECT_EQ(front.channel, 1);
  EXPECT_EQ(front.name, "front door");
  EXPECT_EQ(front.login.file, "/etc/zel/front.login");
  EXPECT_EQ(front.codecType, 9);
  EXPECT_EQ(front.retention.maxAgeMs, 7 * 86400000LL);
  EXPECT_EQ(front.retention.maxBytes, 50000000000ULL);
  EXPECT_EQ(front.transport, Media::RtspTransport::kTcp);
  const CameraConfig& yard = config->cameras[1];
  EXPECT_EQ(yard.name, "channel 2");
  EXPECT_EQ(yard.transport, Media::RtspTransport::kUdp);
  EXPECT_EQ(yard.bFrames, Media::BFramePolicy::kRefuse);
  EXPECT_EQ(yard.login.environment, "YARD_LOGIN");
  EXPECT_EQ(yard.codecType, 0);
  EXPECT_EQ(yard.retention, RetentionLimits{});
}

TEST(ServiceConfigTest, MistakesNameTheirLine) {
  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"not TOML", "[[camera]]\nchannel = 1\nsource = \"rtsp://a/b\n", "cameras.toml:3: "},
      {"unknown key", "[[camera]]\nchannel = 1\nsource = \"rtsp://a/b\"\nmax_agee = \"7d\"\n",
       "cameras.toml:4: unknown key 'max_agee' in a [[camera]]"},
      {"bad age", "[[camera]]\nchannel = 1\nsource = \"rtsp://a/b\"\nmax_age = \"7 days\"\n",
       "cameras.toml:4: max_age: '7 days' is no age (like 7d, 36h, 90m, 10s)"},
      {"no source", "[[camera]]\nchannel = 1\n", "cameras.toml:1: a camera needs 'source'"},
      {"password in the address",
       "[[camera]]\nchannel = 1\nsource = \"rtsp://admin:hunter2@cam/live\"\n",
       "cameras.toml:3: source: the address holds a password; put the login into a file "
       "(login_file) or an environment variable (login_env) instead"},
      {"not a camera", "[[camera]]\nchannel = 1\nsource = \"/tmp/x.mp4\"\n",
       "cameras.toml:3: source: '/tmp/x.mp4' is no camera address (rtsp://, http:// or "
       "https://)"},
      {"channel twice",
       "[[camera]]\nchannel = 1\nsource = \"rtsp://a/b\"\n[[camera]]\nchannel = 1\nsource = "
       "\"rtsp://a/c\"\n",
       "cameras.toml:5: channel 1 is named by two cameras"},
      {"bad channel", "[[camera]]\nchannel = \"one\"\nsource = \"rtsp://a/b\"\n",
       "cameras.toml:2: channel: a whole number from 1 is expected"},
      {"bad transport", "[[camera]]\nchannel = 1\nsource = \"rtsp://a/b\"\ntransport = \"sctp\"\n",
       "cameras.toml:4: transport: tcp or udp is expected"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::string error;
    EXPECT_FALSE(ParseServiceConfig(test.text, "cameras.toml", &error));
    EXPECT_TRUE(error.starts_with(test.error)) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace Zel::Recording

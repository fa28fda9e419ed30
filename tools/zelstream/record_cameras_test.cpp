// zelstream record from cameras, as a user runs it: one camera by its address with a login
// from the environment, the cameras of a configuration file until Ctrl-C, and the mistakes.
#include <fstream>

#include <gtest/gtest.h>

#include "media/tools/test_camera.h"
#include "tools/zelstream/program_runner.h"
#include "tools/zelstream/program_summary.h"

namespace Zelstream::Testing {
namespace {

using Zel::Media::Testing::TestCamera;

TEST(RecordCamerasTest, RecordsACameraWithALoginFromTheEnvironment) {
  TempFolder folder;
  TestCamera::Options options;
  options.user = "recorder";
  options.password = "camera-secret";
  options.audio = true;
  TestCamera camera(options);
  ASSERT_TRUE(camera.Start());
  const ProgramResult result =
      RunShell("ZEL_CAMERA_LOGIN='recorder:camera-secret' " + ShellQuote(ProgramPath()) +
                   " record --json --channel 4 --input " + camera.url() +
                   " --login-env ZEL_CAMERA_LOGIN --duration 4s --store rec.db",
               folder.path(), 60);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  const nlohmann::json summary = Summary(result);
  EXPECT_EQ(summary["channel"], 4);
  EXPECT_EQ(summary["source"], camera.url());
  EXPECT_EQ(summary["codec"], "H.264");
  EXPECT_GT(summary["pictures"].get<int>(), 25);
  EXPECT_EQ(summary["runs"], 1);
  EXPECT_EQ(summary["note"], "only the video is recorded; ignored: audio");
  EXPECT_EQ(result.out.find("camera-secret"), std::string::npos);
  EXPECT_EQ(result.err.find("camera-secret"), std::string::npos);

  const ProgramResult info = RunProgram({"info", "--json", "--store", "rec.db"}, folder.path());
  ASSERT_EQ(info.exitCode, 0) << Describe(info);
  EXPECT_EQ(Summary(info)["channels"][0]["pictures"], summary["pictures"]) << Describe(info);
}

TEST(RecordCamerasTest, RecordsTheCamerasOfAFileUntilCtrlC) {
  TempFolder folder;
  TestCamera first(TestCamera::Options{});
  TestCamera::Options mjpeg;
  mjpeg.codec = "mjpeg";
  TestCamera second(mjpeg);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  std::ofstream(folder.path() / "cameras.toml")
      << "[[camera]]\nchannel = 1\nname = \"gate\"\nsource = \"" << first.url()
      << "\"\ncodec = \"h264\"\n\n[[camera]]\nchannel = 2\nsource = \"" << second.url()
      << "\"\nmax_age = \"7d\"\n";
  const ProgramResult result =
      RunShell("timeout --preserve-status -s INT 5 " + ShellQuote(ProgramPath()) +
                   " record --json --config cameras.toml --store rec.db",
               folder.path(), 60);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  const nlohmann::json summary = Summary(result);
  ASSERT_EQ(summary["cameras"].size(), 2u) << Describe(result);
  EXPECT_EQ(summary["cameras"][0]["name"], "gate");
  EXPECT_EQ(summary["cameras"][1]["codec"], "MJPEG");
  for (const nlohmann::json& camera : summary["cameras"]) {
    EXPECT_GT(camera["pictures"].get<int>(), 10) << camera.dump();
  }
  EXPECT_EQ(summary["interrupted"], true);
  // The statuses on standard error are JSON lines too.
  EXPECT_NE(result.err.find("{\"event\":\"connected\",\"channel\":1,"), std::string::npos)
      << result.err;
}

TEST(RecordCamerasTest, MistakesAreSaidAndNothingIsRecorded) {
  TempFolder folder;
  std::ofstream(folder.path() / "bad.toml") << "[[camera]]\nchannel = 1\nsorce = \"rtsp://a/b\"\n";
  std::ofstream(folder.path() / "login") << "user:pw\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string error;
  } cases[] = {
      {"a password in the address",
       {"record", "--channel", "1", "--input", "rtsp://admin:hunter2@127.0.0.1:1/s"},
       2,
       "zelstream record: --input: the address holds a password, which the command line shows "
       "to every user of the machine; give the login with --login-file or --login-env\n"},
      {"config and channel",
       {"record", "--config", "bad.toml", "--channel", "1"},
       2,
       "zelstream record: --config names the cameras and their channels: --channel, --input, "
       "--pattern and --duration do not apply\n"},
      {"login for a pattern",
       {"record", "--channel", "1", "--pattern", "320x240", "--login-file", "login"},
       2,
       "zelstream record: --login-file, --login-env, --transport and --b-frames apply to "
       "cameras only\n"},
      {"a file that does not read",
       {"record", "--config", "bad.toml"},
       1,
       "zelstream record: bad.toml:3: unknown key 'sorce' in a [[camera]]\n"},
      {"a camera that is not there",
       {"record", "--channel", "1", "--input", "rtsp://127.0.0.1:1/stream", "--duration", "2s"},
       1,
       "zelstream record: nothing was recorded from rtsp://127.0.0.1:1/stream: cannot open "
       "rtsp://127.0.0.1:1/stream: Connection refused\n"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const ProgramResult result = RunProgram(test.args, folder.path(), 30);
    EXPECT_EQ(result.exitCode, test.exitCode) << Describe(result);
    EXPECT_TRUE(result.err.ends_with(test.error)) << Describe(result);
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace Zelstream::Testing

namespace Zelstream::Testing {
namespace {

TEST(RecordCamerasTest, ServeRecordsTheCamerasOfItsConfigWhileItServes) {
  TempFolder folder;
  TestCamera camera(TestCamera::Options{});
  ASSERT_TRUE(camera.Start());
  std::ofstream(folder.path() / "cameras.toml")
      << "[[camera]]\nchannel = 7\nsource = \"" << camera.url() << "\"\n";
  // While it serves, the channel it records is among those it serves.
  const ProgramResult result = RunShell(
      ShellQuote(ProgramPath()) +
          " serve --config cameras.toml --listen 127.0.0.1:0 --store rec.db 2>serve.err & "
          "pid=$!; for i in $(seq 100); do grep -q 'open http' serve.err 2>/dev/null && break; "
          "sleep 0.1; done; sleep 4; url=$(sed -n 's/.*open \\(http[^ ]*\\) .*/\\1/p' "
          "serve.err); curl -s \"$url\"; kill -INT $pid; wait $pid; "
          "cat serve.err >&2",
      folder.path(), 60);
  ASSERT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_NE(result.out.find("\"channel\":7"), std::string::npos) << Describe(result);
  EXPECT_NE(result.err.find("zelstream serve: channel 7 (channel 7): connected: H.264 320x240"),
            std::string::npos)
      << Describe(result);
  const nlohmann::json info =
      Summary(RunProgram({"info", "--json", "--store", "rec.db"}, folder.path()));
  ASSERT_EQ(info["channels"].size(), 1u) << info.dump();
  EXPECT_GT(info["channels"][0]["pictures"].get<int>(), 25);
}

}  // namespace
}  // namespace Zelstream::Testing

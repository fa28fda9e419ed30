// Camera logins from files and the environment, put into addresses and masked out of them.
#include "tools/recording/camera_login.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace Zel::Recording {
namespace {

TEST(CameraLoginTest, ReadsLoginsFromAFileOrTheEnvironment) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("zel_login_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::ofstream(file) << "admin:s3cr:et\n";
  std::string error;
  std::optional<CameraLogin> login = ReadLogin(LoginSource{file.string(), ""}, &error);
  ASSERT_TRUE(login) << error;
  EXPECT_EQ(login->user, "admin");
  EXPECT_EQ(login->password, "s3cr:et");

  std::ofstream(file) << "no colon here\n";
  EXPECT_FALSE(ReadLogin(LoginSource{file.string(), ""}, &error));
  EXPECT_EQ(error, "the login file '" + file.string() + "' does not hold user:password");
  EXPECT_EQ(error.find("no colon"), std::string::npos);
  std::filesystem::remove(file);
  EXPECT_FALSE(ReadLogin(LoginSource{file.string(), ""}, &error));
  EXPECT_EQ(error, "cannot read the login file '" + file.string() + "'");

  ::setenv("ZEL_TEST_CAMERA_LOGIN", "viewer:pa ss", 1);
  login = ReadLogin(LoginSource{"", "ZEL_TEST_CAMERA_LOGIN"}, &error);
  ASSERT_TRUE(login) << error;
  EXPECT_EQ(login->password, "pa ss");
  ::unsetenv("ZEL_TEST_CAMERA_LOGIN");
  EXPECT_FALSE(ReadLogin(LoginSource{"", "ZEL_TEST_CAMERA_LOGIN"}, &error));
  EXPECT_EQ(error, "the environment variable ZEL_TEST_CAMERA_LOGIN is not set");

  login = ReadLogin(LoginSource{}, &error);
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->user.empty());
}

TEST(CameraLoginTest, PutsLoginsIntoAddressesAndMasksThem) {
  EXPECT_EQ(UrlWithLogin("rtsp://10.0.0.5:554/live", {"ad min", "p@ss:w/rd"}),
            "rtsp://ad%20min:p%40ss%3Aw%2Frd@10.0.0.5:554/live");
  EXPECT_EQ(UrlWithLogin("rtsp://old@cam/live", {"new", "pw"}), "rtsp://new:pw@cam/live");
  EXPECT_EQ(UrlWithLogin("http://cam/video", {}), "http://cam/video");
  EXPECT_EQ(ShownUrl("rtsp://admin:secret@cam:554/live?a=b@c"),
            "rtsp://admin:*****@cam:554/live?a=b@c");
  EXPECT_EQ(ShownUrl("rtsp://cam/live"), "rtsp://cam/live");
  EXPECT_TRUE(UrlHasPassword("rtsp://admin:secret@cam/live"));
  EXPECT_FALSE(UrlHasPassword("rtsp://admin@cam/live"));
  EXPECT_FALSE(UrlHasPassword("rtsp://cam:554/live"));
  EXPECT_TRUE(IsCameraUrl("rtsp://cam/live"));
  EXPECT_TRUE(IsCameraUrl("http://cam/video.mjpg"));
  EXPECT_FALSE(IsCameraUrl("file:///tmp/x.mp4"));
  EXPECT_FALSE(IsCameraUrl("rtsp://"));
}

}  // namespace
}  // namespace Zel::Recording

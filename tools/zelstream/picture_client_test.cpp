// The host's callback object: pictures come out whole and in order, a taker waiting for a burst
// or for a single picture is woken by what arrives, and payload buffers are reused.
#include "tools/zelstream/picture_client.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Zelstream {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Delivers a picture whose payload is `length` bytes of `fill` and whose sample id is `id`.
void Deliver(PictureClient& client, int64_t id, uint8_t fill, size_t length = 100) {
  SampleHeader header{};
  header.codecType = 9;
  PictureInfo picture{};
  picture.timeStamp = 1000 + static_cast<uint64_t>(id);
  Zel::DeliveryInfo info{};
  info.sampleId = id;
  const std::vector<uint8_t> payload(length, fill);
  ASSERT_EQ(client.OnFrame(1, &header, &picture, payload.data(),
                           static_cast<uint32_t>(payload.size()), &info),
            S_OK);
}

TEST(PictureClient, PicturesComeOutWholeAndInOrder) {
  PictureClient client;
  // More than the ring's first size, so that it grows with pictures in it.
  for (int64_t id = 1; id <= 40; ++id) Deliver(client, id, static_cast<uint8_t>(id));
  EXPECT_EQ(client.queued(), 40u);
  for (int64_t id = 1; id <= 40; ++id) {
    std::optional<Picture> picture = client.Next(milliseconds(0));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->info.sampleId, id);
    EXPECT_EQ(picture->time(), 1000u + static_cast<uint64_t>(id));
    EXPECT_EQ(picture->header.codecType, 9);
    ASSERT_EQ(picture->payload.size(), 100u);
    EXPECT_EQ(picture->payload[0], static_cast<uint8_t>(id));
    EXPECT_EQ(picture->payload[99], static_cast<uint8_t>(id));
  }
  EXPECT_FALSE(client.Next(milliseconds(0)).has_value());
  EXPECT_EQ(client.peakQueued(), 40u);
}

// The taker waits without a time limit: a wake-up that went astray would hang the test (and
// ctest's time-out would fail it), whichever phase of its wait the picture comes in.
TEST(PictureClient, ATakerWaitingWithoutLimitIsWokenByWhatArrives) {
  struct Case {
    const char* name;
    int pictures;        // delivered by the other thread
    milliseconds delay;  // before it delivers: within the gathering or after it
    bool status;         // a status code after them
  };
  const Case cases[] = {
      {"a burst", 16, milliseconds(0), false},
      {"one picture at once", 1, milliseconds(0), false},
      {"one picture after the gathering", 1, milliseconds(30), false},
      {"a few pictures, then a status code", 3, milliseconds(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureClient client;
    std::thread deliverer([&] {
      std::this_thread::sleep_for(c.delay);
      for (int i = 0; i < c.pictures; ++i) Deliver(client, i + 1, 7);
      if (c.status) client.OnStatus(Zel::PlayStatus::EndOfData);
    });
    for (int i = 0; i < c.pictures; ++i) {
      std::optional<Picture> picture = client.Next(hours(1));
      ASSERT_TRUE(picture.has_value());
      EXPECT_EQ(picture->info.sampleId, i + 1);
    }
    deliverer.join();
    EXPECT_EQ(client.queued(), 0u);
  }
}

TEST(PictureClient, AStatusCodeEndsTheWaitForAPicture) {
  PictureClient client;
  std::thread deliverer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    client.OnStatus(Zel::PlayStatus::Paused);
  });
  const std::optional<size_t> paused = client.WaitForStatus(
      0, [](uint32_t code) { return code == Zel::PlayStatus::Paused; }, hours(1));
  deliverer.join();
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(client.statuses(), std::vector<uint32_t>{Zel::PlayStatus::Paused});
  EXPECT_FALSE(client.Next(milliseconds(0)).has_value());
}

TEST(PictureClient, APayloadGivenBackIsReusedForTheNextPicture) {
  PictureClient client;
  Deliver(client, 1, 1, 5000);
  const uint8_t* first = nullptr;
  {
    std::optional<Picture> picture = client.Next(milliseconds(0));
    ASSERT_TRUE(picture.has_value());
    first = picture->payload.data();
  }
  Deliver(client, 2, 2, 3000);
  std::optional<Picture> picture = client.Next(milliseconds(0));
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->payload.data(), first);
  ASSERT_EQ(picture->payload.size(), 3000u);
  EXPECT_EQ(picture->payload[2999], 2);
  // A copy holds bytes of its own.
  const Picture copy = *picture;
  EXPECT_NE(copy.payload.data(), picture->payload.data());
  EXPECT_TRUE(std::equal(copy.payload.begin(), copy.payload.end(), picture->payload.begin()));
}

}  // namespace
}  // namespace Zelstream

// The fetch steps of database playback on a real store: continuing, positioning, resolving a
// differential picture, the fast modes' time step, and the thinning rule.
#include "database/fetch_steps.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/deliver_records.h"
#include "database/playback_test_support.h"
#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "frame/test_client.h"
#include "outside/zel_dbi.h"

namespace Zel::Testing {
namespace {

// The tests compare these two texts whole with what the exception reports, so any change of
// wording in the library's messages fails them.
constexpr char kUnderflow[] =
    "SetUTCMilliseconds(): Internal milliseconds underflow. A year below 1601 is not supported.";
constexpr char kOverflow[] = "SetUTCMilliseconds(): Internal milliseconds overflow.";

// Returns what the body prints to stdout. An exception must not leave the body: it would skip the
// call that ends the capture, and the test framework allows only one stdout capture at a time.
// Bodies that expect a failure therefore catch it inside the lambda.
std::string Traced(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

// Cuts each UTF-16 unit down to one char, which keeps the text intact only while it is plain
// ASCII, as the conditions and trace texts here are.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// What `step` throws as EOrlibDateTime, or "" when it throws nothing.
template <class Step>
std::string DateTimeFailure(Step&& step) {
  try {
    // Only EOrlibDateTime is turned into text. Any other exception passes through and fails the
    // test, so an empty result means that the step ended normally.
    step();
  } catch (const Orlib::EOrlibDateTime& failure) {
    return failure.what();
  }
  return "";
}

TEST(TimeStep, StepFromSpeed) {
  struct Case {
    double speed;
    int64_t step;
  };
  // The step is 40 ms times the speed with the fraction cut off, not rounded: 0.999 gives 39.96
  // and so 39, and 0.01 gives 0.4 and so 0. The direction does not change the size, and the result
  // is never negative here; the sign is applied later, in StepTime.
  for (const Case& c : {Case{1.0, 40}, Case{2.5, 100}, Case{0.01, 0}, Case{4.0, 160},
                        Case{0.999, 39}, Case{1e9, 40000000000}}) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(TimeStepMilliseconds(c.speed, true), c.step);
    EXPECT_EQ(TimeStepMilliseconds(c.speed, false), c.step);
  }
}

TEST(TimeStep, SpeedsThatAreNoPositiveFiniteNumberTakeTheSmallestStep) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Infinity counts as no usable speed and gives 0, while a huge finite speed such as 1e300 raises
  // a range error in the next test. The check for finiteness thus has to come before the range
  // check.
  for (double speed : {0.0, -0.0, -1.0, nan, -inf, inf}) {
    SCOPED_TRACE(speed);
    EXPECT_EQ(TimeStepMilliseconds(speed, true), 0);
    EXPECT_EQ(TimeStepMilliseconds(speed, false), 0);
  }
}

TEST(TimeStep, StepsBeyondTheDateRangeRaiseItsError) {
  struct Case {
    double speed;
    bool forward;
    const char* message;
  };
  // The limit is the largest 48-bit count of milliseconds, 281474976710655. Speed 7.1e12 gives 40
  // * 7.1e12 = 2.84e14, just above it, while 1e300 is far beyond what a 64-bit integer holds. The
  // direction picks the message: too far forward is the overflow, too far back the underflow.
  for (const Case& c : {Case{1e300, true, kOverflow}, Case{1e300, false, kUnderflow},
                        Case{7.1e12, true, kOverflow}}) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(DateTimeFailure([&] { TimeStepMilliseconds(c.speed, c.forward); }), c.message);
  }
}

TEST(TimeStep, StepTimeKeepsTheHighBitsAndChecksTheRange) {
  // The time is the low 48 bits; the upper 16 hold a tag that the arithmetic must carry through
  // unchanged. 1000 plus 100 gives 1100 and 1000 minus 100 gives 900, each still under 0xBEEF.
  const Orlib::TOrlibDateTime tagged{(uint64_t{0xBEEF} << 48) | 1000};
  EXPECT_EQ(StepTime(tagged, 100, true).value, (uint64_t{0xBEEF} << 48) | 1100);
  EXPECT_EQ(StepTime(tagged, 100, false).value, (uint64_t{0xBEEF} << 48) | 900);
  EXPECT_EQ(StepTime(tagged, 0, false).value, tagged.value);
  // Both ends are checked on the 48-bit part: 50 - 100 falls below zero, and the largest value
  // plus 1 would spill into the tag bits.
  EXPECT_EQ(DateTimeFailure([&] { StepTime(Orlib::TOrlibDateTime{50}, 100, false); }), kUnderflow);
  EXPECT_EQ(DateTimeFailure([&] { StepTime(Orlib::TOrlibDateTime{0xFFFFFFFFFFFF}, 1, true); }),
            kOverflow);
  // The largest 48-bit value is itself still allowed; only a step past it fails.
  EXPECT_EQ(StepTime(Orlib::TOrlibDateTime{0xFFFFFFFFFFFE}, 1, true).value, 0xFFFFFFFFFFFFu);
}

TEST(FastForwardThinning, TableOfSpacings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    uint64_t timeStamp;
    uint64_t last;
    double speed;
    uint32_t interval;
    bool due;
  };
  const uint64_t t = 13259307967089ull;
  // The number in the first labels is the distance divided by the speed, plus 5: 150 / 4 + 5 =
  // 42.5. A picture is due when that is strictly greater than the interval, so 140 / 4 + 5 = 40 is
  // not due at interval 40. A picture older than the last one must not be due, which a plain
  // unsigned subtraction would get wrong, as it wraps to a huge distance.
  const Case cases[] = {
      {"150 above at speed 4: 42.5", t + 150, t, 4.0, 40, true},
      {"130 above at speed 4: 37.5", t + 130, t, 4.0, 40, false},
      {"140 above at speed 4: exactly 40", t + 140, t, 4.0, 40, false},
      {"first picture after a change", t, 0, 4.0, 40, true},
      {"older than the last one", t, t + 100, 1.0, 40, false},
      {"speed 0 never thins", t, t, 0.0, 40, true},
      {"negative speed never thins", t, t, -2.0, 40, true},
      {"NaN speed never thins", t, t, nan, 40, true},
      {"infinite speed never thins", t + 1, t, std::numeric_limits<double>::infinity(), 40, true},
      {"slow speed, short interval", t + 30, t, 0.5, 40, true},
      {"interval 0: any later picture", t + 1, t, 1.0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DueInFastForward(c.timeStamp, c.last, c.speed, c.interval), c.due);
  }
}

// Steps on a store of one channel: key frames every 5 pictures (12 pictures), and one early
// picture on channel 9 for the lower end of the date range.
class FetchStepsTest : public ::testing::Test {
 protected:
  // Channel 3 gets key frames at indexes 0, 5 and 10, which the expected ids below rely on. The
  // data set and packet belong to the test, while the state that the steps read and change is that
  // of the player's streamer, so a test can look at both after each step.
  void SetUp() override {
    store_.Record(3, EncodeClip(12, 5, kRecordingStart));
    std::vector<Media::Sample> early = EncodeClip(1, 1, 50);
    store_.Record(9, early);
    pictures_ = store_.Channel(3);
    player_ = std::make_unique<Player>(store_.server(), 3, client_);
    ASSERT_NE(ZelServer_CreateDataSet(store_.server(), &dataSet_), 0);
    ASSERT_NE(ZelServer_CreateDataPacket(store_.server(), &packet_), 0);
    Open(3);
  }
  void TearDown() override {
    // Disarms an injected failure that a test may have left behind, before the handles are
    // destroyed and the next test starts.
    ZelDBITest_FailCall(nullptr, 0);
    ZelDataPacket_Destroy(packet_);
    ZelDataSet_Destroy(dataSet_);
    player_.reset();
  }

  ZelMediaStreamer& streamer() { return player_->inside(); }

  // Switches the data set to another channel. The column numbers are looked up again after each
  // open, because the steps and Take read the packet's columns through the streamer's fields.
  void Open(int64_t channel) {
    ZelDataSet_Close(dataSet_);
    const std::u16string query = ChannelSampleQuery(channel);
    ASSERT_NE(ZelDataSet_OpenSqlW(dataSet_, query.c_str(), 0), 0);
    LookUpSampleFields(streamer().database.fields, dataSet_);
  }

  // Takes the batch of the fetch that `wait` belongs to; the SampleIds it holds.
  std::vector<int64_t> Take(HANDLE wait, ZelAcceptResult* taken = nullptr) {
    // Each fetch has to be taken before the next one starts, as they all share one packet. The
    // accepted rows stay in the packet afterwards, and that is where Resolve and TimeStep find the
    // picture they work from. The checks are EXPECT, since the ASSERT macros cannot be used in a
    // function that returns a value.
    std::vector<int64_t> ids;
    EXPECT_NE(wait, kNoFetch);
    EXPECT_EQ(WaitForSingleObject(wait, 10000), WAIT_OBJECT_0);
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    EXPECT_NE(ZelDataPacket_Accept(packet_, &result, &accepted, 10000), 0);
    for (uint32_t i = 0; i < result.count; ++i) {
      int64_t id = 0;
      uint8_t present = 0;
      ZelDataPacket_AsInt64(packet_, i, streamer().database.fields.sampleIdField.columnNumber, &id,
                            &present);
      ids.push_back(id);
    }
    if (taken != nullptr) *taken = result;
    return ids;
  }

  HANDLE Position(int32_t mode, const FetchRequest& loop, const std::u16string& text = u"") {
    return FetchPosition(streamer().database, packet_, dataSet_, mode, text,
                         SampleSql::kKeyFrameFilter, loop);
  }
  HANDLE Resolve() {
    return ResolveDifferential(streamer().database, packet_, dataSet_, true).wait;
  }
  std::u16string TimeStep(bool forward, double speed) {
    return TimeStepCondition(streamer().database, packet_, forward, speed,
                             SampleSql::kKeyFrameFilter);
  }
  int64_t DeliverFrom() { return streamer().database.deliverFromSampleId; }
  // Positions on `target` and resolves it, the decoder holding `decoded`.
  BackLinkRange ResolveFrom(int64_t target, DecodedRun decoded) {
    // Leaves the range fetch outstanding: the caller must pass the returned range's wait to Take
    // before it fetches again. The first Take is needed because ResolveDifferential works on the
    // picture that the packet holds at that moment.
    const FetchRequest one = MakeFetchRequest(1, 0);
    HANDLE wait = kNoFetch;
    Traced([&] {
      wait = FetchNext(packet_, dataSet_, kZelFetchFirst, one, LocateCondition(target), {});
    });
    Take(wait);
    BackLinkRange range;
    Traced([&] {
      range = ResolveDifferential(streamer().database, packet_, dataSet_, true, decoded);
    });
    return range;
  }

  RecordedStore store_;
  std::vector<RecordedPicture> pictures_;
  PlaybackClient client_;
  std::unique_ptr<Player> player_;
  uint64_t dataSet_ = 0;
  uint64_t packet_ = 0;
};

TEST_F(FetchStepsTest, FetchNextTracesItsDirectionAndContinuesFromTheBookmark) {
  // Three is an upper limit on the records of a batch: the located sample alone comes back at
  // first, then three in each direction.
  const FetchRequest request = MakeFetchRequest(3, 0);
  HANDLE wait = kNoFetch;
  EXPECT_EQ(Traced([&] {
              wait = FetchNext(packet_, dataSet_, kZelFetchFirst, request,
                               LocateCondition(pictures_[4].sampleId), {});
            }),
            "<W(Samples.SampleId=" + std::to_string(pictures_[4].sampleId) + ")")
      << "kind 2 traces '<', not '>'";
  EXPECT_EQ(Take(wait), std::vector<int64_t>{pictures_[4].sampleId});
  // The bookmark is taken out of the packet into a buffer of its own, so it still stands for
  // picture 4 after the onward fetch has replaced the packet's rows. Both directions leave out
  // picture 4 itself, and the backward batch comes newest first: 3, 2, 1.
  std::vector<uint8_t> bookmark;
  TakeBookmark(packet_, kZelBatchBookmark, bookmark);

  EXPECT_EQ(
      Traced([&] { wait = FetchNext(packet_, dataSet_, kZelFetchOnward, request, u"", bookmark); }),
      ">");
  EXPECT_EQ(Take(wait), (std::vector<int64_t>{pictures_[5].sampleId, pictures_[6].sampleId,
                                              pictures_[7].sampleId}));
  EXPECT_EQ(Traced([&] {
              wait = FetchNext(packet_, dataSet_, kZelFetchBackward, request, u"", bookmark);
            }),
            "<");
  EXPECT_EQ(Take(wait), (std::vector<int64_t>{pictures_[3].sampleId, pictures_[2].sampleId,
                                              pictures_[1].sampleId}));
}

TEST_F(FetchStepsTest, AnEmptyConditionIsANullNarrowText) {
  const FetchRequest request = MakeFetchRequest(2, 0);
  // With the wide fetch failing, an empty condition still fetches: it goes the narrow way.
  ZelDBITest_FailCall("ZelDataPacket_FetchW", 1);
  HANDLE wait = kNoFetch;
  Traced([&] { wait = FetchNext(packet_, dataSet_, kZelFetchOnward, request, u"", {}); });
  EXPECT_EQ(Take(wait).size(), 2u);
  // A condition goes the wide way, and its failure is a DBIException with the library's text.
  Traced([&] {
    // The exception is caught inside the traced body so that the stdout capture is still ended.
    try {
      FetchNext(packet_, dataSet_, kZelFetchOnward, request, u"Samples.SampleId>0", {});
      ADD_FAILURE() << "no failure";
    } catch (const Orlib::DBIException& failure) {
      EXPECT_NE(std::string(failure.what()).find("injected failure of ZelDataPacket_FetchW"),
                std::string::npos);
    }
  });
}

TEST_F(FetchStepsTest, PositioningOnKeyFramesOrOnThePositionText) {
  // The loop request asks for 32 records, yet each positioning below brings a single picture; the
  // 32 shows up only in the trace of a position text.
  const FetchRequest loop = MakeFetchRequest(32, 0);
  streamer().database.seekPending = false;
  HANDLE wait = kNoFetch;
  EXPECT_EQ(Traced([&] { wait = Position(8, loop); }), "W(BOD) ");
  EXPECT_TRUE(streamer().database.seekPending);
  EXPECT_EQ(Take(wait), std::vector<int64_t>{pictures_[0].sampleId});
  // Of the modes tried, only 8 goes to the beginning; these four all go to the end. The end is
  // picture 10, the last key frame, and not picture 11, the last one recorded, because positioning
  // without a text uses the key frame filter.
  for (int32_t mode : {9, 2, 20, 1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Traced([&] { wait = Position(mode, loop); }), "W(EOD) ");
    EXPECT_EQ(Take(wait), std::vector<int64_t>{pictures_[10].sampleId});
  }

  // A position text: the last sample that matches it, whatever the mode; the restart bookmark
  // is used up.
  streamer().database.restartBookmark = {1, 2, 3};
  // Picture 7 is no key frame, so finding it shows that a position text replaces the key frame
  // filter instead of adding to it.
  const std::u16string text = AtOrBefore(pictures_[7].time);
  EXPECT_EQ(Traced([&] { wait = Position(8, loop, text); }), "\r\nW(" + Narrow(text) + ",32) ");
  ZelAcceptResult result{};
  EXPECT_EQ(Take(wait, &result), std::vector<int64_t>{pictures_[7].sampleId});
  EXPECT_EQ(result.status, kZelAcceptEndOfData);
  EXPECT_TRUE(streamer().database.restartBookmark.empty());
}

TEST_F(FetchStepsTest, APositionTextThatDoesNotParseFailsTheFetchAndStays) {
  const FetchRequest loop = MakeFetchRequest(32, 0);
  // The texts name an unknown field, append a second statement, add an extra "or" term, and give a
  // date that does not exist, 30 February.
  for (const std::u16string text :
       {u"UTC(Samples.Foo)>=3", u"Samples.SampleId=1; delete from Samples",
        u"Samples.SampleId=1 or 1=1", u"UTC(Samples.Time)<=\"2021/02/30 00:00:00,000\""}) {
    SCOPED_TRACE(Narrow(text));
    streamer().database.seekPending = false;
    // The bookmark is set anew for each text. It has to survive the failure, as it is cleared only
    // once the fetch has been started, whereas seekPending is set before the fetch and so stays
    // true.
    streamer().database.restartBookmark = {7};
    std::string message;
    Traced([&] {
      try {
        Position(9, loop, text);
      } catch (const Orlib::DBIException& failure) {
        message = failure.what();
      }
    });
    EXPECT_FALSE(message.empty()) << "the store's parser refused the text";
    EXPECT_TRUE(streamer().database.seekPending) << "what the step did before the failure stays";
    EXPECT_EQ(streamer().database.restartBookmark, std::vector<uint8_t>{7});
  }
  // The store is whole: every sample is still there.
  const FetchRequest all = MakeFetchRequest(100, 0);
  HANDLE wait = kNoFetch;
  Traced([&] { wait = FetchNext(packet_, dataSet_, kZelFetchFirst, all, u"", {}); });
  EXPECT_EQ(Take(wait).size(), pictures_.size());
}

TEST_F(FetchStepsTest, ResolveDifferentialFetchesFromTheBackLink) {
  const FetchRequest one = MakeFetchRequest(1, 0);
  HANDLE wait = kNoFetch;
  Traced([&] {
    wait = FetchNext(packet_, dataSet_, kZelFetchFirst, one, LocateCondition(pictures_[5].sampleId),
                     {});
  });
  Take(wait);
  // Both fields are set to known values first, so the checks show that resolving a key frame
  // leaves them untouched.
  streamer().database.deliverFromSampleId = 0;
  streamer().database.resolvePending = false;
  EXPECT_EQ(Traced([&] { wait = Resolve(); }), "");
  EXPECT_EQ(wait, kNoFetch) << "a key frame needs nothing";
  EXPECT_EQ(DeliverFrom(), 0);
  EXPECT_FALSE(streamer().database.resolvePending);

  Traced([&] {
    wait = FetchNext(packet_, dataSet_, kZelFetchFirst, one, LocateCondition(pictures_[8].sampleId),
                     {});
  });
  Take(wait);
  const std::string range = "samples.sampleId between [" + std::to_string(pictures_[5].sampleId) +
                            "," + std::to_string(pictures_[8].sampleId) + "]";
  EXPECT_EQ(Traced([&] { wait = Resolve(); }), "RW(" + range + ")");
  // The batch starts at key frame 5, but the sample to deliver from is the differential picture
  // that was asked for, 8. The three before it are fetched because 8 cannot be decoded without
  // them.
  EXPECT_EQ(DeliverFrom(), pictures_[8].sampleId);
  EXPECT_TRUE(streamer().database.resolvePending);
  ZelAcceptResult result{};
  EXPECT_EQ(Take(wait, &result),
            (std::vector<int64_t>{pictures_[5].sampleId, pictures_[6].sampleId,
                                  pictures_[7].sampleId, pictures_[8].sampleId}));
  EXPECT_EQ(result.status, kZelAcceptBeginOfData);
  streamer().database.deliverFromSampleId = 0;
}

TEST_F(FetchStepsTest, ResolveDifferentialGoesOnFromADecodedRunOfItsKeyFrame) {
  const auto id = [&](std::size_t index) { return pictures_[index].sampleId; };
  struct Case {
    const char* name;
    DecodedRun decoded;
    std::size_t from;
    bool goesOn;
  };
  // A run is given by its key frame and the last sample decoded. With picture 8 as target, {5, 6}
  // leaves 7 and 8 to fetch. A run that already ends at 8 leaves nothing after it to go on with,
  // so the whole range from key frame 5 is fetched again.
  const Case cases[] = {
      {"nothing decoded", {}, 5, false},
      {"a run of the key frame before the picture", {id(5), id(6)}, 7, true},
      {"the key frame alone", {id(5), id(5)}, 6, true},
      {"a run that reached the picture", {id(5), id(8)}, 5, false},
      {"a run of another key frame", {id(0), id(3)}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BackLinkRange range = ResolveFrom(id(8), c.decoded);
    EXPECT_EQ(range.goesOn, c.goesOn);
    // The back link names the target's key frame even when the fetch itself begins later, after
    // the decoded run.
    EXPECT_EQ(range.backlink, id(5));
    EXPECT_EQ(DeliverFrom(), id(8));
    std::vector<int64_t> expected;
    for (std::size_t i = c.from; i <= 8; ++i) expected.push_back(id(i));
    EXPECT_EQ(Take(range.wait), expected);
    streamer().database.deliverFromSampleId = 0;
    streamer().database.resolvePending = false;
  }
}

TEST_F(FetchStepsTest, ResolveDifferentialGoesOnOnlyAFewPicturesAhead) {
  // One group of 40: far ahead of the decoded run a run from the key frame is sooner.
  store_.Record(4, EncodeClip(40, 40, kRecordingStart));
  const std::vector<RecordedPicture> group = store_.Channel(4);
  Open(4);
  const auto id = [&](std::size_t index) { return group[index].sampleId; };
  struct Case {
    const char* name;
    DecodedRun decoded;
    std::size_t target;
    bool goesOn;
  };
  // The third number is how many pictures the run holds, which gives the spacing of its ids. Five
  // pictures from id 0 to id 8 lie two apart, so target 20 is (20 - 8) / 2 = 6 pictures ahead, not
  // 12, and the run goes on. A lone key frame gives no spacing to measure.
  const Case cases[] = {
      {"as many pictures ahead as it goes on for", {id(0), id(2), 3}, 2 + kGoOnMostPictures, true},
      {"one more", {id(0), id(2), 3}, 3 + kGoOnMostPictures, false},
      {"far ahead", {id(0), id(2), 3}, 30, false},
      {"the key frame alone, far ahead", {id(0), id(0), 1}, 20, false},
      {"a run whose pictures lie two ids apart", {id(0), id(8), 5}, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BackLinkRange range = ResolveFrom(id(c.target), c.decoded);
    EXPECT_EQ(range.goesOn, c.goesOn);
    const std::vector<int64_t> fetched = Take(range.wait);
    ASSERT_FALSE(fetched.empty());
    // Relies on the ids of the channel being consecutive: going on starts at the id right after
    // the last decoded one.
    EXPECT_EQ(fetched.front(), c.goesOn ? c.decoded.lastSampleId + 1 : id(0));
    EXPECT_EQ(fetched.back(), id(c.target));
    streamer().database.deliverFromSampleId = 0;
    streamer().database.resolvePending = false;
  }
}

TEST_F(FetchStepsTest, TimeStepConditionFromRecordZero) {
  // Two records are fetched so that the test can tell which one the step is measured from: it is
  // the first, picture 3. At speed 2.5 the condition lies 100 ms after or before its time.
  const FetchRequest two = MakeFetchRequest(2, 0);
  HANDLE wait = kNoFetch;
  Traced([&] {
    wait = FetchNext(packet_, dataSet_, kZelFetchFirst, two, LocateCondition(pictures_[3].sampleId),
                     {});
  });
  Take(wait);
  std::u16string condition;
  const std::string trace = Traced([&] { condition = TimeStep(true, 2.5); });
  EXPECT_EQ(Narrow(condition),
            Narrow(TimeStepText(SampleSql::kKeyFrameFilter, true,
                                Orlib::TOrlibDateTime{pictures_[3].time + 100})));
  EXPECT_EQ(trace.rfind("FF:", 0), 0u) << trace;
  EXPECT_EQ(trace.back(), '\n');
  EXPECT_NE(trace.find("->"), std::string::npos);
  Traced([&] { condition = TimeStep(false, 2.5); });
  EXPECT_EQ(Narrow(condition),
            Narrow(TimeStepText(SampleSql::kKeyFrameFilter, false,
                                Orlib::TOrlibDateTime{pictures_[3].time - 100})));
  // A speed that is no positive finite number takes the smallest step: every key frame.
  for (double speed : {0.0, -3.0, std::nan(""), HUGE_VAL}) {
    Traced([&] { condition = TimeStep(true, speed); });
    EXPECT_EQ(Narrow(condition), Narrow(TimeStepText(SampleSql::kKeyFrameFilter, true,
                                                     Orlib::TOrlibDateTime{pictures_[3].time})));
  }
}

TEST_F(FetchStepsTest, FastBackwardStepBelow1601RaisesTheUnderflow) {
  // Channel 9 holds one picture, 50 ms above the lowest time. Speed 2.0 is a step of 80 ms, so
  // going back would reach -30 and fails, while going forward reaches 130, the milliseconds in the
  // expected text.
  Open(9);
  const FetchRequest one = MakeFetchRequest(1, 0);
  HANDLE wait = kNoFetch;
  Traced([&] { wait = FetchNext(packet_, dataSet_, kZelFetchFirst, one, u"", {}); });
  ASSERT_EQ(Take(wait).size(), 1u);
  // 80 ms back from 50 ms after 1601
  EXPECT_EQ(DateTimeFailure([&] { TimeStep(false, 2.0); }), kUnderflow);
  std::u16string forward;
  Traced([&] { forward = TimeStep(true, 2.0); });
  EXPECT_NE(Narrow(forward).find("\"1601/01/01 00:00:00,130\""), std::string::npos);
}

}  // namespace
}  // namespace Zel::Testing

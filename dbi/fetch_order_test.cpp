// The order of the rows of the component's fetch shapes on a real store of interleaved channels:
// whether a select runs along the channel's time index or along the primary key, a pinned
// channel's rows come in (Time, SampleId) order, batch after batch.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbi/test_store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI::Testing {
namespace {

struct Row {
  int64_t id;
  int64_t channel;
  uint64_t time;
  uint8_t differentialType;
};

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Channel 5 (the one played): 40 samples, a key frame every 5, some of them at the time of the
// one before (a recorder may append a sample at the channel's newest time). Channels 6 and 7 in
// between, at irregular steps and at times earlier and later than channel 5's, so that the ids
// of channel 5 have gaps of every size and its time order is not the store's.
class FetchOrderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    uint64_t time = kBaseTime;
    // Channel 6 starts before channel 5 and runs slower, channel 7 starts later and runs faster.
    uint64_t otherTimes[2] = {kBaseTime - 500, kBaseTime + 300};
    const uint64_t otherSteps[2] = {30, 55};
    for (int i = 0; i < 40; ++i) {
      if (i % 3 != 2) time += 40;
      const uint8_t type = i % 5 == 0 ? 0 : 1;
      rows_.push_back(Row{Record(5, time, type), 5, time, type});
      for (int j = 0; j < (i * 7) % 4; ++j) {
        const int other = (i + j) % 2;
        otherTimes[other] += otherSteps[other];
        const int64_t otherChannel = 6 + other;
        rows_.push_back(
            Row{Record(otherChannel, otherTimes[other], 0), otherChannel, otherTimes[other], 0});
      }
    }
    ASSERT_FALSE(HasFailure());
  }

  // Channel 5's rows that `match`, in (Time, SampleId) order, reversed for the descending kinds.
  std::vector<int64_t> Expected(const std::function<bool(const Row&)>& match,
                                bool descending) const {
    std::vector<Row> rows;
    for (const Row& row : rows_) {
      if (row.channel == 5 && match(row)) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.time != b.time ? a.time < b.time : a.id < b.id;
    });
    if (descending) std::reverse(rows.begin(), rows.end());
    std::vector<int64_t> ids;
    for (const Row& row : rows) ids.push_back(row.id);
    return ids;
  }

  // Channel 5's rows, in recording order.
  std::vector<Row> ChannelRows() const {
    std::vector<Row> rows;
    for (const Row& row : rows_) {
      if (row.channel == 5) rows.push_back(row);
    }
    return rows;
  }

  std::vector<Row> rows_;  // every recorded row, in recording order
};

std::string Text(int64_t value) { return std::to_string(value); }

TEST_P(FetchOrderTest, ShapesOfPlaybackAndTransferKeepTheChannelsTimeOrder) {
  const std::vector<Row> channel = ChannelRows();
  const std::string channelQuery =
      "select * from Samples with Samples.ChannelID=5 and Samples.Mediaclass=0";
  const Row& keyFrame = channel[10];  // a key frame
  const Row& target = channel[13];    // a differential picture three after it
  const Row& late = channel[37];
  const uint64_t until = channel[33].time;
  const std::string transferQuery = channelQuery + " and Samples.SampleId >= " + Text(keyFrame.id) +
                                    " and UTC(Samples.Time) < " + std::to_string(until);
  const std::string peekQuery = channelQuery + " and Samples.SampleId >= " + Text(keyFrame.id);
  struct Case {
    const char* name;
    std::string dataSet;
    std::optional<std::string> condition;  // none: a null text
    int32_t kind;
    uint32_t maxRecords;
    bool walk;  // kinds 0 and 1: batch after batch from each batch's bookmark to the end
    std::function<bool(const Row&)> match;
  };
  const auto all = [](const Row&) { return true; };
  const Case cases[] = {
      {"back-link range up to a differential picture", channelQuery,
       "samples.sampleId between [" + Text(keyFrame.id) + "," + Text(target.id) + "]", 2, 400,
       false, [&](const Row& row) { return row.id >= keyFrame.id && row.id <= target.id; }},
      {"back-link range, fewer records than it holds", channelQuery,
       "samples.sampleId between [" + Text(keyFrame.id) + "," + Text(late.id) + "]", 2, 3, false,
       [&](const Row& row) { return row.id >= keyFrame.id && row.id <= late.id; }},
      {"locate a sample", channelQuery, "Samples.SampleId=" + Text(target.id), 2, 32, false,
       [&](const Row& row) { return row.id == target.id; }},
      {"forward play from the start", channelQuery, std::nullopt, 0, 4, true, all},
      {"backward play from the end", channelQuery, std::nullopt, 1, 4, true, all},
      {"fast forward through key frames", channelQuery, " with Samples.DifferentialType=0 ", 0, 1,
       true, [](const Row& row) { return row.differentialType == 0; }},
      {"the picture at or before a time", channelQuery,
       "UTC(Samples.Time)<=" + std::to_string(target.time), 3, 1, false,
       [&](const Row& row) { return row.time <= target.time; }},
      {"transfer: first batch from the key frame, then onward", transferQuery, std::nullopt, 2, 4,
       false, [&](const Row& row) { return row.id >= keyFrame.id && row.time < until; }},
      {"transfer: onward batches", transferQuery, std::nullopt, 0, 4, true,
       [&](const Row& row) { return row.id >= keyFrame.id && row.time < until; }},
      {"recorded key frame peek", peekQuery, std::nullopt, 2, 1, false,
       [&](const Row& row) { return row.id >= keyFrame.id; }},
      {"the last from a SampleId on", peekQuery, std::nullopt, 3, 5, false,
       [&](const Row& row) { return row.id >= keyFrame.id; }},
      {"backward within a range", channelQuery,
       "samples.sampleId between [" + Text(keyFrame.id) + "," + Text(late.id) + "]", 1, 3, true,
       [&](const Row& row) { return row.id >= keyFrame.id && row.id <= late.id; }},
  };
  const uint64_t packet = NewPacket();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t dataSet = OpenDataSet(Wide(c.dataSet));
    const char* condition = c.condition ? c.condition->c_str() : nullptr;
    const bool descending = c.kind == 1 || c.kind == 3;
    std::vector<int64_t> expected = Expected(c.match, descending);
    std::vector<int64_t> got;
    if (c.walk) {
      std::vector<uint8_t> bookmark;
      for (int batch = 0; batch < 100; ++batch) {
        const Fetched fetched = Fetch(packet, dataSet, condition, c.kind, c.maxRecords, bookmark);
        got.insert(got.end(), fetched.ids.begin(), fetched.ids.end());
        if (fetched.ids.empty() || fetched.status != 0) break;
        bookmark = fetched.batchBookmark;
      }
    } else {
      got = Fetch(packet, dataSet, condition, c.kind, c.maxRecords).ids;
      if (expected.size() > c.maxRecords) expected.resize(c.maxRecords);
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FetchOrderTest, ::testing::ValuesIn(AllBackends()), BackendName);

}  // namespace
}  // namespace Zel::DBI::Testing

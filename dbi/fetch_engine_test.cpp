// The fetch engine's read-ahead, seen from inside: sequential batches are answered from it, a
// batch that reached the end is never reused, and answers stay those of a fresh select.
#include "dbi/fetch_engine.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "dbi/packet_core.h"
#include "dbi/query_parser.h"
#include "dbi/recorder.h"
#include "dbi/store.h"
#include "dbi/test_store.h"

namespace Zel::DBI {
namespace {

class FetchEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = "sqlite:" + (dir_.path() / "engine.db").string() + "?create";
    ASSERT_TRUE(Store::Open(text, &store_).ok());
    recorder_ = std::make_unique<Recorder>(store_, 2);
    for (int i = 0; i < 20; ++i) ids_.push_back(Write(i));
    ASSERT_TRUE(ParseSelectQuery("select * from Samples with Samples.ChannelID=2", &query_).ok());
    packet_ = std::make_shared<PacketCore>(store_->clock());
  }

  int64_t Write(int i) {
    const std::vector<uint8_t> sample =
        Testing::MakeSample(Testing::kBaseTime + static_cast<uint64_t>(i) * 40, i % 5 == 0 ? 0 : 1);
    int64_t id = 0;
    EXPECT_TRUE(recorder_->Write(sample, &id).ok());
    return id;
  }

  // Fetches onward from `bookmark` (none: the start); the ids and the status.
  std::vector<int64_t> Onward(std::optional<RowPosition>* bookmark, uint32_t* status) {
    return Onward(store_->engine(), *packet_, bookmark, status);
  }
  // The same on `engine` into `packet`; `waitMs`: how long an empty answer may wait for rows.
  std::vector<int64_t> Onward(FetchEngine& engine, PacketCore& packet,
                              std::optional<RowPosition>* bookmark, uint32_t* status,
                              uint32_t waitMs = 0) {
    FetchInputs inputs;
    inputs.dataSetCondition = query_.condition;
    inputs.columns = query_.columns;
    inputs.kind = FetchKind::kOnward;
    inputs.maxRecords = 4;
    inputs.minTransferTimeoutMs = waitMs;
    inputs.bookmark = *bookmark;
    engine.Submit(packet.BeginFetch(MakeFetchPlan(inputs, store_->dialect())));
    ZelAcceptResult result{};
    bool taken = false;
    EXPECT_TRUE(packet.Accept(10000, &result, &taken).ok());
    EXPECT_TRUE(taken);
    *status = result.status;
    std::vector<int64_t> ids;
    for (uint32_t i = 0; i < result.count; ++i) {
      int64_t id = 0;
      bool present = false;
      EXPECT_TRUE(packet.ReadInteger(i, 0, &id, &present).ok());
      ids.push_back(id);
    }
    if (result.count > 0) {
      RowPosition last;
      EXPECT_TRUE(packet.Position(kZelBatchBookmark, &last).ok());
      *bookmark = last;
    }
    return ids;
  }

  Testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Recorder> recorder_;
  SelectQuery query_;
  std::shared_ptr<PacketCore> packet_;
  std::vector<int64_t> ids_;
};

TEST_F(FetchEngineTest, SequentialBatchesAreAnsweredFromTheReadAhead) {
  std::optional<RowPosition> bookmark;
  std::vector<int64_t> seen;
  uint32_t status = 0;
  for (int turn = 0; turn < 10 && status != kZelAcceptEndOfData; ++turn) {
    const std::vector<int64_t> ids = Onward(&bookmark, &status);
    seen.insert(seen.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(seen, ids_);
  const FetchEngine::Statistics statistics = store_->engine().statistics();
  // Five batches of four (the fifth holds the last match): the four after the first are
  // read ahead (the last one's read-ahead reached the end and was of no use).
  EXPECT_GE(statistics.readAheadsStarted, 4u);
  EXPECT_GE(statistics.readAheadsUsed, 3u);
}

TEST_F(FetchEngineTest, ACallerThatHelpsGetsTheSameAnswers) {
  // Whether the caller or a worker runs a fetch (or the read-ahead it waits for) is a race;
  // the rows must not depend on it.
  int helped = 0;
  for (int round = 0; round < 30; ++round) {
    std::optional<RowPosition> bookmark;
    std::vector<int64_t> seen;
    uint32_t status = 0;
    for (int turn = 0; turn < 10 && status != kZelAcceptEndOfData; ++turn) {
      FetchInputs inputs;
      inputs.dataSetCondition = query_.condition;
      inputs.columns = query_.columns;
      inputs.kind = FetchKind::kOnward;
      inputs.maxRecords = 3;
      inputs.bookmark = bookmark;
      std::shared_ptr<FetchJob> job = packet_->BeginFetch(MakeFetchPlan(inputs, store_->dialect()));
      store_->engine().Submit(job);
      if (store_->engine().RunUnstartedOnCaller(job)) ++helped;
      ZelAcceptResult result{};
      bool taken = false;
      ASSERT_TRUE(packet_->Accept(10000, &result, &taken).ok());
      ASSERT_TRUE(taken);
      status = result.status;
      for (uint32_t i = 0; i < result.count; ++i) {
        int64_t id = 0;
        bool present = false;
        ASSERT_TRUE(packet_->ReadInteger(i, 0, &id, &present).ok());
        seen.push_back(id);
      }
      if (result.count > 0) {
        RowPosition last;
        ASSERT_TRUE(packet_->Position(kZelBatchBookmark, &last).ok());
        bookmark = last;
      }
    }
    ASSERT_EQ(seen, ids_) << "round " << round;
  }
  RecordProperty("helped", helped);
}

// More players than the read-aheads' limit holds, each reading the channel in batches of a size
// of its own (so that no two share a read-ahead), taking turns: every player still gets every
// row in order, and no read-ahead that was read is thrown away for a newer one.
TEST_F(FetchEngineTest, PlayersBeyondTheReadAheadLimitEachGetTheirRowsAndNothingReadIsDropped) {
  for (int i = 20; i < 200; ++i) ids_.push_back(Write(i));
  constexpr int kPlayers = 40;  // three read-aheads each would be 120
  struct Player {
    std::shared_ptr<PacketCore> packet;
    std::optional<RowPosition> bookmark;
    std::vector<int64_t> seen;
    bool done = false;
  };
  std::vector<Player> players(kPlayers);
  for (Player& player : players) player.packet = std::make_shared<PacketCore>(store_->clock());
  for (int turn = 0; turn < 150; ++turn) {
    for (size_t p = 0; p < players.size(); ++p) {
      Player& player = players[p];
      if (player.done) continue;
      FetchInputs inputs;
      inputs.dataSetCondition = query_.condition;
      inputs.columns = query_.columns;
      inputs.kind = FetchKind::kOnward;
      inputs.maxRecords = 2 + static_cast<uint32_t>(p);
      inputs.bookmark = player.bookmark;
      store_->engine().Submit(player.packet->BeginFetch(MakeFetchPlan(inputs, store_->dialect())));
    }
    for (Player& player : players) {
      if (player.done) continue;
      ZelAcceptResult result{};
      bool taken = false;
      ASSERT_TRUE(player.packet->Accept(10000, &result, &taken).ok());
      ASSERT_TRUE(taken);
      for (uint32_t i = 0; i < result.count; ++i) {
        int64_t id = 0;
        bool present = false;
        ASSERT_TRUE(player.packet->ReadInteger(i, 0, &id, &present).ok());
        player.seen.push_back(id);
      }
      if (result.count > 0) {
        RowPosition last;
        ASSERT_TRUE(player.packet->Position(kZelBatchBookmark, &last).ok());
        player.bookmark = last;
      }
      player.done = result.status == kZelAcceptEndOfData;
    }
  }
  for (const Player& player : players) {
    ASSERT_TRUE(player.done);
    EXPECT_EQ(player.seen, ids_);
  }
  const FetchEngine::Statistics statistics = store_->engine().statistics();
  EXPECT_EQ(statistics.readAheadsDropped, 0u);
  // The limit held chains back, but read-aheads still answered, and (ends aside) each one
  // started was used.
  EXPECT_GT(statistics.readAheadsUsed, 0u);
  EXPECT_GE(statistics.readAheadsUsed + uint64_t{3} * kPlayers, statistics.readAheadsStarted);
}

// Players on threads of their own, on an engine of three cores: a lone player reads ahead on the
// workers; two or more, who would keep every core busy reading ahead, each run their fetches
// on their own thread. Either way each gets every row in order.
TEST_F(FetchEngineTest, PlayersThatWouldKeepEveryCoreBusyRunTheirFetchesThemselves) {
  for (int i = 20; i < 120; ++i) ids_.push_back(Write(i));
  struct Case {
    int players;
    bool callersRun;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}, Case{4, true}}) {
    SCOPED_TRACE(c.players);
    FetchEngine engine(store_->backend(), *store_->clock(), 1, 3);
    // The players start together, so that each counts as fetching while the others do.
    std::atomic<int> ready{0};
    std::vector<std::vector<int64_t>> seen(static_cast<size_t>(c.players));
    std::vector<std::thread> threads;
    threads.reserve(seen.size());
    for (auto& ids : seen) {
      threads.emplace_back([&] {
        auto packet = std::make_shared<PacketCore>(store_->clock());
        std::optional<RowPosition> bookmark;
        uint32_t status = 0;
        ++ready;
        while (ready.load() < c.players) std::this_thread::yield();
        while (status != kZelAcceptEndOfData) {
          const std::vector<int64_t> batch = Onward(engine, *packet, &bookmark, &status);
          ids.insert(ids.end(), batch.begin(), batch.end());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& ids : seen) EXPECT_EQ(ids, ids_);
    const FetchEngine::Statistics statistics = engine.statistics();
    if (c.callersRun) {
      EXPECT_GT(statistics.runOnCaller, 0u);
    } else {
      EXPECT_EQ(statistics.runOnCaller, 0u);
      EXPECT_GT(statistics.readAheadsUsed, 0u);
    }
  }
}

// A fetch its caller runs that finds no row yet waits for new rows as any other, without
// holding its caller: the call returns at once and a row written later answers it.
TEST_F(FetchEngineTest, AFetchItsCallerRunsWaitsForNewRowsWithoutHoldingTheCaller) {
  FetchEngine engine(store_->backend(), *store_->clock(), 1, 3);
  std::optional<RowPosition> atEnd;
  uint32_t status = 0;
  while (status != kZelAcceptEndOfData) Onward(engine, *packet_, &atEnd, &status);
  // Another thread keeps fetching, so that two players count as fetching.
  std::atomic<bool> done{false};
  std::thread other([&] {
    auto packet = std::make_shared<PacketCore>(store_->clock());
    while (!done.load()) {
      std::optional<RowPosition> bookmark;
      uint32_t otherStatus = 0;
      Onward(engine, *packet, &bookmark, &otherStatus);
    }
  });
  while (engine.statistics().runOnCaller == 0) Onward(engine, *packet_, &atEnd, &status);
  FetchInputs inputs;
  inputs.dataSetCondition = query_.condition;
  inputs.columns = query_.columns;
  inputs.kind = FetchKind::kOnward;
  inputs.maxRecords = 4;
  inputs.minTransferTimeoutMs = 60000;
  inputs.bookmark = atEnd;
  const uint64_t before = engine.statistics().runOnCaller;
  engine.Submit(packet_->BeginFetch(MakeFetchPlan(inputs, store_->dialect())));
  EXPECT_GT(engine.statistics().runOnCaller, before);
  const int64_t added = Write(500);
  engine.NotifyNewData();  // as the store's monitor does for the store's own engine
  ZelAcceptResult result{};
  bool taken = false;
  ASSERT_TRUE(packet_->Accept(10000, &result, &taken).ok());
  ASSERT_TRUE(taken);
  ASSERT_EQ(result.count, 1u);
  int64_t id = 0;
  bool present = false;
  ASSERT_TRUE(packet_->ReadInteger(0, 0, &id, &present).ok());
  EXPECT_EQ(id, added);
  done = true;
  other.join();
}

TEST_F(FetchEngineTest, ABatchThatReachedTheEndIsNotReused) {
  std::optional<RowPosition> bookmark;
  uint32_t status = 0;
  for (int turn = 0; turn < 10 && status != kZelAcceptEndOfData; ++turn) Onward(&bookmark, &status);
  const std::optional<RowPosition> atEnd = bookmark;
  const int64_t added = Write(20);
  std::optional<RowPosition> again = atEnd;
  EXPECT_EQ(Onward(&again, &status), std::vector<int64_t>{added});
  EXPECT_EQ(status, kZelAcceptEndOfData);
}

TEST_F(FetchEngineTest, FetchesThatTheFirstWorkersCanTakeStartNoOtherWorker) {
  // Submitted as soon as a store opens: its first workers may not have reached the queue yet,
  // and they still count as the ones to take the fetches.
  for (int round = 0; round < 10; ++round) {
    std::shared_ptr<Store> fresh;
    const std::string text =
        "sqlite:" + (dir_.path() / ("fresh" + std::to_string(round) + ".db")).string() + "?create";
    ASSERT_TRUE(Store::Open(text, &fresh).ok());
    const uint64_t first = fresh->engine().statistics().workers;
    auto packet = std::make_shared<PacketCore>(fresh->clock());
    FetchInputs inputs;
    inputs.dataSetCondition = query_.condition;
    inputs.columns = query_.columns;
    inputs.kind = FetchKind::kFirst;
    inputs.maxRecords = 4;
    fresh->engine().Submit(packet->BeginFetch(MakeFetchPlan(inputs, fresh->dialect())));
    ZelAcceptResult result{};
    bool taken = false;
    ASSERT_TRUE(packet->Accept(10000, &result, &taken).ok());
    ASSERT_TRUE(taken);
    EXPECT_EQ(fresh->engine().statistics().workers, first) << "round " << round;
  }
}

}  // namespace
}  // namespace Zel::DBI

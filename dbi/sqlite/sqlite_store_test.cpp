// The query plans SQLite makes of the compiled fetches on the store's own schema: a range of
// SampleIds runs along the primary key, a time or a bookmark of the channel is sought in one of
// the channel's indexes, and no fetch sorts its rows.
#include "dbi/sqlite/sqlite_store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbi/fetch_plan.h"
#include "dbi/query_parser.h"
#include "dbi/sqlite/sqlite_handles.h"
#include "dbi/test_store.h"

namespace Zel::DBI::Sqlite {
namespace {

// The details of SQLite's plan of `query`, one per line.
std::string PlanOf(Connection& connection, const CompiledQuery& query) {
  StatementPtr statement;
  // With this prefix SQLite returns rows describing its plan and does not run the select, so a
  // store without samples is enough.
  const Status prepared = connection.Prepare("EXPLAIN QUERY PLAN " + query.sql, false, &statement);
  EXPECT_TRUE(prepared.ok()) << prepared.message() << " in " << query.sql;
  // EXPECT_TRUE records a failure without leaving the function, so this return keeps a statement
  // that did not prepare from being bound and stepped.
  if (!prepared.ok()) return {};
  EXPECT_TRUE(
      BindIntegers(connection, statement.get(), query.params.data(), query.params.size()).ok());
  std::string plan;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    // Column 3 of an EXPLAIN QUERY PLAN row is its readable detail. The null check matters because
    // building a std::string from a null pointer is undefined.
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 3));
    plan += std::string(detail != nullptr ? detail : "") + "\n";
  }
  return plan;
}

TEST(SqliteStore, FetchesOfTheComponentSeekInsteadOfWalkingTheChannel) {
  Testing::TempDir dir;
  const std::string path = (dir.path() / "store.db").string();
  std::unique_ptr<StoreBackend> backend;
  ASSERT_TRUE(OpenStore(path, OpenMode::kCreate, Settings{}, &backend).ok());
  std::unique_ptr<Connection> connection;
  ASSERT_TRUE(Connection::Open(path, SQLITE_OPEN_READONLY, "'" + path + "'", &connection).ok());

  SelectQuery channel;
  ASSERT_TRUE(
      ParseSelectQuery("select * from Samples with Samples.ChannelID=5 and Samples.Mediaclass=0",
                       &channel)
          .ok());
  SelectQuery transfer;
  ASSERT_TRUE(ParseSelectQuery("select * from Samples with Samples.ChannelID=5 and "
                               "Samples.Mediaclass=0 and Samples.SampleId >= 800 and "
                               "UTC(Samples.Time) < 13259307999999",
                               &transfer)
                  .ok());
  const RowPosition mark{812, 5, 13259307967089};
  struct Case {
    const char* name;
    const SelectQuery* dataSet;
    const char* condition;
    FetchKind kind;
    uint32_t maxRecords;
    std::optional<RowPosition> bookmark;
    const char* plan;       // the select's plan
    const char* probePlan;  // the plan of its look ahead (kinds 0 and 1), or null
  };
  const Case cases[] = {
      {"back-link range", &channel, "samples.sampleId between [800,812]", FetchKind::kFirst, 400,
       std::nullopt, "SEARCH Samples USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)\n", nullptr},
      {"locate", &channel, "Samples.SampleId=812", FetchKind::kFirst, 32, std::nullopt,
       "SEARCH Samples USING INTEGER PRIMARY KEY (rowid=?)\n", nullptr},
      {"transfer's first batch", &transfer, "", FetchKind::kFirst, 250, std::nullopt,
       "SEARCH Samples USING INTEGER PRIMARY KEY (rowid>?)\n", nullptr},
      {"transfer onward", &transfer, "", FetchKind::kOnward, 250, mark,
       "SEARCH Samples USING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND Time>? AND "
       "Time<?)\n",
       "SEARCH Samples USING COVERING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND "
       "Time>? AND Time<?)\n"},
      {"forward play", &channel, "", FetchKind::kOnward, 32, mark,
       "SEARCH Samples USING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND Time>?)\n",
       "SEARCH Samples USING COVERING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND "
       "Time>?)\n"},
      {"backward play", &channel, "", FetchKind::kBackward, 32, mark,
       "SEARCH Samples USING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND Time<?)\n",
       "SEARCH Samples USING COVERING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND "
       "Time<?)\n"},
      {"backward within a range", &channel, "samples.sampleId between [800,900]",
       FetchKind::kBackward, 32, mark,
       "SEARCH Samples USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)\n",
       "SEARCH Samples USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)\n"},
      {"the picture at or before a time", &channel,
       "UTC(Samples.Time)<=\"2021/03/04 05:06:07,089\"", FetchKind::kLast, 1, std::nullopt,
       "SEARCH Samples USING INDEX SamplesByTime (ChannelID=? AND Mediaclass=? AND Time<?)\n",
       nullptr},
      {"the last key frame", &channel, " with Samples.DifferentialType=0 ", FetchKind::kLast, 1,
       std::nullopt,
       "SEARCH Samples USING INDEX SamplesByKind (ChannelID=? AND Mediaclass=? AND "
       "DifferentialType=?)\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchInputs inputs;
    inputs.dataSetCondition = c.dataSet->condition;
    ASSERT_TRUE(ParseFetchCondition(c.condition, &inputs.fetchCondition).ok());
    inputs.columns = c.dataSet->columns;
    inputs.kind = c.kind;
    inputs.maxRecords = c.maxRecords;
    inputs.bookmark = c.bookmark;
    const FetchPlan plan = MakeFetchPlan(inputs, kSqliteDialect);
    EXPECT_EQ(PlanOf(*connection, plan.query), c.plan) << plan.query.sql;
    if (c.probePlan != nullptr) {
      EXPECT_EQ(PlanOf(*connection, plan.probe), c.probePlan) << plan.probe.sql;
    }
  }
}

}  // namespace
}  // namespace Zel::DBI::Sqlite

// The compiler from condition trees to parameterized SQL: the exact texts of the main shapes,
// values only as parameters, and the dialect table.
#include "dbi/sql_compiler.h"

#include <gtest/gtest.h>

#include "dbi/query_parser.h"

namespace Zel::DBI {
namespace {

// The tests turn condition text into trees with the real parser, fill a FetchShape and compare
// what CompileFetch returns with a literal SQL text and parameter list. A table covers the SQLite
// shapes, and single tests cover a foreign bookmark, the absence of values in the text,
// position-only selects and the PostgreSQL dialect. The comparisons are mostly exact, so a change
// of spacing, term order or placeholder numbering in the compiler shows up here even when the SQL
// would mean the same.
constexpr const char* kAllColumns =
    "SELECT \"SampleId\", \"ChannelID\", \"Mediaclass\", \"Time\", \"DifferentialType\", "
    "\"BackLink\", length(\"SampleData\") FROM \"Samples\"";

// EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. A text that
// fails to parse is therefore reported with its wording, and the test goes on with whatever the
// condition then holds.
Condition Parse(const char* text) {
  Condition condition;
  EXPECT_TRUE(ParseFetchCondition(text, &condition).ok()) << text;
  return condition;
}

// The expected texts pin how the order is chosen. With a channel, rows run by Time and then
// SampleId, unless SampleId is bounded at the end where the scan starts. That gives SampleId order
// and the NOT INDEXED hint, but a one-sided SampleId bound yields to a Time bound at the same end.
// A range closed on both sides keeps SampleId order even with the bookmark's time present.
TEST(SqlCompiler, ShapesOfTheComponentsFetches) {
  // FetchShape keeps plain pointers to conditions, so these locals have to outlive each
  // CompileFetch call below.
  const Condition channel = Parse("Samples.ChannelID=12 and Samples.Mediaclass=0");
  const Condition keyFrames = Parse(" with Samples.DifferentialType=0 ");
  // The lower-case spelling also checks that column names are matched without regard to case,
  // since the expected SQL says "SampleId".
  const Condition range = Parse("samples.sampleId between [805,812]");
  const Condition locate = Parse("Samples.SampleId=812");
  // The transfer's sample query: from a key frame's SampleId, up to a time.
  const Condition transfer = Parse(
      "Samples.ChannelID=12 and Samples.Mediaclass=0 and Samples.SampleId >= 805 and "
      "UTC(Samples.Time) < 9000");
  // Both columns have a lower bound here, so an ascending scan could start from either; the
  // expected text seeks the time.
  const Condition fromIdAndTime = Parse("SampleId >= 805 and Time >= 9000");
  // An upper bound matters to a descending scan only: kLast can start at 805 and walk down.
  const Condition upToId = Parse("SampleId <= 805");
  const Condition notId = Parse("SampleId <> 805");
  // The fields are SampleId, ChannelID and Time, in that order. Channel 12 is the one the
  // conditions pin, which is what lets the compiler use 5000 as a time bound.
  const RowPosition mark{812, 12, 5000};
  struct Case {
    const char* name;
    const Condition* dataSet;
    const Condition* fetch;
    FetchKind kind;
    std::optional<RowPosition> bookmark;
    uint32_t limit;
    std::string sql;
    // Listed in placeholder order: data set condition, fetch condition, bookmark, then limit.
    std::vector<int64_t> params;
  };
  // For the onward case, the channel condition gives ?1=12 and ?2=0, the bookmark adds Time >= ?3
  // with 5000 and SampleId > ?4 with 812, and the limit 33 becomes ?5. Backward turns both
  // comparisons and both sort directions round and keeps the same parameters. The SampleId
  // comparison is strict, so the bookmarked row itself does not come back.
  const Case cases[] = {
      {"last key frame",
       &channel,
       &keyFrames,
       FetchKind::kLast,
       std::nullopt,
       1,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"DifferentialType\" = ?3"
           " ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT ?4",
       {12, 0, 0, 1}},
      {"onward from a bookmark of the channel",
       &channel,
       nullptr,
       FetchKind::kOnward,
       mark,
       33,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"Time\" >= ?3 AND"
           " \"SampleId\" > ?4 ORDER BY \"Time\" ASC, \"SampleId\" ASC LIMIT ?5",
       {12, 0, 5000, 812, 33}},
      {"backward from a bookmark",
       &channel,
       nullptr,
       FetchKind::kBackward,
       mark,
       33,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"Time\" <= ?3 AND"
           " \"SampleId\" < ?4 ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT ?5",
       {12, 0, 5000, 812, 33}},
      {"back-link range: along the primary key",
       &channel,
       &range,
       FetchKind::kFirst,
       std::nullopt,
       400,
       std::string(kAllColumns) +
           " NOT INDEXED WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\""
           " BETWEEN ?3 AND ?4 ORDER BY \"SampleId\" ASC LIMIT ?5",
       {12, 0, 805, 812, 400}},
      {"locate",
       &channel,
       &locate,
       FetchKind::kFirst,
       std::nullopt,
       32,
       std::string(kAllColumns) +
           " NOT INDEXED WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" = ?3"
           " ORDER BY \"SampleId\" ASC LIMIT ?4",
       {12, 0, 812, 32}},
      {"transfer's first batch: from a SampleId, time bounded above only",
       &transfer,
       nullptr,
       FetchKind::kFirst,
       std::nullopt,
       250,
       std::string(kAllColumns) +
           " NOT INDEXED WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" >= ?3"
           " AND \"Time\" < ?4 ORDER BY \"SampleId\" ASC LIMIT ?5",
       {12, 0, 805, 9000, 250}},
      {"transfer onward from a bookmark: the bookmark's time is sought",
       &transfer,
       nullptr,
       FetchKind::kOnward,
       mark,
       251,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" >= ?3"
           " AND \"Time\" < ?4 AND \"Time\" >= ?5 AND \"SampleId\" > ?6"
           " ORDER BY \"Time\" ASC, \"SampleId\" ASC LIMIT ?7",
       {12, 0, 805, 9000, 5000, 812, 251}},
      {"from a SampleId and a time: the time is sought",
       &channel,
       &fromIdAndTime,
       FetchKind::kFirst,
       std::nullopt,
       1,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" >= ?3"
           " AND \"Time\" >= ?4 ORDER BY \"Time\" ASC, \"SampleId\" ASC LIMIT ?5",
       {12, 0, 805, 9000, 1}},
      {"the last from a SampleId on: the scan starts at the channel's end",
       &transfer,
       nullptr,
       FetchKind::kLast,
       std::nullopt,
       1,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" >= ?3"
           " AND \"Time\" < ?4 ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT ?5",
       {12, 0, 805, 9000, 1}},
      {"the last up to a SampleId",
       &channel,
       &upToId,
       FetchKind::kLast,
       std::nullopt,
       1,
       std::string(kAllColumns) +
           " NOT INDEXED WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" <= ?3"
           " ORDER BY \"SampleId\" DESC LIMIT ?4",
       {12, 0, 805, 1}},
      {"backward within a range from a bookmark",
       &channel,
       &range,
       FetchKind::kBackward,
       mark,
       33,
       std::string(kAllColumns) +
           " NOT INDEXED WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\""
           " BETWEEN ?3 AND ?4 AND \"Time\" <= ?5 AND \"SampleId\" < ?6"
           " ORDER BY \"SampleId\" DESC LIMIT ?7",
       {12, 0, 805, 812, 5000, 812, 33}},
      {"a SampleId that is not: no bound",
       &channel,
       &notId,
       FetchKind::kFirst,
       std::nullopt,
       1,
       std::string(kAllColumns) +
           " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2 AND \"SampleId\" <> ?3"
           " ORDER BY \"Time\" ASC, \"SampleId\" ASC LIMIT ?4",
       {12, 0, 805, 1}},
      {"no channel: SampleId order, bookmark without time",
       nullptr,
       &range,
       FetchKind::kOnward,
       mark,
       2,
       std::string(kAllColumns) + " WHERE \"SampleId\" BETWEEN ?1 AND ?2 AND \"SampleId\" > ?3"
                                  " ORDER BY \"SampleId\" ASC LIMIT ?4",
       {805, 812, 812, 2}},
      {"kinds 2 and 3 ignore the bookmark",
       &channel,
       nullptr,
       FetchKind::kFirst,
       mark,
       5,
       std::string(kAllColumns) + " WHERE \"ChannelID\" = ?1 AND \"Mediaclass\" = ?2"
                                  " ORDER BY \"Time\" ASC, \"SampleId\" ASC LIMIT ?3",
       {12, 0, 5}},
      {"everything",
       nullptr,
       nullptr,
       FetchKind::kBackward,
       std::nullopt,
       7,
       std::string(kAllColumns) + " ORDER BY \"SampleId\" DESC LIMIT ?1",
       {7}},
  };
  // The expectations don't stop the loop, so one run reports every failing case, and the trace
  // adds the case's name to each message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchShape shape;
    shape.dataSetCondition = c.dataSet;
    shape.fetchCondition = c.fetch;
    shape.kind = c.kind;
    shape.bookmark = c.bookmark;
    shape.limit = c.limit;
    const CompiledQuery query = CompileFetch(shape, kSqliteDialect);
    EXPECT_EQ(query.sql, c.sql);
    EXPECT_EQ(query.params, c.params);
  }
}

// A time from channel 13 says nothing about positions in channel 12, so only the SampleId part of
// the bookmark may be used. The parameters are then 12 for the channel, 40 for SampleId and the
// default limit 1, with 5000 absent.
TEST(SqlCompiler, BookmarkOfAnotherChannelAddsNoTimeBound) {
  const Condition channel = Parse("Samples.ChannelID=12");
  FetchShape shape;
  shape.dataSetCondition = &channel;
  shape.kind = FetchKind::kOnward;
  shape.bookmark = RowPosition{40, 13, 5000};
  const CompiledQuery query = CompileFetch(shape, kSqliteDialect);
  EXPECT_EQ(query.sql.find("\"Time\" >="), std::string::npos) << query.sql;
  EXPECT_EQ(query.params, (std::vector<int64_t>{12, 40, 1}));
}

TEST(SqlCompiler, ValuesNeverEnterTheText) {
  // The quoted time reaches the parameters as the integer 13259307967089, and a negative channel
  // keeps its sign there.
  const Condition condition = Parse(
      "Samples.ChannelID=-424242 and UTC(Samples.Time) < \"2021/03/04 05:06:07,089\" and "
      "BackLink <> 777777");
  FetchShape shape;
  shape.fetchCondition = &condition;
  shape.limit = 31337;
  shape.withBlob = false;
  const CompiledQuery query = CompileFetch(shape, kSqliteDialect);
  // The channel is searched for without its minus sign, so its digits would be found in either
  // form. The limit is in the list because it has to be a parameter as well.
  for (const char* value : {"424242", "13259307967089", "777777", "31337"}) {
    EXPECT_EQ(query.sql.find(value), std::string::npos) << value << " in " << query.sql;
  }
  // Without the blob, the column may not appear even inside length().
  EXPECT_EQ(query.sql.find("SampleData"), std::string::npos);
  EXPECT_EQ(query.params, (std::vector<int64_t>{-424242, 13259307967089, 777777, 31337}));
}

// The offset is bound after the limit, as ?6. The other shapes leave it at 0, and their texts have
// no OFFSET clause at all.
TEST(SqlCompiler, PositionsOnlySelectsWhatTheIndexesHold) {
  const Condition channel = Parse("Samples.ChannelID=12 and Samples.Mediaclass=0");
  FetchShape shape;
  shape.dataSetCondition = &channel;
  shape.kind = FetchKind::kOnward;
  shape.bookmark = RowPosition{812, 12, 5000};
  shape.limit = 2;
  shape.offset = 31;
  // withBlob is still true by default here, so this also shows that positionsOnly takes precedence
  // over it.
  shape.positionsOnly = true;
  const CompiledQuery query = CompileFetch(shape, kSqliteDialect);
  EXPECT_EQ(query.sql,
            "SELECT \"SampleId\", \"ChannelID\", \"Time\" FROM \"Samples\" WHERE \"ChannelID\" = ?1"
            " AND \"Mediaclass\" = ?2 AND \"Time\" >= ?3 AND \"SampleId\" > ?4"
            " ORDER BY \"Time\" ASC, \"SampleId\" ASC LIMIT ?5 OFFSET ?6");
  EXPECT_EQ(query.params, (std::vector<int64_t>{12, 0, 5000, 812, 2, 31}));
}

// This is the back-link range of the SQLite table in the other dialect. The order is still by
// SampleId, but a null primaryKeyOnly leaves out the hint and a null blobLengthFunction selects
// SampleData itself.
TEST(SqlCompiler, PostgresDialectOrdersARangeBySampleIdWithoutAHint) {
  const Condition channel = Parse("Samples.ChannelID=12 and Samples.Mediaclass=0");
  const Condition range = Parse("samples.sampleId between [805,812]");
  FetchShape shape;
  shape.dataSetCondition = &channel;
  shape.fetchCondition = &range;
  shape.limit = 400;
  const CompiledQuery query = CompileFetch(shape, kPostgresDialect);
  EXPECT_EQ(query.sql,
            "SELECT \"SampleId\", \"ChannelID\", \"Mediaclass\", \"Time\", \"DifferentialType\", "
            "\"BackLink\", \"SampleData\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND"
            " \"Mediaclass\" = $2 AND \"SampleId\" BETWEEN $3 AND $4 ORDER BY \"SampleId\" ASC"
            " LIMIT $5");
}

TEST(SqlCompiler, PostgresDialectNumbersPlaceholdersWithDollars) {
  const Condition condition = Parse("SampleId = 3 and Time <> 4");
  FetchShape shape;
  shape.fetchCondition = &condition;
  shape.limit = 1;
  const CompiledQuery query = CompileFetch(shape, kPostgresDialect);
  // Only fragments are compared, so this test stays indifferent to the ordering chosen for the
  // query.
  EXPECT_NE(query.sql.find("\"SampleId\" = $1 AND \"Time\" <> $2"), std::string::npos) << query.sql;
  EXPECT_NE(query.sql.find("LIMIT $3"), std::string::npos) << query.sql;
  // The leading comma and space rule out a wrapped column: length("SampleData") would not match.
  EXPECT_NE(query.sql.find(", \"SampleData\" FROM"), std::string::npos) << query.sql;
}

}  // namespace
}  // namespace Zel::DBI

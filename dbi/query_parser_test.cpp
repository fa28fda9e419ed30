// The query language: texts that parse into the expected trees, and malformed texts refused
// with a message that names what and where.
#include "dbi/query_parser.h"

#include <limits>

#include <gtest/gtest.h>

#include "dbi/query_lexer.h"

namespace Zel::DBI {
namespace {

// Checks the two entry points of the parser with tables of texts and one wide text, comparing the
// tree or the error message with what is expected. Compare and Between build the expected terms
// and ExpectTerms compares them; Terms and Columns make texts long enough to meet the limits.
// kTime is the quoted time as store time: 1614834367 seconds since 1970 plus the 11644473600
// seconds from 1601 to 1970 make 13259307967, and the 089 milliseconds follow.
constexpr int64_t kTime = 13259307967089;  // "2021/03/04 05:06:07,089"

// high is 0 because the parser leaves it at its default for a comparison, and ExpectTerms compares
// it for both kinds.
Term Compare(Column column, CompareOp op, int64_t value) {
  return Term{Term::Kind::kCompare, column, op, value, 0};
}
// kEq only fills the place of op, which 'between' does not use. The values go in by position, so
// swapping value and high in Term would still compile, as both have the same type.
Term Between(Column column, int64_t low, int64_t high) {
  return Term{Term::Kind::kBetween, column, CompareOp::kEq, low, high};
}

// Returns nothing because ASSERT_EQ needs a void function. That assertion leaves only this helper,
// so the calling test goes on to its next case.
void ExpectTerms(const Condition& condition, const std::vector<Term>& expected) {
  // Guards the loop: with fewer parsed terms than expected, the indexing would run past the end.
  ASSERT_EQ(condition.terms.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(condition.terms[i].kind, expected[i].kind);
    EXPECT_EQ(condition.terms[i].column, expected[i].column);
    if (expected[i].kind == Term::Kind::kCompare) {
      EXPECT_EQ(condition.terms[i].op, expected[i].op);
    }
    EXPECT_EQ(condition.terms[i].value, expected[i].value);
    EXPECT_EQ(condition.terms[i].high, expected[i].high);
  }
}

TEST(QueryParser, FetchConditions) {
  struct Case {
    const char* text;
    std::vector<Term> terms;
  };
  // "[ 9 , -2 ]" keeps its reversed ends, 9 as the low and -2 as the high one. The smallest 64-bit
  // value must be read with its sign, since 9223372036854775808 alone does not fit. The start of
  // 1601 is store time 0. Time is accepted with or without UTC() and also compares with a bare
  // integer.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {" with Samples.DifferentialType=0 ",
       {Compare(Column::kDifferentialType, CompareOp::kEq, 0)}},
      {" with Samples.DifferentialType=0  and UTC(Samples.Time)>= \"2021/03/04 05:06:07,089\"",
       {Compare(Column::kDifferentialType, CompareOp::kEq, 0),
        Compare(Column::kTime, CompareOp::kGe, kTime)}},
      {" with Samples.DifferentialType=0  and UTC(Samples.Time)<= \"2021/03/04 05:06:07,089\"",
       {Compare(Column::kDifferentialType, CompareOp::kEq, 0),
        Compare(Column::kTime, CompareOp::kLe, kTime)}},
      {"Samples.SampleId=812", {Compare(Column::kSampleId, CompareOp::kEq, 812)}},
      {"samples.sampleId between [805,812]", {Between(Column::kSampleId, 805, 812)}},
      {"UTC(Samples.Time)>= \"2021/03/04 05:06:07,089\" and Samples.DifferentialType=0",
       {Compare(Column::kTime, CompareOp::kGe, kTime),
        Compare(Column::kDifferentialType, CompareOp::kEq, 0)}},
      {"WITH samples.CHANNELID <> -3", {Compare(Column::kChannelID, CompareOp::kNe, -3)}},
      {"Time<5 AND BackLink <= 7 and Mediaclass>0 And UTC ( Time ) > 1",
       {Compare(Column::kTime, CompareOp::kLt, 5), Compare(Column::kBackLink, CompareOp::kLe, 7),
        Compare(Column::kMediaclass, CompareOp::kGt, 0),
        Compare(Column::kTime, CompareOp::kGt, 1)}},
      {"\tSampleId\n=\r\n-9223372036854775808",
       {Compare(Column::kSampleId, CompareOp::kEq, std::numeric_limits<int64_t>::min())}},
      {"SampleId between [ 9 , -2 ]", {Between(Column::kSampleId, 9, -2)}},
      {"Time = \"1601/01/01 00:00:00,000\"", {Compare(Column::kTime, CompareOp::kEq, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Condition condition;
    const Status status = ParseFetchCondition(c.text, &condition);
    // Ends the whole test at the first text that does not parse, since its terms would say
    // nothing.
    ASSERT_TRUE(status.ok()) << status.message();
    ExpectTerms(condition, c.terms);
  }
}

TEST(QueryParser, SelectQueries) {
  // Written out instead of counted up, so a change in the numbering of Column shows as a failure.
  const std::vector<Column> all = {
      Column::kSampleId,         Column::kChannelID, Column::kMediaclass, Column::kTime,
      Column::kDifferentialType, Column::kBackLink,  Column::kSampleData};
  struct Case {
    const char* text;
    std::vector<Column> columns;
    std::vector<Term> terms;
  };
  // The time range of the second case spans one millisecond: ",090" is kTime + 1. In the last case
  // the columns must come back in the order of the text, not of the table. SampleData may be
  // selected, though a condition refuses it.
  const Case cases[] = {
      {"select * from Samples with Samples.ChannelID=12 and Samples.Mediaclass=0",
       all,
       {Compare(Column::kChannelID, CompareOp::kEq, 12),
        Compare(Column::kMediaclass, CompareOp::kEq, 0)}},
      {"select SampleId, BackLink from Samples with Samples.ChannelID=-1 and "
       "Samples.Mediaclass=0 and UTC(Samples.Time) >= \"2021/03/04 05:06:07,089\" and "
       "UTC(Samples.Time) < \"2021/03/04 05:06:07,090\"",
       {Column::kSampleId, Column::kBackLink},
       {Compare(Column::kChannelID, CompareOp::kEq, -1),
        Compare(Column::kMediaclass, CompareOp::kEq, 0),
        Compare(Column::kTime, CompareOp::kGe, kTime),
        Compare(Column::kTime, CompareOp::kLt, kTime + 1)}},
      {"select * from Samples with Samples.ChannelID=0 and Samples.Mediaclass=0 and "
       "Samples.SampleId >= 5",
       all,
       {Compare(Column::kChannelID, CompareOp::kEq, 0),
        Compare(Column::kMediaclass, CompareOp::kEq, 0),
        Compare(Column::kSampleId, CompareOp::kGe, 5)}},
      {"SELECT * FROM samples", all, {}},
      {"select time,SAMPLEDATA , sampleid from Samples",
       {Column::kTime, Column::kSampleData, Column::kSampleId},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SelectQuery query;
    const Status status = ParseSelectQuery(c.text, &query);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(query.columns, c.columns);
    ExpectTerms(query.condition, c.terms);
  }
}

TEST(QueryParser, MalformedTextsNameWhatAndWhere) {
  struct Case {
    bool select;
    const char* text;
    const char* message;  // a part of the expected message
  };
  // Offsets count from 0 and point at the refused token: in "SampleId between [1 2]" the bracket
  // is at 17, the 1 at 18 and the 2, found where a comma belongs, at 20. At the end of the text
  // the offset is its length, 11 for "SampleId = " with its trailing blank. The lexer refuses ';',
  // whereas 'or' is a proper identifier that only the parser rejects. 2021/02/29 fails because
  // 2021 is no leap year.
  const Case cases[] = {
      {false, "Samples.Foo=1", "unknown column 'Foo' at offset 8"},
      {true, "select * from Samples with Foo=1", "unknown column 'Foo' at offset 27"},
      {true, "select Foo from Samples", "unknown column 'Foo' at offset 7"},
      {true, "select * from Sample", "unknown table 'Sample' at offset 14"},
      {false, "Other.SampleId=1", "unknown table 'Other' at offset 0"},
      {false, "Samples.=1", "expected a column name after 'Samples.', found '=' at offset 8"},
      {false,
       "SampleId = ", "expected an integer or a quoted time text, found end of text at offset 11"},
      {false, "SampleId 5", "expected a comparison operator or 'between', found '5' at offset 9"},
      {false, "SampleId=1 or SampleId=2", "unexpected 'or' at offset 11"},
      {false, "SampleId=1 and", "expected a column name, found end of text at offset 14"},
      {false, "with", "expected a column name, found end of text at offset 4"},
      {false, "UTC(SampleId)>=1",
       "UTC() applies to the column Time only, not 'SampleId' at offset 4"},
      {false, "UTC(Time>=1", "expected ')' after UTC(Time, found '>=' at offset 8"},
      {false, "SampleData=1", "cannot be compared at offset 0"},
      {false, "Time>=\"2021/13/04 05:06:07,089\"", "at offset 6 is not a calendar time"},
      {false, "Time>=\"2021/02/29 05:06:07,089\"", "at offset 6 is not a calendar time"},
      {false, "Time>=\"2021/03/04 24:00:00,000\"", "at offset 6 is not a calendar time"},
      {false, "Time>=\"1600/12/31 23:59:59,999\"", "at offset 6 is not a calendar time"},
      {false, "Time>=\"2021-03-04 05:06:07,089\"",
       "malformed time text \"2021-03-04 05:06:07,089\" at offset 6"},
      {false, "Time>=\"2021/03/04 05:06:07.089\"", "malformed time text"},
      {false, "Time>=\"2021/3/4 05:06:07,089\"", "malformed time text"},
      {false, "Time>=\"2021/03/04 05:06:07,089", "unterminated time text at offset 6"},
      {false, "SampleId=99999999999999999999", "out of the 64-bit range at offset 9"},
      {false, "SampleId=9223372036854775808", "out of the 64-bit range at offset 9"},
      {false, "SampleId=12abc", "malformed number '12a' at offset 9"},
      {false, "SampleId between [1 2]", "expected ',' in 'between', found '2' at offset 20"},
      {false, "SampleId between 1,2]", "expected '[' after 'between', found '1' at offset 17"},
      {false, "SampleId between [a,2]",
       "expected the low integer of 'between', found 'a' at offset 18"},
      {false, "SampleId between [1,2",
       "expected ']' closing 'between', found end of text at offset 21"},
      {false, "SampleId=1;", "unexpected character ';' at offset 10"},
      {false, "SampleId=-", "unexpected character '-' at offset 9"},
      {true, "select from Samples", "expected '*' or a column name, found 'from' at offset 7"},
      {true, "select * Samples", "expected 'from', found 'Samples' at offset 9"},
      {true, "select * from Samples with",
       "expected a column name, found end of text at offset 26"},
      {true, "select * from Samples where SampleId=1", "unexpected 'where' at offset 22"},
      {true, "delete from Samples", "expected 'select', found 'delete' at offset 0"},
      {true, "select * from Samples; drop table Samples", "unexpected character ';' at offset 21"},
      {true, "", "expected 'select', found end of text at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Status status;
    if (c.select) {
      SelectQuery query;
      status = ParseSelectQuery(c.text, &query);
    } else {
      Condition condition;
      status = ParseFetchCondition(c.text, &condition);
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), StatusCode::kQuerySyntax);
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status.message();
  }
}

// The wide letter becomes the single byte 0x80 at index 19: "SampleId=1 and " takes 15 characters
// and "Zeit" four. The lexer refuses the text there, though the first term is well formed. In
// UTF-8 the letter would take two bytes and shift the offsets after it.
TEST(QueryParser, WideTextsKeepOffsetsInCodeUnits) {
  const std::string narrow = NarrowForParsing(u"SampleId=1 and Zeit\u00e4=2");
  Condition condition;
  const Status status = ParseFetchCondition(narrow, &condition);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.message().find("non-ASCII or control character at offset 19"), std::string::npos)
      << status.message();
}

}  // namespace
}  // namespace Zel::DBI

namespace Zel::DBI {
namespace {

// `count` terms "SampleId>=N" joined by "and".
std::string Terms(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    // Terms(2) gives "SampleId>=0 and SampleId>=1". The std::string around the name is needed, as
    // the conditional yields a plain pointer and two pointers cannot be added.
    text += (i == 0 ? "" : " and ") + std::string("SampleId>=") + std::to_string(i);
  }
  return text;
}

// Repeats a single name, which works because the parser accepts duplicates and counts each against
// the limit.
std::string Columns(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ", ") + std::string("SampleId");
  return text;
}

TEST(QueryParser, TextsAreBoundedInTermsColumnsAndLength) {
  struct Case {
    bool select;
    std::string text;
    const char* message;  // empty: parses
  };
  // For terms and columns, the limit itself parses and one more fails. Terms(2000) has 36885
  // characters, well under 262144, so the term limit answers; Terms(40000) has 788885, and the
  // length check comes first. The two texts padded with blanks would parse if they were shorter,
  // so only their length refuses them.
  const Case cases[] = {
      {false, Terms(kMaxConditionTerms), ""},
      {false, Terms(kMaxConditionTerms + 1), "a condition has at most 1000 terms"},
      {false, Terms(2000), "a condition has at most 1000 terms; another begins at offset"},
      {false, Terms(40000), "a query text has at most 262144 characters; this one has"},
      {true, "select * from Samples with " + Terms(kMaxConditionTerms + 1), "at most 1000 terms"},
      {true, "select " + Columns(kMaxSelectColumns) + " from Samples", ""},
      {true, "select " + Columns(kMaxSelectColumns + 1) + " from Samples",
       "a select names at most 64 columns"},
      {false, std::string(kMaxQueryBytes + 1, ' '), "a query text has at most 262144 characters"},
      {true, "select * from Samples" + std::string(kMaxQueryBytes, ' '), "at most 262144"},
  };
  for (const Case& c : cases) {
    // Cuts the trace to 60 characters, as the longest texts here run to hundreds of thousands.
    SCOPED_TRACE(c.text.substr(0, 60));
    Status status;
    if (c.select) {
      SelectQuery query;
      status = ParseSelectQuery(c.text, &query);
    } else {
      Condition condition;
      status = ParseFetchCondition(c.text, &condition);
    }
    if (*c.message == '\0') {
      EXPECT_TRUE(status.ok()) << status.message();
      // The checks below want a failure, so a case that should parse must leave the loop body
      // here.
      continue;
    }
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), StatusCode::kQuerySyntax);
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status.message();
  }
}

}  // namespace
}  // namespace Zel::DBI

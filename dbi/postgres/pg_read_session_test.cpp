// A PostgreSQL read session: rows stream in order and a visitor may stop early; a server that
// goes away in the middle of a select fails it with a message that names the cause (and no
// password), and the session works again at its next select.
#include "dbi/postgres/pg_read_session.h"

#include <gtest/gtest.h>

#include "dbi/postgres/pg_store.h"
#include "dbi/postgres/pg_test_support.h"

namespace Zel::DBI::Postgres {
namespace {

class PgReadSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Testing::TestServerUri().empty()) GTEST_SKIP() << Testing::kNoServerReason;
    std::string error;
    ASSERT_TRUE(schema_.Create(&error)) << error;
    applicationName_ = schema_.name() + "_reader";
    // A password the trusted test role never needs: it must appear in no message.
    const std::string text = Testing::WithParameter(schema_.ConnectionText(true, applicationName_),
                                                    "password=Unsent-pw-5");
    const Status opened = OpenStore(text, &backend_);
    ASSERT_TRUE(opened.ok()) << opened.message();
    const Status session = backend_->OpenReadSession(&session_);
    ASSERT_TRUE(session.ok()) << session.message();
  }

  // Integers 1..count, made one at a time while they are sent (a set-returning function in
  // the select list streams; in FROM it would be made whole first).
  static CompiledQuery Series(int64_t count) {
    return CompiledQuery{
        "SELECT g, g, g, g, g, g FROM (SELECT generate_series(1::bigint, $1) AS g) AS series",
        {count}};
  }

  Testing::TestSchema schema_;
  std::string applicationName_;
  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<ReadSession> session_;
};

TEST_F(PgReadSessionTest, RowsStreamInOrderAndTheVisitorMayStopEarly) {
  std::vector<int64_t> seen;
  ASSERT_TRUE(session_
                  ->Select(Series(1000),
                           [&](const RowCursor& row) {
                             seen.push_back(row.Integer(0));
                             return true;
                           })
                  .ok());
  ASSERT_EQ(seen.size(), 1000u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int64_t>(i + 1));

  // Stopping after three rows of ten million leaves the session ready at once.
  seen.clear();
  ASSERT_TRUE(session_
                  ->Select(Series(10000000),
                           [&](const RowCursor& row) {
                             seen.push_back(row.Integer(0));
                             return seen.size() < 3;
                           })
                  .ok());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3}));
  int64_t newest = -1;
  ASSERT_TRUE(session_->NewestSampleId(&newest).ok());
  EXPECT_EQ(newest, 0) << "an empty store";
}

TEST_F(PgReadSessionTest, AServerGoneMidSelectFailsItClearlyAndTheNextSelectWorks) {
  size_t rows = 0;
  std::string ended;
  const Status lost = session_->Select(Series(100000000), [&](const RowCursor&) {
    // The server goes away while it still has most of the rows to send.
    if (++rows == 1) Testing::EndConnections(applicationName_, &ended);
    return true;
  });
  ASSERT_FALSE(lost.ok()) << "rows: " << rows << " " << ended;
  EXPECT_EQ(lost.code(), StatusCode::kStoreFailure);
  EXPECT_NE(lost.message().find("reading PostgreSQL store postgresql://"), std::string::npos)
      << lost.message();
  const bool named =
      lost.message().find("connection to the server was lost") != std::string::npos ||
      lost.message().find("terminating connection") != std::string::npos;
  EXPECT_TRUE(named) << lost.message();
  EXPECT_EQ(lost.message().find("Unsent-pw-5"), std::string::npos) << lost.message();
  EXPECT_LT(rows, 100000000u);

  rows = 0;
  const Status again = session_->Select(Series(10), [&](const RowCursor&) {
    ++rows;
    return true;
  });
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(rows, 10u);
}

}  // namespace
}  // namespace Zel::DBI::Postgres

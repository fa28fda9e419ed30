// PostgreSQL connection texts: the forms, the create parameter, the defaults, the store's name
// and key, and passwords kept out of every message (no server needed).
#include "dbi/postgres/pg_connection_text.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace Zel::DBI::Postgres {
namespace {

// Hands back a pointer into `parameters.options`, or null when the keyword is absent, so a test
// can tell "not set" from a value. The pointer holds only while that vector stays alive and
// unchanged. Of a repeated keyword only the first pair is seen.
const std::string* Option(const ConnectionParameters& parameters, const std::string& keyword) {
  for (const auto& [name, value] : parameters.options) {
    if (name == keyword) return &value;
  }
  return nullptr;
}

TEST(PgConnectionText, FormsCreateAndNames) {
  // A null `user` means the options must hold no user at all, and not merely an empty one.
  struct Case {
    const char* text;
    bool create;
    const char* displayName;
    const char* user;
    const char* dbname;
  };
  const Case cases[] = {
      {"postgresql://zel@127.0.0.1:5432/zeltest", false, "postgresql://zel@127.0.0.1:5432/zeltest",
       "zel", "zeltest"},
      {"postgres://zel@db.example/rec?create", true, "postgresql://zel@db.example/rec", "zel",
       "rec"},
      {"postgresql://zel:pw@h/rec?sslmode=disable&create=1", true, "postgresql://zel@h/rec", "zel",
       "rec"},
      {"postgresql://zel@h/rec?create=false&connect_timeout=9", false, "postgresql://zel@h/rec",
       "zel", "rec"},
      {"POSTGRESQL://h/rec?CREATE", true, "postgresql://h/rec", nullptr, "rec"},
      {"postgresql:host=h port=6000 dbname=rec user=u", false, "postgresql://u@h:6000/rec", "u",
       "rec"},
      {"postgresql:host=h dbname=rec password='a b'?create", true, "postgresql://h/rec", nullptr,
       "rec"},
      // The keyword form takes create as a pair of its own too, anywhere, with or without a value.
      {"postgresql:host=h create dbname=rec", true, "postgresql://h/rec", nullptr, "rec"},
      {"PostgreSQL:host=h dbname=rec create=yes", true, "postgresql://h/rec", nullptr, "rec"},
      {"postgresql:create = 0 host=h dbname=rec", false, "postgresql://h/rec", nullptr, "rec"},
      {"postgresql:host=h dbname=rec password='create x' user=u", false, "postgresql://u@h/rec",
       "u", "rec"},
      {"postgresql://u@h/rec?options=-csearch_path%3Dcam", false,
       "postgresql://u@h/rec?options=-csearch_path=cam", "u", "rec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConnectionParameters parameters;
    ASSERT_TRUE(ParseConnectionText(c.text, &parameters).ok());
    EXPECT_EQ(parameters.create, c.create);
    EXPECT_EQ(parameters.displayName, c.displayName);
    const std::string* user = Option(parameters, "user");
    // Presence is compared first; the values are read only when both pointers are set, so a
    // mismatch fails here and not on a null pointer.
    EXPECT_EQ(user != nullptr, c.user != nullptr);
    if (user != nullptr && c.user != nullptr) {
      EXPECT_EQ(*user, c.user);
    }
    ASSERT_NE(Option(parameters, "dbname"), nullptr);
    EXPECT_EQ(*Option(parameters, "dbname"), c.dbname);
    // libpq rejects keywords it does not know, so a `create` left among the options would make the
    // connect fail.
    EXPECT_EQ(Option(parameters, "create"), nullptr) << "our own parameter is not libpq's";
  }
}

TEST(PgConnectionText, DefaultsLeaveTheTextsOwnSettings) {
  ConnectionParameters plain;
  ASSERT_TRUE(ParseConnectionText("postgresql://h/rec", &plain).ok());
  ASSERT_NE(Option(plain, "connect_timeout"), nullptr);
  // The time-out is kept twice, as text for libpq and as a number for the library; both must say
  // the same, here "5" and 5.
  EXPECT_EQ(*Option(plain, "connect_timeout"), std::to_string(kDefaultConnectTimeoutSeconds));
  EXPECT_EQ(plain.connectTimeoutSeconds, kDefaultConnectTimeoutSeconds);
  // libpq uses the fallback name only when no application_name is set, so this default cannot
  // override one.
  EXPECT_NE(Option(plain, "fallback_application_name"), nullptr);

  ConnectionParameters own;
  ASSERT_TRUE(
      ParseConnectionText("postgresql://h/rec?connect_timeout=11&keepalives_idle=99", &own).ok());
  EXPECT_EQ(*Option(own, "connect_timeout"), "11");
  EXPECT_EQ(own.connectTimeoutSeconds, 11);
  EXPECT_EQ(*Option(own, "keepalives_idle"), "99");
  // `Option` stops at the first match and would miss a default appended after the text's own 11.
  // libpq keeps the last value of a repeated keyword, so the 5 would then win.
  EXPECT_EQ(std::count_if(own.options.begin(), own.options.end(),
                          [](const auto& option) { return option.first == "connect_timeout"; }),
            1);
}

TEST(PgConnectionText, KeysNameTheStoreNotThePassword) {
  auto key = [](const char* text) {
    ConnectionParameters parameters;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this lambda
    // returns the key.
    EXPECT_TRUE(ParseConnectionText(text, &parameters).ok()) << text;
    return parameters.key;
  };
  EXPECT_EQ(key("postgresql://u:one@h:5432/rec"), key("postgresql://u:two@h:5432/rec"));
  EXPECT_EQ(key("postgresql://u@h:5432/rec?create"), key("postgresql://u@h:5432/rec"));
  EXPECT_EQ(key("postgresql:user=u host=h port=5432 dbname=rec"), key("postgresql://u@h:5432/rec"));
  EXPECT_NE(key("postgresql://u@h:5432/rec"), key("postgresql://u@h:5433/rec"));
  // The search path decides which schema unqualified table names resolve to, so the same database
  // with another path counts as another store.
  EXPECT_NE(key("postgresql://u@h/rec?options=-csearch_path%3Da"),
            key("postgresql://u@h/rec?options=-csearch_path%3Db"));
  EXPECT_EQ(key("postgresql://u:Secret77@h/rec").find("Secret77"), std::string::npos);
}

TEST(PgConnectionText, TextsThatDoNotParseNameTheFaultButNeverThePassword) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The password must stay hidden even where it cannot be read as a proper value: behind an
  // unclosed quote, or in `passwordPw-1234`, which has no equals sign. An unknown create value
  // such as `maybe` is an error and is not taken as true or false.
  const Case cases[] = {
      {"postgresql://u:Pw-1234@h/rec?nosuchoption=1", "nosuchoption"},
      {"postgresql://u:Pw-1234@h/rec?create=maybe", "create parameter"},
      {"postgresql:host=h password='Pw-1234", "does not parse"},
      {"postgresql:host=h passwordPw-1234", "does not parse"},
      {"postgresql://u:Pw%2D1234@h:notaport/rec?bogus", "does not parse"},
      {"postgresql:host=h password=Pw-1234 nonsense", "does not parse"},
      {"sqlite:/tmp/x", "begins with postgresql"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConnectionParameters parameters;
    const Status status = ParseConnectionText(c.text, &parameters);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status.message();
    EXPECT_EQ(status.message().find("Pw-1234"), std::string::npos) << status.message();
    // `%2D` is the encoded `-`, so a message could show the password as typed or decoded; both
    // spellings are looked for.
    EXPECT_EQ(status.message().find("Pw%2D1234"), std::string::npos) << status.message();
  }
}

TEST(PgConnectionText, ScrubReplacesEveryPasswordAsGiven) {
  ConnectionParameters parameters;
  ASSERT_TRUE(ParseConnectionText("postgresql://u:p%40ss%2Fword@h/rec", &parameters).ok());
  // Both spellings of the password contain "ss" and the rest of the name does not, so one search
  // covers the two.
  EXPECT_EQ(parameters.displayName.find("ss"), std::string::npos);
  const std::string scrubbed =
      Scrub("raw p%40ss%2Fword decoded p@ss/word twice p@ss/wordp@ss/word", parameters.secrets);
  // `p%40ss%2Fword` decodes to `p@ss/word`, and both are replaced. The two adjacent copies at the
  // end give ten stars, five for each.
  EXPECT_EQ(scrubbed, "raw ***** decoded ***** twice **********");

  ConnectionParameters keywords;
  ASSERT_TRUE(
      ParseConnectionText("postgresql:host=h password='it\\'s secret' user=u", &keywords).ok());
  // In the keyword form `\'` stands for a plain quote, so the text to be scrubbed is the unescaped
  // `it's secret`.
  EXPECT_EQ(Scrub("said it's secret", keywords.secrets), "said *****");
}

}  // namespace
}  // namespace Zel::DBI::Postgres

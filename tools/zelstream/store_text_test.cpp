#include "tools/zelstream/store_text.h"

#include <gtest/gtest.h>

namespace Zelstream {
namespace {

struct StoreTextCase {
  const char* store;
  const char* shown;
};

TEST(StoreDisplayTextTest, HidesEveryPasswordAndNothingElse) {
  const StoreTextCase cases[] = {
      StoreTextCase{"store.db", "store.db"},
      StoreTextCase{"sqlite:/tmp/pass:word@x.db", "sqlite:/tmp/pass:word@x.db"},
      StoreTextCase{"postgresql://zel@localhost:5432/rec", "postgresql://zel@localhost:5432/rec"},
      StoreTextCase{"postgresql://zel:s3cret@localhost:5432/rec",
                    "postgresql://zel:*****@localhost:5432/rec"},
      StoreTextCase{"postgres://zel:p@ss@db/rec", "postgres://zel:*****@db/rec"},
      StoreTextCase{"postgresql://zel:s3cret@db/rec?create",
                    "postgresql://zel:*****@db/rec?create"},
      StoreTextCase{"postgresql://db/rec?user=zel&password=s3cret&create",
                    "postgresql://db/rec?user=zel&password=*****&create"},
      StoreTextCase{"postgresql://db/rec?password=s3cret", "postgresql://db/rec?password=*****"},
      StoreTextCase{"postgresql:host=db user=zel password=s3cret dbname=rec",
                    "postgresql:host=db user=zel password=***** dbname=rec"},
      StoreTextCase{"postgresql:host=db password = 'a b\\' c' dbname=rec",
                    "postgresql:host=db password = ***** dbname=rec"},
      StoreTextCase{"postgresql:host=db oldpassword=x", "postgresql:host=db oldpassword=x"},
  };
  for (const StoreTextCase& c : cases) EXPECT_EQ(StoreDisplayText(c.store), c.shown) << c.store;
}

}  // namespace
}  // namespace Zelstream

// Tests of CheckDBIResult against a stand-in for the library's error record.
#include <gtest/gtest.h>

#include "foundation/orlib_exception.h"
#include "outside/zel_dbi.h"

namespace {

// Only a stand-in can report a failure without a record, or a record with null texts.
struct FakeErrorRecord {
  bool present = false;
  ZelDBIError record{};
  // Counts calls whether or not a record is handed out, so a test can tell a skipped lookup from
  // one that found nothing.
  int calls = 0;
};
FakeErrorRecord fakeError;

}  // namespace

// Stands in for the library function of the same C name, so CheckDBIResult reaches it without
// change. The count rises before the early return, and the output is left untouched when 0 is
// returned.
extern "C" uint8_t ZelDBIGetLastError(ZelDBIError* error) {
  ++fakeError.calls;
  if (!fakeError.present || error == nullptr) return 0;
  *error = fakeError.record;
  return 1;
}

namespace Orlib {
namespace {

class CheckDBIResultTest : public testing::Test {
 protected:
  void SetUp() override { fakeError = FakeErrorRecord{}; }
};

TEST_F(CheckDBIResultTest, SuccessReturnsWithoutAskingForTheRecord) {
  // A record is ready here, so a lookup on success would show up in the call count.
  fakeError.present = true;
  for (int status : {1, 2, 0x7F, 0xFF}) {
    SCOPED_TRACE(status);
    EXPECT_NO_THROW(CheckDBIResult(static_cast<uint8_t>(status)));
  }
  EXPECT_EQ(fakeError.calls, 0);
}

TEST_F(CheckDBIResultTest, FailureRaisesTheRecordAsDBIException) {
  fakeError.present = true;
  // CheckDBIResult passes on five of these six members; the fourth, 0xFFFF, does not reach the
  // exception.
  fakeError.record = {4,
                      1207,
                      "EZelDataSet",
                      0xFFFF,
                      u"unknown column 'Foo' at offset 12 \u20AC",
                      "select * from Samples with Foo=1"};
  try {
    CheckDBIResult(0);
    FAIL() << "no exception";
  } catch (const DBIException& failure) {
    EXPECT_EQ(failure.ErrorClass, 4u);
    EXPECT_EQ(failure.ErrorCode, 1207u);
    EXPECT_EQ(failure.ClassName(), "EZelDataSet");
    EXPECT_EQ(failure.Description, u"unknown column 'Foo' at offset 12 \u20AC");
    // The narrow text holds one byte for the euro sign, 0x80 as in Windows-1252, while Description
    // keeps U+20AC.
    EXPECT_STREQ(failure.what(), "unknown column 'Foo' at offset 12 \x80");
    EXPECT_EQ(failure.Detail, "select * from Samples with Foo=1");
  }
  EXPECT_EQ(fakeError.calls, 1);
}

TEST_F(CheckDBIResultTest, FailureWithoutRecordStillRaises) {
  try {
    CheckDBIResult(0);
    FAIL() << "a failed call passed as success";
  } catch (const DBIException& failure) {
    EXPECT_STREQ(failure.what(), "recording database call failed without an error record");
    EXPECT_EQ(failure.Description, kNoDBIErrorRecordDescription);
    EXPECT_EQ(failure.ErrorClass, 0u);
    EXPECT_EQ(failure.ErrorCode, 0u);
    EXPECT_EQ(failure.Detail, "");
  }
  EXPECT_EQ(fakeError.calls, 1);
}

TEST_F(CheckDBIResultTest, NullTextsInTheRecordAreTakenAsEmpty) {
  fakeError.present = true;
  // A record is present, so the fixed text for a missing record must not appear: the null
  // description gives an empty what(), while the numbers 9 and 8 still come through.
  fakeError.record = {9, 8, nullptr, 0, nullptr, nullptr};
  try {
    CheckDBIResult(0);
    FAIL() << "no exception";
  } catch (const DBIException& failure) {
    EXPECT_EQ(failure.ErrorClass, 9u);
    EXPECT_EQ(failure.ErrorCode, 8u);
    EXPECT_EQ(failure.ClassName(), "");
    EXPECT_STREQ(failure.what(), "");
    EXPECT_EQ(failure.Detail, "");
  }
}

}  // namespace
}  // namespace Orlib

// The Samples table's vocabulary: column lookup, SampleData reader, SQL texts, requests and
// bookmarks.
#include "database/sample_query.h"

#include <cstring>
#include <new>
#include <string>

#include "foundation/orlib_exception.h"
#include "outside/sample_rule.h"

namespace Zel {
namespace {

// Every column lookup goes through here, so a failed one leaves as an exception before the next
// column is asked for.
void FindField(uint64_t dataSet, FieldDescriptor& field, const char16_t* column) {
  Orlib::CheckDBIResult(ZelDataSet_FindField(dataSet, &field, kSamplesTable, column, 0));
}

// Adds up the lengths first, so that the text is allocated once. The pieces are only views: the
// temporary strings that callers build inside the braces live until the whole call has ended,
// which is long enough for the copy.
std::u16string Concatenate(std::initializer_list<std::u16string_view> pieces) {
  std::u16string text;
  std::size_t size = 0;
  for (std::u16string_view piece : pieces) size += piece.size();
  text.reserve(size);
  for (std::u16string_view piece : pieces) text.append(piece);
  return text;
}

}  // namespace

bool CheckSampleBlock(const uint8_t* block, uint32_t length, uint16_t* headerLength,
                      uint32_t* sampleLength) noexcept {
  // A stored block: the sample may end before the block does.
  const SampleShape shape = CheckSampleBytes(block, length, SampleExtent::kAtLeast);
  // Both outputs are written only on success; after a false result the caller's variables keep
  // what they held.
  if (shape.fault != SampleFault::kNone) return false;
  *headerLength = shape.headerLength;
  *sampleLength = shape.sampleLength;
  return true;
}

void LookUpSampleFields(SampleFields& fields, uint64_t dataSet) {
  FindField(dataSet, fields.timeField, kTimeColumn);
  FindField(dataSet, fields.sampleDataField, kSampleDataColumn);
  FindField(dataSet, fields.sampleIdField, kSampleIdColumn);
  FindField(dataSet, fields.differentialTypeField, kDifferentialTypeColumn);
  FindField(dataSet, fields.backlinkField, kBacklinkColumn);
}

SampleBlock ReadSample(uint64_t dataPacket, uint32_t recordIndex, uint32_t sampleDataColumn) {
  ZelBlob blob{};
  uint8_t present = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AsBlob(dataPacket, recordIndex, sampleDataColumn, 1, &blob, &present));
  // A row without a value gives an object for which holdsBlock() is false, which tells it apart
  // from a block that failed the checks.
  if (present == 0 || blob.data == nullptr) return SampleBlock{};
  // Owned from here on, so that every outcome gives the reference back.
  SampleBlock sample(blob.data);
  uint16_t headerLength = 0;
  uint32_t sampleLength = 0;
  if (CheckSampleBlock(blob.data, blob.length, &headerLength, &sampleLength)) {
    // The subtraction cannot wrap, since the checks demand headerLength <= sampleLength. A header
    // of 64 in a sample of 1000 bytes leaves a payload of 936; bytes of the block after the sample
    // are not counted.
    sample.Accept(headerLength, sampleLength - headerLength);
  }
  // A block that failed the checks is still returned and still owned, with valid() false.
  return sample;
}

std::u16string DecimalText(int64_t number) {
  const std::string digits = std::to_string(number);
  // Digits and the minus sign are plain ASCII, so widening them one by one gives correct UTF-16.
  return std::u16string(digits.begin(), digits.end());
}

std::u16string ChannelSampleQuery(int64_t channelId) {
  return Concatenate(
      {SampleSql::kChannelQueryHead, DecimalText(channelId), SampleSql::kMediaClassTail});
}

std::u16string TimeStepText(std::u16string_view keyFrameFilter, bool forward,
                            Orlib::TOrlibDateTime target) {
  // Both comparisons include the target time itself. The time fragments begin with "and", so the
  // condition before them has to come from keyFrameFilter.
  return Concatenate({keyFrameFilter,
                      forward ? SampleSql::kLaterOrEqualTime : SampleSql::kEarlierOrEqualTime,
                      Orlib::SqlTimeText(target)});
}

std::u16string LocateCondition(int64_t sampleId) {
  return Concatenate({SampleSql::kSampleIdEquals, DecimalText(sampleId)});
}

// For backlink 120 and sample 125 the text is "samples.sampleId between [120,125]".
std::u16string BackLinkRangeCondition(int64_t backlink, int64_t sampleId) {
  return Concatenate({SampleSql::kBackLinkRangeHead, DecimalText(backlink),
                      SampleSql::kBackLinkRangeSeparator, DecimalText(sampleId),
                      SampleSql::kBackLinkRangeTail});
}

std::u16string TransferIdQuery(int64_t channelId, Orlib::TOrlibDateTime from,
                               const Orlib::TOrlibDateTime* until) {
  std::u16string text = Concatenate({SampleSql::kTransferIdQueryHead, DecimalText(channelId),
                                     SampleSql::kMediaClassTail, SampleSql::kTransferLowerTime,
                                     Orlib::SqlTimeText(from)});
  // The lower bound is inclusive and the upper one exclusive, so two ranges that meet at one time
  // share no sample. Null leaves the range open at its end.
  if (until != nullptr) {
    text.append(SampleSql::kTransferUpperTime).append(Orlib::SqlTimeText(*until));
  }
  return text;
}

std::u16string TransferSampleQuery(int64_t channelId, int64_t fromSampleId,
                                   const Orlib::TOrlibDateTime* until) {
  std::u16string text =
      Concatenate({SampleSql::kChannelQueryHead, DecimalText(channelId), SampleSql::kMediaClassTail,
                   SampleSql::kTransferLowerId, DecimalText(fromSampleId)});
  // The same exclusive upper bound as in TransferIdQuery, while the start is a sample id, itself
  // included, instead of a time.
  if (until != nullptr) {
    text.append(SampleSql::kTransferUpperTime).append(Orlib::SqlTimeText(*until));
  }
  return text;
}

std::u16string TransferKeyFrameCondition(Orlib::TOrlibDateTime from) {
  // A bare condition: unlike the two queries above, it names no channel.
  return Concatenate({SampleSql::kTransferKeyFrameHead, Orlib::SqlTimeText(from),
                      SampleSql::kTransferKeyFrameTail});
}

FetchRequest MakeFetchRequest(uint32_t maxRecords, uint32_t minTransferTimeout, uint32_t option) {
  // The fields are filled by position, and option comes before minTransferTimeout here, the
  // reverse of the parameters. Both parameters are uint32_t, so a swap would compile unnoticed.
  return FetchRequest{sizeof(FetchRequest), maxRecords, option, {0, 0, 0}, minTransferTimeout, 1};
}

void StoreBookmark(void* target, const void* bytes, uint32_t length) noexcept {
  auto& bookmark = *static_cast<std::vector<uint8_t>*>(target);
  const auto* first = static_cast<const uint8_t*>(bytes);
  try {
    // Null bytes count as length 0, whatever length says, and leave the bookmark empty.
    bookmark.assign(first, first + (first != nullptr ? length : 0));
  } catch (...) {
    // Called by the library: nothing may leave. An empty bookmark is what is left.
    bookmark.clear();
  }
}

void TakeBookmark(uint64_t dataPacket, uint32_t recordIndex, std::vector<uint8_t>& bookmark) {
  // Carries the vector together with a failure flag through the callback's single pointer, so that
  // running out of memory can be told from an empty bookmark, which StoreBookmark cannot do.
  struct Target {
    std::vector<uint8_t>* bookmark;
    bool failed;
  } target{&bookmark, false};
  // The lambda captures nothing, as it must to convert to a plain function pointer; its state
  // arrives through the first argument.
  const ZelBookmarkCallback store = [](void* to, const void* bytes, uint32_t length) {
    auto& into = *static_cast<Target*>(to);
    const auto* first = static_cast<const uint8_t*>(bytes);
    try {
      into.bookmark->assign(first, first + (first != nullptr ? length : 0));
    } catch (...) {
      // An exception must not pass through the library's frames, so it is only noted here and
      // thrown again as bad_alloc once the call has returned.
      into.failed = true;
    }
  };
  // The library's own error is checked first and takes precedence over the flag.
  Orlib::CheckDBIResult(ZelDataPacket_Bookmark(dataPacket, recordIndex, store, &target));
  if (target.failed) throw std::bad_alloc();
}

}  // namespace Zel

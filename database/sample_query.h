// The vocabulary of the Samples table: column lookup, the reader of the SampleData column, the
// SQL texts and fetch conditions of playback and transfer, fetch requests and bookmarks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/sample_block.h"
#include "foundation/orlib_date_time.h"
#include "outside/zel_dbi.h"

namespace Zel {

// The column descriptors of the Samples table in one data set. Each reader of a data set
// (the playback, the transfer, a peek) keeps its own.
struct SampleFields {
  FieldDescriptor timeField{};
  FieldDescriptor sampleDataField{};
  FieldDescriptor sampleIdField{};
  FieldDescriptor differentialTypeField{};
  FieldDescriptor backlinkField{};
};

// Statement fragments, exactly as the recording server is sent them; a blank at an end is
// part of the text.
namespace SampleSql {
inline constexpr std::u16string_view kChannelQueryHead =
    u"select * from Samples with Samples.ChannelID=";
inline constexpr std::u16string_view kMediaClassTail = u" and Samples.Mediaclass=0";
inline constexpr std::u16string_view kKeyFrameFilter = u" with Samples.DifferentialType=0 ";
inline constexpr std::u16string_view kLaterOrEqualTime = u" and UTC(Samples.Time)>= ";
inline constexpr std::u16string_view kEarlierOrEqualTime = u" and UTC(Samples.Time)<= ";
inline constexpr std::u16string_view kSampleIdEquals = u"Samples.SampleId=";
inline constexpr std::u16string_view kBackLinkRangeHead = u"samples.sampleId between [";
inline constexpr std::u16string_view kBackLinkRangeSeparator = u",";
inline constexpr std::u16string_view kBackLinkRangeTail = u"]";
inline constexpr std::u16string_view kTransferIdQueryHead =
    u"select SampleId, BackLink from Samples with Samples.ChannelID=";
inline constexpr std::u16string_view kTransferLowerTime = u" and UTC(Samples.Time) >= ";
inline constexpr std::u16string_view kTransferUpperTime = u" and UTC(Samples.Time) < ";
inline constexpr std::u16string_view kTransferLowerId = u" and Samples.SampleId >= ";
inline constexpr std::u16string_view kTransferKeyFrameHead = u"UTC(Samples.Time)>= ";
inline constexpr std::u16string_view kTransferKeyFrameTail = u" and Samples.DifferentialType=0";
}  // namespace SampleSql

// Column names of the lookup, in the order LookUpSampleFields asks for them.
inline constexpr char16_t kSamplesTable[] = u"Samples";
inline constexpr char16_t kTimeColumn[] = u"Time";
inline constexpr char16_t kSampleDataColumn[] = u"SampleData";
inline constexpr char16_t kSampleIdColumn[] = u"SampleId";
inline constexpr char16_t kDifferentialTypeColumn[] = u"Differentialtype";
inline constexpr char16_t kBacklinkColumn[] = u"Backlink";

// A wait handle that no fetch returned.
inline const HANDLE kNoFetch = INVALID_HANDLE_VALUE;

// The five column descriptors of `dataSet`, found in the order Time, SampleData, SampleId,
// Differentialtype, Backlink and stored in `fields`. Throws DBIException when a lookup fails
// (the fields found before it stay stored).
void LookUpSampleFields(SampleFields& fields, uint64_t dataSet);

// Reads the SampleData column of record `recordIndex`. Returns the block (empty when the row
// has no value); `sample.valid()` says whether it passed the sample checks: at least 64 bytes
// (the pipeline always reads the picture description at offset 24), headerKind 0 with
// headerLength >= 64 or kind 1 with >= 56, and headerLength <= sampleLength <= length. The
// returned object gives the block reference back in every case. Throws DBIException when the
// read fails.
SampleBlock ReadSample(uint64_t dataPacket, uint32_t recordIndex, uint32_t sampleDataColumn);

// The sample checks on a block of `length` bytes: true, with the header's lengths, when the
// block can be read as a sample.
bool CheckSampleBlock(const uint8_t* block, uint32_t length, uint16_t* headerLength,
                      uint32_t* sampleLength) noexcept;

// A signed 64-bit number as SQL text: decimal, no grouping, "-" only when negative.
std::u16string DecimalText(int64_t number);

// "select * from Samples with Samples.ChannelID=<channel> and Samples.Mediaclass=0".
std::u16string ChannelSampleQuery(int64_t channelId);

// The fast modes' condition: keyFrameFilter, then " and UTC(Samples.Time)>= " (forward) or
// " and UTC(Samples.Time)<= " (backward), then the SQL text of `target`.
std::u16string TimeStepText(std::u16string_view keyFrameFilter, bool forward,
                            Orlib::TOrlibDateTime target);

// "Samples.SampleId=<sampleId>".
std::u16string LocateCondition(int64_t sampleId);

// "samples.sampleId between [<backlink>,<sampleId>]".
std::u16string BackLinkRangeCondition(int64_t backlink, int64_t sampleId);

// The transfer's texts: the id query (optionally with an upper time bound), the sample query
// from a sample id (optionally with an upper time bound), and the key-frame condition.
std::u16string TransferIdQuery(int64_t channelId, Orlib::TOrlibDateTime from,
                               const Orlib::TOrlibDateTime* until);
std::u16string TransferSampleQuery(int64_t channelId, int64_t fromSampleId,
                                   const Orlib::TOrlibDateTime* until);
std::u16string TransferKeyFrameCondition(Orlib::TOrlibDateTime from);

// A fetch request: size 32, `maxRecords`, `option`, three zeros, `minTransferTimeout`, 1.
FetchRequest MakeFetchRequest(uint32_t maxRecords, uint32_t minTransferTimeout,
                              uint32_t option = 0);

// A bookmark callback of ZelDataPacket_Bookmark: replaces the contents of the byte vector
// that `target` names with the `length` bytes (left empty when it cannot grow).
void StoreBookmark(void* target, const void* bytes, uint32_t length) noexcept;

// The bookmark of record `recordIndex` of `dataPacket` (kZelBatchBookmark: after its whole
// batch) into `bookmark`. Throws DBIException when the library fails (std::bad_alloc when the
// vector cannot hold the bytes).
void TakeBookmark(uint64_t dataPacket, uint32_t recordIndex, std::vector<uint8_t>& bookmark);

}  // namespace Zel

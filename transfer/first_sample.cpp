// The transfer id query and the transfer sample query, shared by the transfer and the peek.
#include "transfer/first_sample.h"

#include "database/sample_query.h"
#include "foundation/orlib_exception.h"
#include "outside/zel_dbi.h"

namespace Zel {
namespace {

// Columns of the id query, in the order its select names them.
constexpr uint32_t kIdQuerySampleIdColumn = 0;
constexpr uint32_t kIdQueryBackLinkColumn = 1;

// The constant arguments of ZelDataPacket_ExecuteSqlW as the library defines them: options 0,
// fetch kind 2 (from the first match), two reserved zeros.
constexpr uint32_t kExecuteOptions = 0;
constexpr int32_t kExecuteKind = kZelFetchFirst;

std::optional<int64_t> ReadId(uint64_t packet, uint32_t column) {
  int64_t id = 0;
  uint8_t present = 0;
  Orlib::CheckDBIResult(ZelDataPacket_AsInt64(packet, 0, column, &id, &present));
  if (present == 0) return std::nullopt;
  return id;
}

}  // namespace

std::optional<int64_t> FindFirstSampleId(uint64_t packet, const std::u16string& idQuery,
                                         uint32_t waitLimitMs) {
  HANDLE ready = nullptr;
  Orlib::CheckDBIResult(ZelDataPacket_ExecuteSqlW(packet, &ready, idQuery.c_str(), kExecuteOptions,
                                                  kExecuteKind, 0, 0));
  ZelAcceptResult result{};
  uint32_t nothingTaken = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AcceptEx(packet, &result, &nothingTaken, 0xFFFFFFFF, waitLimitMs));
  if (nothingTaken != 0 || result.count == 0) return std::nullopt;
  if (const std::optional<int64_t> keyFrame = ReadId(packet, kIdQueryBackLinkColumn)) {
    return keyFrame;
  }
  return ReadId(packet, kIdQuerySampleIdColumn);
}

void OpenTransferSamples(int64_t channelId, SampleFields& fields, uint64_t dataSet,
                         int64_t firstSampleId, const Orlib::TOrlibDateTime* end) {
  const std::u16string query = TransferSampleQuery(channelId, firstSampleId, end);
  Orlib::CheckDBIResult(ZelDataSet_OpenSqlW(dataSet, query.c_str(), 0));
  LookUpSampleFields(fields, dataSet);
}

}  // namespace Zel

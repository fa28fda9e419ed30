// Where a transfer or a recorded peek starts: the key frame that the first picture at or after
// a time needs, and the sample query from there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/sample_query.h"
#include "foundation/orlib_date_time.h"

namespace Zel {

// Runs the transfer id query `idQuery` on `packet` and takes its rows, waiting up to
// `waitLimitMs`. Returns the SampleId to start at: the BackLink of the first matching sample
// (the key frame it is decoded from, which may lie before the query's start time), or the
// sample's own id when it has no back link. Nothing when no sample matches or the rows were
// not ready in time. Throws DBIException when the store fails.
std::optional<int64_t> FindFirstSampleId(uint64_t packet, const std::u16string& idQuery,
                                         uint32_t waitLimitMs);

// Opens the transfer sample query (the channel's samples from `firstSampleId` on, before `end`
// when one is given) on `dataSet` and looks up the sample columns into `fields`. Throws
// DBIException when the store fails.
void OpenTransferSamples(int64_t channelId, SampleFields& fields, uint64_t dataSet,
                         int64_t firstSampleId, const Orlib::TOrlibDateTime* end);

}  // namespace Zel

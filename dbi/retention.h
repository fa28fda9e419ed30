// Retention: deleting the oldest whole groups of pictures (a key frame and the differential
// pictures up to the next one) of a channel, by age, by size, or to free bytes, in small write
// transactions that keep the channel summary tables true.
#pragma once

#include <cstdint>

#include "dbi/status.h"
#include "dbi/store_backend.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

// Runs `request` on the store and adds what went to *report (which the caller zeroes).
// Between transactions the store's recorders take their turns; a failing transaction leaves
// the store as the ones before it left it.
Status Prune(StoreBackend& backend, const ZelPruneRequest& request, ZelPruneReport* report);

}  // namespace Zel::DBI

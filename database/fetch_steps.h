// The fetches of database playback: continuing from a bookmark, positioning, resolving a
// differential picture from its back link, and the fast modes' time step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/orlib_date_time.h"
#include "outside/zel_dbi.h"
#include "platform/win_types.h"

namespace Zel {

class ZelMediaStreamer;

// Each step issues at most one asynchronous fetch on `packet` and returns its wait handle, or
// kNoFetch. A failing library call throws DBIException; what the step did before stays done.
// They run on the worker thread.

// Fetches by `kind` from `bookmark` (empty: none) with `request` and `condition` (empty: all
// rows, passed as a null narrow text). Traces ">" for kind 0, "<" for every other kind.
HANDLE FetchNext(uint64_t packet, uint64_t dataSet, int32_t kind, const FetchRequest& request,
                 std::u16string condition, const std::vector<uint8_t>& bookmark);

// Fetches one starting picture and sets seekPending: the last sample that matches the
// client's positionText (which is then emptied, with restartBookmark), or without a text the
// channel's first key frame (mode 8) or last key frame (any other mode). The text is a
// condition for the store's parser; one that does not parse fails the fetch. `loopRequest` is
// only traced.
HANDLE FetchPosition(ZelMediaStreamer& streamer, uint64_t packet, uint64_t dataSet, int32_t mode,
                     const FetchRequest& loopRequest);

// Looks at record 0 of `packet`: for a differential picture with a back link at or below its
// SampleId, sets deliverFromSampleId and resolvePending and fetches the key frame and every
// sample up to it; otherwise (a key frame, a missing value, a back link above the id) fetches
// nothing and returns kNoFetch.
HANDLE ResolveDifferential(ZelMediaStreamer& streamer, uint64_t packet, uint64_t dataSet);

// The step of the fast modes, in whole milliseconds: playSpeed x 40, truncated. A speed that
// is not a positive number throws EOrlibDateTime; one whose step leaves the date range throws
// the overflow (forward) or underflow (backward) error of SetUTCMilliseconds.
int64_t TimeStepMilliseconds(double playSpeed, bool forward);

// The condition of the next key frame at least one time step after (forward) or before the
// Time of record 0 of `packet`. Throws EOrlibDateTime for a target outside the date range and
// SystemException when a time cannot be converted.
std::u16string TimeStepCondition(ZelMediaStreamer& streamer, uint64_t packet, bool forward);

// The time moved by one step: `time` plus `stepMs` (forward) or minus it, with the range
// errors of SetUTCMilliseconds.
Orlib::TOrlibDateTime StepTime(Orlib::TOrlibDateTime time, int64_t stepMs, bool forward);

}  // namespace Zel

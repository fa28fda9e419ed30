// The fetches of database playback: continuing from a bookmark, positioning, resolving a
// differential picture from its back link, and the fast modes' time step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/playback_state.h"
#include "database/sample_query.h"
#include "foundation/orlib_date_time.h"
#include "outside/zel_dbi.h"
#include "platform/win_types.h"

namespace Zel {

// Each step issues at most one asynchronous fetch on `packet` and returns its wait handle, or
// kNoFetch. A failing library call throws DBIException; what the step did before stays done.
// They run on the worker thread.

// Fetches by `kind` from `bookmark` (empty: none) with `request` and `condition` (empty: all
// rows, passed as a null narrow text). Traces ">" for kind 0, "<" for every other kind.
HANDLE FetchNext(uint64_t packet, uint64_t dataSet, int32_t kind, const FetchRequest& request,
                 const std::u16string& condition, const std::vector<uint8_t>& bookmark);

// Fetches one starting picture and sets seekPending: the last sample that matches the
// request's `positionText` (restartBookmark is then emptied; the caller clears the text), or
// without a text the channel's first key frame (mode 8) or last key frame (any other mode).
// The text is a condition for the store's parser; one that does not parse fails the fetch.
// `loopRequest` is only traced.
HANDLE FetchPosition(DatabasePlaybackState& state, uint64_t packet, uint64_t dataSet, int32_t mode,
                     const std::u16string& positionText, std::u16string_view keyFrameFilter,
                     const FetchRequest& loopRequest);

// Records at most one back-link range fetch asks for; a longer range is read on in batches.
inline constexpr uint32_t kBackLinkRangeBatch = 400;
// The first batch of a range is smaller: its pictures are on their way to the decoder while
// the rest is read.
inline constexpr uint32_t kBackLinkRangeFirstBatch = 64;

// A back-link range being read: the key frame's id, the positioned sample's id, its condition.
struct BackLinkRange {
  HANDLE wait = kNoFetch;  // the range's first fetch, or kNoFetch when none is needed
  int64_t backlink = 0;
  int64_t target = 0;
  std::u16string condition;
  bool goesOn = false;    // the range starts after the decoded run it goes on from
  bool keyFrame = false;  // no range: record 0 is a key frame, `target` its id
};

// What the decoder holds: the pictures of one key frame's group decoded in order from that key
// frame (`keySampleId`) up to and including `lastSampleId`, `pictures` of them (0: not
// counted). Zeros: nothing known.
struct DecodedRun {
  int64_t keySampleId = 0;
  int64_t lastSampleId = 0;
  int64_t pictures = 0;
  bool known() const noexcept { return lastSampleId != 0; }
};

// The most pictures a one-shot decodes on from the decoder's run: further ahead a run from the
// key frame on frame threads (about 0.7 ms a 1080p picture once they are open) is sooner than
// going on one picture after the other on the decoder's own thread (3-4 ms each).
inline constexpr int64_t kGoOnMostPictures = 8;

// Looks at record 0 of `packet`: for a differential picture with a back link at or below its
// SampleId, sets resolvePending (and, with `limitDelivery`, deliverFromSampleId) and fetches
// the key frame and the samples up to it, kBackLinkRangeFirstBatch at most; otherwise (a key frame,
// a missing value, a back link above the id) fetches nothing. When `decoded` is a run of the
// same key frame that ends before the picture, at most kGoOnMostPictures before it (counted
// by the run's own spacing of SampleIds, one apart when the run is its key frame alone), the
// range starts after its last picture instead (`goesOn`): the decoder goes on from what it
// holds.
BackLinkRange ResolveDifferential(DatabasePlaybackState& state, uint64_t packet, uint64_t dataSet,
                                  bool limitDelivery, DecodedRun decoded = {});

// The step of the fast modes, in whole milliseconds: playSpeed x 40, truncated. A speed that
// is not a positive finite number gives the smallest step, 0 (every key frame is shown); one
// whose step leaves the date range throws the overflow (forward) or underflow (backward) error
// of SetUTCMilliseconds.
int64_t TimeStepMilliseconds(double playSpeed, bool forward);

// The condition of the next key frame at least one time step of `playSpeed` after (forward) or
// before the Time of record 0 of `packet`. An unusable speed is traced once per streamer
// (state.speedTraced). Throws EOrlibDateTime for a target outside the date range and
// SystemException when a time cannot be converted.
std::u16string TimeStepCondition(DatabasePlaybackState& state, uint64_t packet, bool forward,
                                 double playSpeed, std::u16string_view keyFrameFilter);

// The time moved by one step: `time` plus `stepMs` (forward) or minus it, with the range
// errors of SetUTCMilliseconds.
Orlib::TOrlibDateTime StepTime(Orlib::TOrlibDateTime time, int64_t stepMs, bool forward);

}  // namespace Zel

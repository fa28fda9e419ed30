// The database playback's state that outlives one run: the reverse group, the bookmarks, the
// positioning states, the jump limit, the thinning time, the column descriptors and the flow
// control shared with the client's level reports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "database/reverse_group.h"
#include "database/sample_query.h"
#include "platform/sync.h"

namespace Zel {

// Bits of flowState.
inline constexpr uint32_t FlowHeld = 2;    // the database playback holds back a fetch
inline constexpr uint32_t FlowResume = 4;  // the client's buffer has drained since

// Owned by the streamer. Written by the worker's database playback only, except the flow
// members, which SetBufferLevel changes from a client thread (atomics and flowEvent).
struct DatabasePlaybackState {
  // SetBufferLevel's half of flow control: stores the level; resumes a held fetch once when
  // the level is below `presendMinLvl`.
  void SetBufferLevel(int32_t level, int32_t presendMinLvl) noexcept;
  // A new play request: the records handed on are counted afresh, nothing is held.
  void ResetFlow() noexcept {
    clientBufferLevel.store(0);
    flowState.store(0);
  }

  std::vector<ReverseGroupEntry> reverseGroup;  // backward pictures waiting for their key frame
  bool seekPending = false;                     // the outstanding fetch is a positioning fetch
  bool resolvePending = false;                  // the outstanding fetch is a back-link range
  int64_t deliverFromSampleId = 0;  // transcoded pictures before it are decoded, not shown
  std::atomic<int64_t> lastDeliveredSampleId{0};  // last picture handed on by playback
  int64_t keySampleId = 0;                        // SampleId of the last key frame handed on
  std::vector<uint8_t> restartBookmark;           // where a fetch starts after a mode change
  std::vector<uint8_t> batchBookmark;             // position after the last accepted batch
  std::array<uint32_t, 3> flowMasks{1, FlowHeld, FlowResume};  // the bits of flowState
  std::atomic<int32_t> clientBufferLevel{0};  // records handed on / the client's level
  std::atomic<uint32_t> flowState{0};         // FlowHeld, FlowResume
  Platform::UniqueHandle flowEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // auto
  uint64_t lastFastForwardTime = 0;  // timeStamp of the last fast-forward picture
  SampleFields fields;               // column descriptors of the playback's data set
  bool speedTraced = false;          // an unusable fast speed was traced
};

}  // namespace Zel

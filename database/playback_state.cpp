// The client's half of flow control.
#include "database/playback_state.h"

namespace Zel {

void DatabasePlaybackState::SetBufferLevel(int32_t level, int32_t presendMinLvl) noexcept {
  // The level is stored before flowState is read, and the database playback sets FlowHeld
  // before it reads the level again: one of the two always sees the other, so a drained
  // buffer is never missed.
  clientBufferLevel.store(level);
  if (level >= presendMinLvl) return;
  // Only a fetch that is still held is resumed, and only once: the playback may already have
  // resumed it itself (clearing the word) after seeing this level.
  uint32_t state = flowState.load();
  while ((state & FlowHeld) != 0 && (state & FlowResume) == 0) {
    if (flowState.compare_exchange_weak(state, state | FlowResume)) {
      SetEvent(flowEvent.get());
      return;
    }
  }
}

}  // namespace Zel

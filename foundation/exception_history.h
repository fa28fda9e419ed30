// The process-wide history of constructed exceptions, kept for diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Orlib {

class OrlibException;

// Value of historyMarker while the history exists; 0 before set-up and once tear-down began.
inline constexpr uint32_t kHistoryMarkerActive = 0x591DB60E;
// Most entries kept; older ones are dropped first.
inline constexpr std::size_t kExceptionHistoryCapacity = 512;

// One recorded exception: its class name at the moment of recording and its base fields.
struct ExceptionHistoryEntry {
  std::string className;
  uint32_t ErrorClass = 0;
  uint32_t ErrorCode = 0;
  std::string Message;
  std::u16string Description;
  std::string Detail;
};

// The history is set up during static initialization when the library is loaded and torn
// down when it is unloaded; exceptions constructed outside that window are not recorded.
// Recording is serialized by a critical section (spin count 1000) held only while one entry
// is appended and the list trimmed. Any thread may call these functions.
class ExceptionHistory {
 public:
  // Appends an entry for `exception` while the history exists. Called by the OrlibException
  // constructors, so the class name is the one the base class yields.
  static void RecordIfActive(const OrlibException& exception);

  // A copy of the entries, oldest first; empty when the history does not exist.
  static std::vector<ExceptionHistoryEntry> Entries();

  // The current value of historyMarker.
  static uint32_t Marker();
};

}  // namespace Orlib

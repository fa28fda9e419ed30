// Test support for clients of libZelMediaStream, shared by the component's tests: the library
// loaded as a client loads it, a log of status codes, a recording callback object, a capture of
// the debugger output, a temporary settings file, a temporary recording store and the store
// library's counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbi/postgres/pg_test_support.h"
#include "frame/test_counted_object.h"
#include "frame/zel_media_streamer_api.h"

namespace Zel::Testing {

// The longest any test waits for something that should happen; a test that would wait
// longer fails instead of hanging.
inline constexpr std::chrono::seconds kPatience{30};

// The factory of the built libZelMediaStream.so, found with dlopen and dlsym as a real caller
// finds it. The library stays loaded for the process.
using Factory = int32_t (*)(IZelMediaStreamer**, uint64_t, int64_t);
Factory LoadFactory();

// The status codes a callback received, in order. Thread-safe; a test can wait for them.
class StatusLog {
 public:
  void Add(uint32_t status);
  std::vector<uint32_t> codes() const;
  // Waits until at least `count` codes have arrived; false when kPatience ran out.
  bool WaitForCount(std::size_t count) const;
  // Waits until the codes end with `tail`; false when kPatience ran out.
  bool WaitForTail(const std::vector<uint32_t>& tail) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<uint32_t> codes_;
};

// A client callback object that records the status codes and pictures it receives. Its own
// reference count lets a test check that the streamer gives back every reference it took.
class RecordingCallback : public CountedCallback {
 public:
  HRESULT OnFrame(int64_t channelId, const SampleHeader* header, const PictureInfo* picture,
                  const uint8_t* payload, uint32_t payloadLength,
                  const DeliveryInfo* info) override;
  HRESULT OnStatus(uint32_t status) override;

  // Called on the caller's thread for every status code after it is recorded (for callbacks
  // that call back into the streamer or throw). Set before the streamer may call.
  std::function<void(uint32_t)> onStatus;

  std::vector<uint32_t> statuses() const { return statuses_.codes(); }
  // Waits until at least `count` status codes have arrived; false when kPatience ran out.
  bool WaitForStatusCount(std::size_t count) const { return statuses_.WaitForCount(count); }
  // Waits until the codes received end with `tail`; false when kPatience ran out.
  bool WaitForStatusTail(const std::vector<uint32_t>& tail) const {
    return statuses_.WaitForTail(tail);
  }
  void ClearStatuses() { statuses_.Clear(); }

 private:
  StatusLog statuses_;
};

// Collects the debugger output while it lives (the platform layer's sink is process-wide and
// shared with the loaded component).
class DebugCapture {
 public:
  DebugCapture();
  ~DebugCapture();
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::string text() const;
  // How often `piece` occurs in the text so far.
  std::size_t Count(const std::string& piece) const;
  // Waits until `piece` has occurred; false when kPatience ran out.
  bool WaitFor(const std::string& piece) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// A settings file named by ZEL_REGISTRY_FILE while the object lives.
class SettingsFile {
 public:
  // `values`: the lines under the streamer's key, e.g. "\"NumRecords\"=dword:00000040".
  // An empty list writes no key at all.
  explicit SettingsFile(const std::vector<std::string>& values);
  ~SettingsFile();
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

 private:
  std::filesystem::path path_;
};

// The store backend of the component's end-to-end tests: SQLite files, or PostgreSQL when
// ZEL_TEST_STORE_BACKEND is "postgresql" (a schema of its own per store on the server that
// ZEL_TEST_POSTGRES names; without one every test of the run is skipped, saying why). ctest
// runs those tests once on each backend.
enum class StoreBackend { kSqlite, kPostgres };
StoreBackend TestStoreBackend();

// A fresh recording store of the tests' backend (a temporary SQLite file, or a PostgreSQL
// schema of its own), with one open server handle (0 when the store could not be made). Its
// files or its schema are removed at the end.
class TemporaryStore {
 public:
  TemporaryStore();
  ~TemporaryStore();
  TemporaryStore(const TemporaryStore&) = delete;
  TemporaryStore& operator=(const TemporaryStore&) = delete;

  // Whether the store is an SQLite file (path() names it); a PostgreSQL store has no path.
  bool onFile() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // The connection text of the store, for another handle or another process.
  std::string connection() const;
  uint64_t server() const { return server_; }
  // Gives back the store's own server reference now.
  void CloseServer();
  // Removes the store's files while it is open: the store goes away (SQLite only).
  void RemoveFiles();

 private:
  std::filesystem::path path_;
  std::unique_ptr<DBI::Postgres::Testing::TestSchema> schema_;  // PostgreSQL stores only
  uint64_t server_ = 0;
};

// A unique path in the temporary directory with the given extension.
std::filesystem::path TemporaryPath(const std::string& extension);
// Removes an SQLite store's file and the side files the library and SQLite keep beside it.
void RemoveStoreFiles(const std::filesystem::path& store);

// The handles alive in the recording store library, as ZelDBITest_Counts reports them.
uint64_t OpenStoreHandles();
// The data blocks of the recording store library not yet given back.
uint64_t OutstandingStoreBlocks();

}  // namespace Zel::Testing

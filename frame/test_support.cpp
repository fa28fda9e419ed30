// Test support shared by the component's tests: status log, recording callback, debugger
// capture, settings file, temporary store and the store library's counts.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "frame/test_client.h"
#include "outside/zel_dbi.h"
#include "platform/debug_output.h"

namespace Zel::Testing {

// The code is stored under the lock, so a waiter cannot miss it between its check and its sleep.
// The notification comes after the unlock, so a woken waiter does not run straight into a held
// mutex.
void StatusLog::Add(uint32_t status) {
  {
    std::lock_guard lock(mutex_);
    codes_.push_back(status);
  }
  changed_.notify_all();
}

std::vector<uint32_t> StatusLog::codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

// The condition is checked before the first sleep, so codes that arrived earlier count and the
// call may return at once.
bool StatusLog::WaitForCount(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] { return codes_.size() >= count; });
}

bool StatusLog::WaitForTail(const std::vector<uint32_t>& tail) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] {
    // The size check comes first, because otherwise the start position could lie before the
    // beginning. With codes {1, 2, 3} and tail {2, 3}, the comparison starts at index 1. An empty
    // tail matches at once.
    return codes_.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(),
                      codes_.end() - static_cast<std::ptrdiff_t>(tail.size()));
  });
}

// After this, WaitForCount counts only codes that arrive later.
void StatusLog::Clear() {
  std::lock_guard lock(mutex_);
  codes_.clear();
}

// Pictures are accepted but not kept; only status codes reach the log.
HRESULT RecordingCallback::OnFrame(int64_t, const SampleHeader*, const PictureInfo*, const uint8_t*,
                                   uint32_t, const DeliveryInfo*) {
  return S_OK;
}

HRESULT RecordingCallback::OnStatus(uint32_t status) {
  // Recording comes first, so the code is in the log even when the hook throws. The log's lock is
  // free again by then, so the hook may read statuses().
  statuses_.Add(status);
  if (onStatus) onStatus(status);
  return S_OK;
}

DebugCapture::DebugCapture() {
  // The sink holds a pointer to this object, so the destructor has to replace it. It installs an
  // empty sink instead of an earlier one, so captures must not overlap.
  Platform::SetDebugOutputSink([this](std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      text_.append(text);
    }
    changed_.notify_all();
  });
}

DebugCapture::~DebugCapture() { Platform::SetDebugOutputSink({}); }

std::string DebugCapture::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::size_t DebugCapture::Count(const std::string& piece) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // The search goes on behind each match, so matches do not overlap: "aa" occurs twice in "aaaa".
  // The piece must not be empty, as its length is what moves the search forward.
  for (std::size_t at = text_.find(piece); at != std::string::npos;
       at = text_.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

bool DebugCapture::WaitFor(const std::string& piece) const {
  std::unique_lock lock(mutex_);
  // The whole collected text is searched each time, so a piece that arrived before the call, or in
  // two parts, is found.
  return changed_.wait_for(lock, kPatience, [&] { return text_.find(piece) != std::string::npos; });
}

// The counter separates calls within a process, and the random number separates processes running
// side by side. Only a name is made, not a file.
std::filesystem::path TemporaryPath(const std::string& extension) {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return std::filesystem::temp_directory_path() /
         ("zel-test-" + std::to_string(random()) + "-" + std::to_string(++counter) + extension);
}

SettingsFile::SettingsFile(const std::vector<std::string>& values) : path_(TemporaryPath(".reg")) {
  std::ofstream file(path_);
  file << "Windows Registry Editor Version 5.00\n\n";
  if (!values.empty()) {
    file << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer]\n";
    // Lines are written as given, so the caller supplies the quotes and the type prefix.
    for (const std::string& line : values) file << line << "\n";
  }
  // Closing writes out the buffered text before the variable names the file to a reader.
  file.close();
  ::setenv("ZEL_REGISTRY_FILE", path_.c_str(), 1);
}

SettingsFile::~SettingsFile() {
  // A file that does not exist gives every setting its default.
  ::setenv("ZEL_REGISTRY_FILE", "/nonexistent/zel-frame-settings.reg", 1);
  // With an error code, remove reports a failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

StoreBackend TestStoreBackend() {
  const char* backend = std::getenv("ZEL_TEST_STORE_BACKEND");
  // An unset variable or any text other than exactly "postgresql" selects SQLite.
  return backend != nullptr && std::string_view(backend) == "postgresql" ? StoreBackend::kPostgres
                                                                         : StoreBackend::kSqlite;
}

TemporaryStore::TemporaryStore() {
  std::string text;
  if (TestStoreBackend() == StoreBackend::kPostgres) {
    auto schema = std::make_unique<DBI::Postgres::Testing::TestSchema>();
    std::string error;
    if (!schema->Create(&error)) {
      ADD_FAILURE() << "no schema for a PostgreSQL test store: " << error;
      // Leaving here keeps path_ and schema_ empty and server_ at 0, so the destructor finds
      // nothing to close or remove.
      return;
    }
    text = schema->ConnectionText(true);
    schema_ = std::move(schema);
  } else {
    path_ = TemporaryPath(".db");
    // path_ must be set first, as connection() builds its text from it. Only this opening adds
    // "?create"; connection() itself returns the text without it.
    text = connection() + "?create";
  }
  // A result of 0 means failure, and server_ is cleared so that CloseServer does not destroy a
  // handle that was never opened.
  if (ZelServer_Open(text.c_str(), &server_) == 0) server_ = 0;
}

TemporaryStore::~TemporaryStore() {
  // The handle is closed before the files go. A PostgreSQL schema object outlives this body as a
  // member, so it too is destroyed after the handle is closed.
  CloseServer();
  RemoveFiles();
}

std::string TemporaryStore::connection() const {
  return schema_ ? schema_->ConnectionText(false) : "sqlite:" + path_.string();
}

void TemporaryStore::CloseServer() {
  // The member is zeroed before the call, so a second call, such as the destructor's, does
  // nothing.
  if (server_ != 0) ZelServer_Destroy(std::exchange(server_, 0));
}

void RemoveStoreFiles(const std::filesystem::path& store) {
  std::error_code ignored;
  // The empty suffix stands for the store file itself. Side files that do not exist are passed
  // over.
  for (const char* suffix : {"", "-wal", "-shm", "-journal", "-recorders"}) {
    std::filesystem::remove(store.string() + suffix, ignored);
  }
}

void TemporaryStore::RemoveFiles() {
  // Without the check, an empty path would leave bare names such as "-wal" to be removed from the
  // working directory.
  if (onFile()) RemoveStoreFiles(path_);
}

uint64_t OpenStoreHandles() {
  uint64_t handles = 0;
  // Each of these two functions asks for one count and passes null for the other.
  ZelDBITest_Counts(&handles, nullptr);
  return handles;
}

uint64_t OutstandingStoreBlocks() {
  uint64_t blocks = 0;
  ZelDBITest_Counts(nullptr, &blocks);
  return blocks;
}

}  // namespace Zel::Testing

namespace {
// Tests never read the machine's own settings file: without a SettingsFile every setting has
// its default.
const bool kDefaultSettingsForTests = [] {
  ::setenv("ZEL_REGISTRY_FILE", "/nonexistent/zel-frame-settings.reg", 1);
  // The value only gives the constant something to hold; the work is done by its initialiser,
  // which runs before main and so before the first test.
  return true;
}();

// A run on PostgreSQL without a test server skips every test, saying why.
class PostgresServerNamed final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Zel::Testing::TestStoreBackend() == Zel::Testing::StoreBackend::kPostgres &&
        Zel::DBI::Postgres::Testing::TestServerUri().empty()) {
      GTEST_SKIP() << Zel::DBI::Postgres::Testing::kNoServerReason;
    }
  }
};
// GoogleTest owns the environments it is given and deletes them at exit.
::testing::Environment* const kPostgresServerNamed =
    ::testing::AddGlobalTestEnvironment(std::make_unique<PostgresServerNamed>().release());
}  // namespace

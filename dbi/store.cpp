// Opening and sharing stores, and the monitor thread.
#include "dbi/store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "dbi/connection_text.h"
#include "dbi/postgres/pg_store.h"
#include "dbi/sqlite/sqlite_store.h"
#include "platform/no_destructor.h"
#include "platform/sync.h"

namespace Zel::DBI {
namespace {

// Rows the monitor reads for live streams in one poll.
constexpr uint32_t kPolledRowsPerTurn = 1024;

// The registry holds weak pointers, so it never keeps a store open: a Store closes when its last
// user lets go, and its entry stays behind expired until a later open removes it.
struct OpenStores {
  Mutex mutex;
  std::map<std::string, std::weak_ptr<Store>> stores ZEL_GUARDED_BY(mutex);
};

OpenStores& TheOpenStores() {
  static Platform::NoDestructor<OpenStores> stores;
  return stores.get();
}

struct NewStoresClock {
  Mutex mutex;
  std::shared_ptr<Clock> clock ZEL_GUARDED_BY(mutex);
};

NewStoresClock& TheNewStoresClock() {
  static Platform::NoDestructor<NewStoresClock> chosen;
  return chosen.get();
}

std::shared_ptr<Clock> ClockOfNewStores() {
  NewStoresClock& chosen = TheNewStoresClock();
  MutexLock lock(chosen.mutex);
  return chosen.clock ? chosen.clock : SteadyClock();
}

// Fetch workers: two from the start, and as many as fetches wait for, up to the core count.
constexpr size_t kFirstWorkers = 2;
size_t MostWorkers() {
  return std::max<size_t>(std::thread::hardware_concurrency(), kFirstWorkers);
}

Status OpenBackend(const StoreAddress& address, std::unique_ptr<StoreBackend>* backend) {
  if (address.backend == StoreAddress::Backend::kPostgres) {
    return Postgres::OpenStore(address.location, backend);
  }
  const Sqlite::OpenMode mode = address.readOnly ? Sqlite::OpenMode::kReadOnly
                                : address.create ? Sqlite::OpenMode::kCreate
                                                 : Sqlite::OpenMode::kExisting;
  return Sqlite::OpenStore(address.location, mode, Sqlite::Settings{}, backend);
}

std::string StoreKey(const StoreAddress& address) {
  if (address.backend == StoreAddress::Backend::kPostgres) {
    return Postgres::StoreKey(address.location);
  }
  std::error_code error;
  const std::filesystem::path canonical =
      std::filesystem::weakly_canonical(address.location, error);
  // A store opened for reading only is not shared with the recorders of the process.
  return (address.readOnly ? "sqlite-readonly:" : "sqlite:") +
         (error ? address.location : canonical.string());
}

}  // namespace

void SetClockOfNewStores(std::shared_ptr<Clock> clock) {
  NewStoresClock& chosen = TheNewStoresClock();
  MutexLock lock(chosen.mutex);
  chosen.clock = std::move(clock);
}

Status Store::Open(std::string_view connectionText, std::shared_ptr<Store>* store) {
  StoreAddress address;
  ZEL_DBI_RETURN_IF_ERROR(ParseConnectionText(connectionText, &address));
  OpenStores& open = TheOpenStores();
  const std::string key = StoreKey(address);
  MutexLock lock(open.mutex);
  if (!key.empty()) {
    auto found = open.stores.find(key);
    if (found != open.stores.end()) {
      if (std::shared_ptr<Store> shared = found->second.lock(); shared && shared->connected()) {
        *store = std::move(shared);
        return Status::Ok();
      }
    }
  }
  std::unique_ptr<StoreBackend> backend;
  ZEL_DBI_RETURN_IF_ERROR(OpenBackend(address, &backend));
  std::unique_ptr<ReadSession> monitorSession;
  std::unique_ptr<ReadSession> directSession;
  ZEL_DBI_RETURN_IF_ERROR(backend->OpenReadSession(&monitorSession));
  ZEL_DBI_RETURN_IF_ERROR(backend->OpenReadSession(&directSession));
  auto made = std::make_shared<Store>(std::move(backend), std::move(monitorSession),
                                      std::move(directSession), ClockOfNewStores());
  std::erase_if(open.stores, [](const auto& entry) { return entry.second.expired(); });
  if (!key.empty()) open.stores[key] = made;
  *store = std::move(made);
  return Status::Ok();
}

Store::Store(std::unique_ptr<StoreBackend> backend, std::unique_ptr<ReadSession> monitorSession,
             std::unique_ptr<ReadSession> directSession, std::shared_ptr<Clock> clock)
    : backend_(std::move(backend)),
      clock_(std::move(clock)),
      engine_(std::make_unique<FetchEngine>(*backend_, *clock_, kFirstWorkers, MostWorkers())),
      direct_(std::move(directSession)),
      monitorSession_(std::move(monitorSession)) {
  if (!monitorSession_->NewestSampleId(&newestSeen_).ok()) newestSeen_ = 0;
  liveMark_ = newestSeen_;
  monitor_ = std::thread([this] { Monitor(); });
}

// The flag is set under the mutex so that a monitor about to wait cannot miss it, and Interrupt
// ends a wait on the change signal. The join comes before the engine is reset because Poll still
// uses the engine.
Store::~Store() {
  {
    MutexLock lock(stateMutex_);
    stopping_ = true;
  }
  stopRequested_.NotifyAll();
  if (ChangeSignal* changes = backend_->Changes()) changes->Interrupt();
  monitor_.join();
  engine_.reset();
}

// The visitor runs with directMutex_ held, so a slow one holds up the other direct reads.
Status Store::ReadNow(const CompiledQuery& query, const RowVisitor& visit) {
  MutexLock lock(directMutex_);
  return direct_->Select(query, visit);
}

Status Store::ReadNowTogether(const std::function<Status(ReadSession& session)>& reads) {
  MutexLock lock(directMutex_);
  const SharedRead shared(*direct_);
  return reads(*direct_);
}

Status Store::ReadSampleData(int64_t sampleId, PooledBytes* bytes, uint32_t* length) {
  Condition sample;
  sample.terms.push_back(
      Term{Term::Kind::kCompare, Column::kSampleId, CompareOp::kEq, sampleId, 0});
  FetchShape shape;
  shape.fetchCondition = &sample;
  shape.limit = 1;
  bool found = false;
  // The visitor can only stop the select, not report why, so the result of the copy is carried out
  // in this variable and checked after the select's own status.
  Status copied;
  ZEL_DBI_RETURN_IF_ERROR(ReadNow(CompileFetch(shape, dialect()), [&](const RowCursor& row) {
    found = true;
    *length = row.BlobLength();
    *bytes = PooledBytes::Allocate(*length);
    copied = row.CopyBlob(bytes->get());
    return false;
  }));
  ZEL_DBI_RETURN_IF_ERROR(copied);
  if (!found) {
    return Status::NotFound("sample " + std::to_string(sampleId) + " is no longer in the store");
  }
  return Status::Ok();
}

bool Store::connected() const {
  MutexLock lock(stateMutex_);
  return connected_;
}

// A watch serves for one change: Poll empties the list after setting the events, so a caller that
// wants the next change must register again.
void Store::WatchConnection(HANDLE event) {
  MutexLock lock(stateMutex_);
  watchers_.push_back(event);
}

// Poll sets the events under the same mutex, so once this returns the monitor no longer touches
// the handle and the caller may close it.
void Store::UnwatchConnection(HANDLE event) {
  MutexLock lock(stateMutex_);
  std::erase(watchers_, event);
}

void Store::AfterLocalAppend(const LivePicture& picture) {
  hub_.PublishLocal(picture);
  engine_->NotifyNewData();
}

void Store::Monitor() {
  ChangeSignal* const changes = backend_->Changes();
  constexpr std::chrono::milliseconds kPeriod{kMonitorPeriodMs};
  Clock::TimePoint next = clock_->Now();
  while (true) {
    next += kPeriod;
    if (changes != nullptr) {
      // Samples announced by the store are polled at once; the period bounds the wait.
      changes->Wait(*clock_, clock_->Now() + kPeriod);
      MutexLock lock(stateMutex_);
      if (stopping_) return;
    } else {
      MutexLock lock(stateMutex_);
      while (!stopping_ && clock_->Now() < next) clock_->WaitUntil(stopRequested_, lock, next);
      if (stopping_) return;
    }
    Poll();
    // After a long stall the monitor resumes its period from now instead of catching up.
    next = std::max(next, clock_->Now() - std::chrono::milliseconds(1));
  }
}

void Store::Poll() {
  // Checked before taking the lock, so callers of connected() do not wait for the store's I/O.
  const bool available = backend_->CheckAvailable().ok();
  {
    MutexLock lock(stateMutex_);
    if (available != connected_) {
      connected_ = available;
      for (HANDLE event : watchers_) SetEvent(event);
      watchers_.clear();
    }
  }
  if (!available) return;

  int64_t newest = 0;
  if (!monitorSession_->NewestSampleId(&newest).ok()) return;
  // Any difference wakes the waiting fetches, including a smaller newest id after samples were
  // removed.
  if (newest != newestSeen_) engine_->NotifyNewData();
  newestSeen_ = newest;
  // With no stream attached, the rows are skipped unread: a mark of 900 and a newest id of 950
  // move the mark to 950. A newest id below the mark pulls the mark back, since ids above it would
  // otherwise be missed.
  if (newest < liveMark_ || !hub_.AnyAttached()) {
    liveMark_ = newest;
    hub_.PublishPolled({}, liveMark_);
    return;
  }
  if (newest == liveMark_) return;

  // The range excludes the mark and includes newest. Rows committed after newest was read lie
  // above it and wait for the next poll.
  Condition range;
  range.terms.push_back(
      Term{Term::Kind::kCompare, Column::kSampleId, CompareOp::kGt, liveMark_, 0});
  range.terms.push_back(Term{Term::Kind::kCompare, Column::kSampleId, CompareOp::kLe, newest, 0});
  FetchShape shape;
  shape.fetchCondition = &range;
  shape.kind = FetchKind::kFirst;
  shape.limit = kPolledRowsPerTurn;
  const CompiledQuery query = CompileFetch(shape, dialect());
  std::vector<LivePicture> pictures;
  int64_t mark = liveMark_;
  const Status read = monitorSession_->Select(query, [&](const RowCursor& row) {
    LivePicture picture;
    picture.sampleId = row.Integer(static_cast<size_t>(Column::kSampleId));
    picture.channelId = row.Integer(static_cast<size_t>(Column::kChannelID));
    picture.time = static_cast<uint64_t>(row.Integer(static_cast<size_t>(Column::kTime)));
    picture.differentialType =
        static_cast<uint8_t>(row.Integer(static_cast<size_t>(Column::kDifferentialType)));
    auto bytes = std::make_shared<std::vector<uint8_t>>(row.BlobLength());
    if (!row.CopyBlob(bytes->data()).ok()) return false;
    picture.bytes = std::move(bytes);
    mark = picture.sampleId;
    pictures.push_back(std::move(picture));
    return true;
  });
  // The mark stays put on a failed read, so the next poll reads the same range again.
  if (!read.ok()) return;
  // A full turn leaves the rest for the next poll.
  if (pictures.size() < kPolledRowsPerTurn) mark = newest;
  // With mark 1000, newest 3000 and no gaps, the first turn takes 1001 to 2024 and the mark
  // becomes 2024. The next finds 976 rows, fewer than 1024, and moves it to 3000.
  liveMark_ = mark;
  hub_.PublishPolled(pictures, liveMark_);
}

}  // namespace Zel::DBI

// Data sets: opening a query, describing its columns, tracking its fetches.
#include "dbi/data_set.h"

#include <algorithm>

#include "dbi/ascii.h"
#include "dbi/query_parser.h"

namespace Zel::DBI {

// Keeps the parsed query and weak references to the fetches started on it under one mutex, with a
// generation number that tells a stale fetch from a current one. A fetch reads query and
// generation through Query and later registers through Track, which refuses it if the number has
// moved on. Opening, closing and destruction all give up the registered fetches through
// AbandonAll.
DataSet::~DataSet() { AbandonAll(); }

Status DataSet::Open(std::string_view sql) {
  auto query = std::make_shared<SelectQuery>();
  // Parsing comes before any change, so a faulty text leaves the old query open and its fetches
  // running.
  ZEL_DBI_RETURN_IF_ERROR(ParseSelectQuery(sql, query.get()));
  AbandonAll();
  MutexLock lock(mutex_);
  query_ = std::move(query);
  ++generation_;
  return Status::Ok();
}

void DataSet::Close() {
  AbandonAll();
  MutexLock lock(mutex_);
  query_.reset();
  ++generation_;
}

void DataSet::AbandonAll() {
  std::vector<std::weak_ptr<FetchJob>> jobs;
  {
    MutexLock lock(mutex_);
    jobs.swap(jobs_);
    ++generation_;
  }
  // The list was swapped out so that Abandon runs without mutex_ held; jobs that no longer exist
  // are skipped.
  for (const std::weak_ptr<FetchJob>& weak : jobs) {
    if (std::shared_ptr<FetchJob> job = weak.lock()) job->target().Abandon(job.get());
  }
}

Status DataSet::FindField(std::string_view table, std::string_view column,
                          FieldDescriptor* descriptor) {
  MutexLock lock(mutex_);
  if (!query_) return Status::WrongState("the data set is closed (no query is open on it)");
  if (!EqualsIgnoreCase(table, "Samples")) {
    return Status::NotFound("table '" + std::string(table) +
                            "' is not part of the data set (its table is Samples)");
  }
  const std::optional<Column> wanted = FindColumn(column);
  // An unknown column also yields end(), so both failures share one branch and `wanted` picks the
  // message.
  const auto found = wanted ? std::find(query_->columns.begin(), query_->columns.end(), *wanted)
                            : query_->columns.end();
  if (found == query_->columns.end()) {
    return Status::NotFound(wanted ? "column '" + std::string(column) +
                                         "' is not selected by the data set's query"
                                   : "table Samples has no column '" + std::string(column) + "'");
  }
  const ColumnInfo& info = InfoOf(*wanted);
  *descriptor = FieldDescriptor{};
  descriptor->structSize = sizeof(FieldDescriptor);
  descriptor->dataType = static_cast<uint32_t>(info.type);
  descriptor->dataSize = info.type == ColumnType::kBlob ? 0 : 8;
  // The zero-based place in the query's own column list, not in the table.
  descriptor->columnNumber = static_cast<uint32_t>(found - query_->columns.begin());
  for (size_t i = 0; i < info.name.size(); ++i) {
    descriptor->name[i] = static_cast<char16_t>(info.name[i]);
  }
  return Status::Ok();
}

Status DataSet::Query(std::shared_ptr<const SelectQuery>* query, uint64_t* generation) {
  MutexLock lock(mutex_);
  if (!query_) return Status::WrongState("the data set is closed (no query is open on it)");
  *query = query_;
  *generation = generation_;
  return Status::Ok();
}

bool DataSet::Track(const std::shared_ptr<FetchJob>& job, uint64_t generation) {
  MutexLock lock(mutex_);
  if (generation != generation_ || !query_) return false;
  // Dropping expired entries here keeps the list from growing with every finished fetch.
  std::erase_if(jobs_, [](const std::weak_ptr<FetchJob>& weak) { return weak.expired(); });
  jobs_.push_back(job);
  return true;
}

}  // namespace Zel::DBI

// The data set handle's object: the parsed query it describes, and the fetches started on it,
// which are given up when the data set is closed, reopened or destroyed.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "dbi/fetch_job.h"
#include "dbi/handle_table.h"
#include "dbi/mutex.h"
#include "dbi/query_ast.h"
#include "dbi/store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

class DataSet final : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kDataSet;

  explicit DataSet(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  ~DataSet() override;
  HandleKind kind() const override { return kKind; }

  Store& store() { return *store_; }

  // The data set now describes the rows of `sql` (a select query text).
  Status Open(std::string_view sql);
  // Forgets the query and gives up its fetches.
  void Close();
  // Describes a column of the data set's rows.
  Status FindField(std::string_view table, std::string_view column, FieldDescriptor* descriptor);

  // The query a fetch starts from; fails while the data set is closed.
  Status Query(std::shared_ptr<const SelectQuery>* query, uint64_t* generation);
  // Registers a fetch started on `generation` of the query; false (the caller gives the fetch
  // up) when the data set was closed or reopened meanwhile.
  bool Track(const std::shared_ptr<FetchJob>& job, uint64_t generation);

 private:
  void AbandonAll();

  std::shared_ptr<Store> store_;
  Mutex mutex_;
  std::shared_ptr<const SelectQuery> query_ ZEL_GUARDED_BY(mutex_);
  uint64_t generation_ ZEL_GUARDED_BY(mutex_) = 0;
  std::vector<std::weak_ptr<FetchJob>> jobs_ ZEL_GUARDED_BY(mutex_);
};

}  // namespace Zel::DBI

// Exported functions of data packets: fetches, accepts, bookmarks and the column reads.
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "dbi/api_guard.h"
#include "dbi/bookmark.h"
#include "dbi/civil_time.h"
#include "dbi/data_packet.h"
#include "dbi/data_set.h"
#include "dbi/fetch_plan.h"
#include "dbi/handle_table.h"
#include "dbi/query_lexer.h"
#include "dbi/query_parser.h"
#include "outside/zel_dbi.h"

using namespace Zel::DBI;

namespace {

// Accepts that may wait at least this long run a fetch no worker has started yet themselves.
constexpr uint32_t kHelpingTimeoutMs = 100;

// Takes the packet's batch: with a fetch still queued, the caller runs it instead of waiting.
Status AcceptBatch(DataPacket& packet, uint32_t timeoutMs, ZelAcceptResult* result, bool* taken) {
  if (timeoutMs >= kHelpingTimeoutMs) {
    if (std::shared_ptr<FetchJob> running = packet.core().RunningJob()) {
      packet.store().engine().RunUnstartedOnCaller(running);
    }
  }
  return packet.core().Accept(timeoutMs, result, taken);
}

// Records of an ExecuteSqlW batch.
constexpr uint32_t kExecuteRecords = 32;

// Must run before the number is used as a FetchKind: 0 to 3 are converted, while -1 or 4 give an
// error and leave `fetchKind` unset. Callers therefore return at once on failure.
Status CheckKind(int32_t kind, FetchKind* fetchKind) {
  if (kind < 0 || kind > 3) {
    return Status::InvalidArgument("fetch kind " + std::to_string(kind) + " is not 0, 1, 2 or 3");
  }
  *fetchKind = static_cast<FetchKind>(kind);
  return Status::Ok();
}

// Starts `plan` on `packet`; tracked by `dataSet` when there is one.
void StartFetch(DataPacket& packet, FetchPlan plan, DataSet* dataSet, uint64_t generation) {
  // The order is begin, track, submit. The packet has to know the job before it can abandon it,
  // and submission comes last so that no worker gets a job that its data set refused.
  std::shared_ptr<FetchJob> job = packet.core().BeginFetch(std::move(plan));
  // The generation was read together with the query, so Track can tell that the data set has
  // changed since then. A null data set skips tracking altogether.
  if (dataSet != nullptr && !dataSet->Track(job, generation)) {
    // The data set was closed while the fetch was being set up.
    packet.core().Abandon(job.get());
    // The job is never submitted here. Nothing is returned either, so Fetch still reports Ok and
    // hands out the event.
    return;
  }
  packet.store().engine().Submit(std::move(job));
}

// Common part of FetchW and FetchA. Arguments, bookmark and condition are checked and parsed
// before StartFetch, the first step that changes the packet, so a call rejected for any of them
// leaves the packet's current fetch and batch alone.
Status Fetch(uint64_t dataPacket, uint64_t dataSet, HANDLE* waitHandle, std::string_view condition,
             int32_t kind, const FetchRequest* request, uint32_t bookmarkLength,
             const void* bookmark) {
  if (request == nullptr) return NullArgument("request");
  // Checked before any other field is read, because a caller built with a different layout would
  // have its other fields in other places.
  if (request->structSize != sizeof(FetchRequest)) {
    return Status::InvalidArgument("the fetch request's size is " +
                                   std::to_string(request->structSize) + ", not 32");
  }
  FetchKind fetchKind;
  ZEL_DBI_RETURN_IF_ERROR(CheckKind(kind, &fetchKind));
  std::optional<RowPosition> position;
  // A bookmark matters just for the two kinds that continue from a position. For the others it is
  // ignored without being decoded, so even malformed bytes cause no error there; with length 0 the
  // position stays empty.
  if ((fetchKind == FetchKind::kOnward || fetchKind == FetchKind::kBackward) &&
      bookmarkLength > 0) {
    RowPosition decoded;
    ZEL_DBI_RETURN_IF_ERROR(DecodeBookmark(bookmark, bookmarkLength, &decoded));
    position = decoded;
  }
  Condition fetchCondition;
  ZEL_DBI_RETURN_IF_ERROR(ParseFetchCondition(condition, &fetchCondition));

  // The shared pointers keep both objects alive to the end of this call, even if another thread
  // destroys the handles in the meantime.
  std::shared_ptr<DataPacket> packet;
  ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
  std::shared_ptr<DataSet> set;
  ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataSet, &set));
  // The plan combines the data set's query with the packet's dialect and runs on the packet's
  // engine, so both must come from the same store object. The addresses are compared, not the
  // contents.
  if (&set->store() != &packet->store()) {
    return Status::InvalidArgument("the data set and the data packet belong to different stores");
  }
  // Query and generation come from one call, so they belong together. StartFetch passes the
  // generation on to detect a close that happens between here and the start.
  std::shared_ptr<const SelectQuery> query;
  uint64_t generation = 0;
  ZEL_DBI_RETURN_IF_ERROR(set->Query(&query, &generation));

  FetchInputs inputs;
  // The data set's query is shared and const, so its condition is left intact for later fetches,
  // whereas the fetch's own condition is moved.
  inputs.dataSetCondition = query->condition;
  inputs.fetchCondition = std::move(fetchCondition);
  inputs.columns = query->columns;
  inputs.kind = fetchKind;
  inputs.maxRecords = request->maxRecords;
  inputs.minTransferTimeoutMs = request->minTransferTimeout;
  inputs.bookmark = position;
  StartFetch(*packet, MakeFetchPlan(inputs, packet->store().dialect()), set.get(), generation);
  // Written after the start, so on any earlier error the caller's variable keeps its old value.
  // Callers that wait through Accept may pass null.
  if (waitHandle != nullptr) *waitHandle = packet->core().event();
  return Status::Ok();
}

// Reads an integer column with its presence flag; a missing value reads as 0.
Status ReadInteger(uint64_t dataPacket, uint32_t recordIndex, uint32_t column, int64_t* value,
                   uint8_t* present) {
  std::shared_ptr<DataPacket> packet;
  ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
  bool has = false;
  // Reads through the packet's current batch; the record index and column are left for the core to
  // judge. `has` is separate from the status: a missing value is a success, not an error.
  ZEL_DBI_RETURN_IF_ERROR(packet->core().ReadInteger(recordIndex, column, value, &has));
  // The flag is optional. A caller that passes null cannot tell a missing value from a stored 0.
  if (present != nullptr) *present = has ? 1 : 0;
  return Status::Ok();
}

}  // namespace

extern "C" {

// Fetches directly from a full statement, without a data set. The result is then taken with Accept
// like that of any other fetch.
ZEL_EXPORT uint8_t ZelDataPacket_ExecuteSqlW(uint64_t dataPacket, HANDLE* waitHandle,
                                             const char16_t* sql, uint32_t options, int32_t kind,
                                             uint32_t reserved1, uint32_t reserved2) {
  (void)options;
  (void)reserved1;
  (void)reserved2;
  // As in the other exported functions, the work sits in a lambda that returns a Status, which
  // RunExported turns into the byte the caller sees: nonzero for success. An early return inside
  // leaves the lambda, not the exported function.
  return RunExported("ZelDataPacket_ExecuteSqlW", [&] {
    if (sql == nullptr) return NullArgument("sql");
    FetchKind fetchKind;
    ZEL_DBI_RETURN_IF_ERROR(CheckKind(kind, &fetchKind));
    SelectQuery query;
    ZEL_DBI_RETURN_IF_ERROR(ParseSelectQuery(NarrowForParsing(sql), &query));
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    FetchInputs inputs;
    // The statement brings its own condition, so the fetch condition, the bookmark and the
    // transfer timeout keep their defaults. The kinds that continue from a position therefore
    // start without one here.
    inputs.dataSetCondition = query.condition;
    inputs.columns = query.columns;
    inputs.kind = fetchKind;
    inputs.maxRecords = kExecuteRecords;
    // No data set tracks this job, so closing one does not affect it. The generation 0 is not
    // looked at.
    StartFetch(*packet, MakeFetchPlan(inputs, packet->store().dialect()), nullptr, 0);
    if (waitHandle != nullptr) *waitHandle = packet->core().event();
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_FetchW(uint64_t dataPacket, uint64_t dataSet, HANDLE* waitHandle,
                                        const char16_t* condition, int32_t kind,
                                        const FetchRequest* request, uint32_t bookmarkLength,
                                        const void* bookmark) {
  return RunExported("ZelDataPacket_FetchW", [&] {
    // Fetch takes just a view of the text, so the narrowed string is kept in this local until the
    // call returns.
    const std::string text = condition != nullptr ? NarrowForParsing(condition) : std::string();
    return Fetch(dataPacket, dataSet, waitHandle, text, kind, request, bookmarkLength, bookmark);
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_FetchA(uint64_t dataPacket, uint64_t dataSet, HANDLE* waitHandle,
                                        const char* condition, int32_t kind,
                                        const FetchRequest* request, uint32_t bookmarkLength,
                                        const void* bookmark) {
  return RunExported("ZelDataPacket_FetchA", [&] {
    // The view refers to the caller's buffer directly, without the conversion FetchW makes. The
    // null test is needed because a string_view must not be built from a null pointer.
    const std::string_view text = condition != nullptr ? condition : std::string_view();
    return Fetch(dataPacket, dataSet, waitHandle, text, kind, request, bookmarkLength, bookmark);
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_Accept(uint64_t dataPacket, ZelAcceptResult* result,
                                        uint8_t* accepted, uint32_t timeoutMs) {
  return RunExported("ZelDataPacket_Accept", [&] {
    if (result == nullptr) return NullArgument("result");
    if (accepted == nullptr) return NullArgument("accepted");
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    // Ok with nothing taken is a normal outcome, so callers must look at both the return value and
    // the flag: the first reports errors, the second whether a batch arrived.
    bool taken = false;
    ZEL_DBI_RETURN_IF_ERROR(AcceptBatch(*packet, timeoutMs, result, &taken));
    *accepted = taken ? 1 : 0;
    return Status::Ok();
  });
}

// Works like Accept, but the flag is reversed: a batch taken gives 1 there and 0 here. Code that
// moves from one to the other has to turn its test around.
ZEL_EXPORT uint8_t ZelDataPacket_AcceptEx(uint64_t dataPacket, ZelAcceptResult* result,
                                          uint32_t* nothingTaken, uint32_t reserved,
                                          uint32_t timeoutMs) {
  (void)reserved;
  return RunExported("ZelDataPacket_AcceptEx", [&] {
    if (result == nullptr) return NullArgument("result");
    if (nothingTaken == nullptr) return NullArgument("nothingTaken");
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    bool taken = false;
    ZEL_DBI_RETURN_IF_ERROR(AcceptBatch(*packet, timeoutMs, result, &taken));
    *nothingTaken = taken ? 0 : 1;
    return Status::Ok();
  });
}

// The mode has no influence: whatever the value, the packet's fetch is aborted in the same way.
// The packet stays in the handle table and must still be destroyed.
ZEL_EXPORT uint8_t ZelDataPacket_AbortEx(uint64_t dataPacket, uint32_t mode) {
  (void)mode;
  return RunExported("ZelDataPacket_AbortEx", [&] {
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    packet->core().Abort();
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_Clear(uint64_t dataPacket) {
  return RunExported("ZelDataPacket_Clear", [&] {
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    packet->core().Clear();
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_Bookmark(uint64_t dataPacket, uint32_t recordIndex,
                                          ZelBookmarkCallback callback, void* target) {
  return RunExported("ZelDataPacket_Bookmark", [&] {
    if (callback == nullptr) return NullArgument("callback");
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    RowPosition position;
    // The position is looked up before anything is encoded, so a bad record index returns an error
    // and the callback is not called.
    ZEL_DBI_RETURN_IF_ERROR(packet->core().Position(recordIndex, &position));
    // These are the bytes that Fetch later decodes to continue from this record.
    const std::vector<uint8_t> bytes = EncodeBookmark(position);
    // The callback runs before this function returns, and the bytes belong to a local vector. The
    // receiver must copy them, as the pointer is dead afterwards.
    callback(target, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_AsDateTime(uint64_t dataPacket, uint32_t recordIndex,
                                            uint32_t column, uint64_t* value, uint8_t* present) {
  return RunExported("ZelDataPacket_AsDateTime", [&] {
    if (value == nullptr) return NullArgument("value");
    int64_t read = 0;
    ZEL_DBI_RETURN_IF_ERROR(ReadInteger(dataPacket, recordIndex, column, &read, present));
    // A stored time is a 48-bit count of milliseconds since 1601; anything else is damage of
    // that sample, not a time to show.
    if (read < 0 || static_cast<uint64_t>(read) > kMaxStoreTime) {
      return Status::StoreFailure("record " + std::to_string(recordIndex) +
                                  " holds the time value " + std::to_string(read) + " in column " +
                                  std::to_string(column) +
                                  ", which is no time (stored times run from 0, "
                                  "1601-01-01, up to 48 bits)");
    }
    *value = static_cast<uint64_t>(read);
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_AsDWord(uint64_t dataPacket, uint32_t recordIndex, uint32_t column,
                                         uint32_t* value, uint8_t* present) {
  return RunExported("ZelDataPacket_AsDWord", [&] {
    if (value == nullptr) return NullArgument("value");
    int64_t read = 0;
    ZEL_DBI_RETURN_IF_ERROR(ReadInteger(dataPacket, recordIndex, column, &read, present));
    // The comparison is made in 64 bits, before the cast could cut anything off: 4294967295
    // passes, while 4294967296 and -1 are refused. By then `present` has already been written, but
    // `value` has not.
    if (read < 0 || read > std::numeric_limits<uint32_t>::max()) {
      return Status::InvalidArgument("the value " + std::to_string(read) + " of column " +
                                     std::to_string(column) + " does not fit 32 bits");
    }
    *value = static_cast<uint32_t>(read);
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_AsInt64(uint64_t dataPacket, uint32_t recordIndex, uint32_t column,
                                         int64_t* value, uint8_t* present) {
  return RunExported("ZelDataPacket_AsInt64", [&] {
    if (value == nullptr) return NullArgument("value");
    // The types match here, so the caller's pointer is passed straight through, without a local or
    // a range check.
    return ReadInteger(dataPacket, recordIndex, column, value, present);
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_AsBlob(uint64_t dataPacket, uint32_t recordIndex, uint32_t column,
                                        uint32_t referenced, ZelBlob* block, uint8_t* present) {
  return RunExported("ZelDataPacket_AsBlob", [&] {
    if (block == nullptr) return NullArgument("block");
    std::shared_ptr<DataPacket> packet;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataPacket, &packet));
    bool has = false;
    Store& store = packet->store();
    // Gives ReadBlob a way to fetch a sample's bytes from the store again by its id, without the
    // packet core having to know the store. The captured reference holds for this call, which is
    // as long as the lambda lives.
    const SampleReader reread = [&store](int64_t sampleId, PooledBytes* bytes, uint32_t* length) {
      return store.ReadSampleData(sampleId, bytes, length);
    };
    ZEL_DBI_RETURN_IF_ERROR(
        packet->core().ReadBlob(recordIndex, column, referenced != 0, reread, block, &has));
    if (present != nullptr) *present = has ? 1 : 0;
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataPacket_Destroy(uint64_t dataPacket) {
  return RunExported("ZelDataPacket_Destroy", [&] {
    // Takes over the table's reference, so the object is released when this scope ends, after
    // Remove has returned, or later if another call still holds it.
    std::shared_ptr<HandleObject> removed;
    return HandleTable::Instance().Remove(dataPacket, HandleKind::kDataPacket, &removed);
  });
}

}  // extern "C"

// Exported functions: the error record, data blocks, servers and the test hooks.
#include <string>

#include "dbi/api_guard.h"
#include "dbi/data_block.h"
#include "dbi/data_packet.h"
#include "dbi/data_set.h"
#include "dbi/handle_table.h"
#include "dbi/live_stream.h"
#include "dbi/manual_clock.h"
#include "dbi/server.h"
#include "dbi/store.h"
#include "outside/zel_dbi.h"
#include "platform/no_destructor.h"

using namespace Zel::DBI;

namespace {

// Makes a handle of type T on the store of `server`.
template <typename T>
Status CreateOnServer(uint64_t server, uint64_t* handle) {
  // Checked first, so no object is made that could not be handed back.
  if (handle == nullptr) return NullArgument("handle");
  std::shared_ptr<Server> owner;
  // The server is needed only to reach its store, from which the new object is built. If the
  // lookup fails, the caller's handle is not written.
  ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &owner));
  *handle = HandleTable::Instance().Add(std::make_shared<T>(owner->store()));
  return Status::Ok();
}

// The clock of ZelDBITest_DriveClock, one for the process.
const std::shared_ptr<ManualClock>& TheDrivenClock() {
  static Zel::Platform::NoDestructor<std::shared_ptr<ManualClock>> clock(
      std::make_shared<ManualClock>(ManualClock::Flow::kRunning));
  return clock.get();
}

}  // namespace

extern "C" {

// Runs outside RunExported, so the test hook cannot fail it and the guard cannot replace the
// record that is being read. It returns 0 when ReadLastFailure reports false.
ZEL_EXPORT uint8_t ZelDBIGetLastError(ZelDBIError* error) { return ReadLastFailure(error) ? 1 : 0; }

ZEL_EXPORT uint8_t ZelDBI_ReleaseReference(const void* block) {
  // The release is made in the name of the client, as opposed to other owners a block may have.
  return RunExported("ZelDBI_ReleaseReference",
                     [&] { return BlockRegistry::Instance().Release(block, BlockOwner::kClient); });
}

ZEL_EXPORT uint8_t ZelServer_Open(const char* connection, uint64_t* server) {
  return RunExported("ZelServer_Open", [&] {
    if (connection == nullptr) return NullArgument("connection");
    if (server == nullptr) return NullArgument("server");
    std::shared_ptr<Store> store;
    // The store is opened before a handle is made, so a failed open leaves nothing in the table
    // and the output unwritten.
    ZEL_DBI_RETURN_IF_ERROR(Store::Open(connection, &store));
    *server = HandleTable::Instance().Add(std::make_shared<Server>(std::move(store)));
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelServer_AddRef(uint64_t server) {
  return RunExported("ZelServer_AddRef", [&] {
    std::shared_ptr<Server> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &object));
    // The lookup alone is not enough: Destroy releases the server before it removes the handle, so
    // another thread can still find a server whose last reference has gone. AddRef then returns
    // false and the caller gets an invalid handle.
    if (!object->AddRef())
      return Status::InvalidHandle(HandleName(HandleKind::kServer, server) + " was destroyed");
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelServer_Destroy(uint64_t server) {
  return RunExported("ZelServer_Destroy", [&] {
    std::shared_ptr<Server> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &object));
    // While Release returns false the call succeeds and the handle stays in the table, still
    // usable by the other holders. Only a true result goes on to the removal.
    if (!object->Release()) return Status::Ok();
    std::shared_ptr<HandleObject> removed;
    return HandleTable::Instance().Remove(server, HandleKind::kServer, &removed);
  });
}

ZEL_EXPORT uint8_t ZelServer_Connected(uint64_t server, uint8_t* connected, HANDLE* changeEvent) {
  // The changeEvent argument is optional: with null, only the current state is reported.
  return RunExported("ZelServer_Connected", [&] {
    if (connected == nullptr) return NullArgument("connected");
    std::shared_ptr<Server> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &object));
    // The event is watched before the state is read, so no change between them is missed.
    if (changeEvent != nullptr) *changeEvent = object->NewChangeEvent();
    *connected = object->store()->connected() ? 1 : 0;
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelServer_CreateDataSet(uint64_t server, uint64_t* dataSet) {
  return RunExported("ZelServer_CreateDataSet",
                     [&] { return CreateOnServer<DataSet>(server, dataSet); });
}

ZEL_EXPORT uint8_t ZelServer_CreateDataPacket(uint64_t server, uint64_t* dataPacket) {
  return RunExported("ZelServer_CreateDataPacket",
                     [&] { return CreateOnServer<DataPacket>(server, dataPacket); });
}

// Like the other two create calls this differs only in the type given to CreateOnServer, which
// needs a constructor that takes the store.
ZEL_EXPORT uint8_t ZelServer_CreateLiveStream(uint64_t server, uint64_t* liveStream) {
  return RunExported("ZelServer_CreateLiveStream",
                     [&] { return CreateOnServer<LiveStream>(server, liveStream); });
}

// Arms the failure that RunExported looks for before it runs a body, so function must be the name
// passed there. With nth at 1 the next call of that function fails and the one after it works
// again.
ZEL_EXPORT void ZelDBITest_FailCall(const char* function, uint32_t nth) {
  try {
    ArmFailure(function, nth);
  } catch (...) {
    // Out of memory: the hook stays as it was.
  }
}

// Either pointer may be null to skip that figure. The two are read one after the other, so they
// need not belong to the same moment while other threads are at work.
ZEL_EXPORT void ZelDBITest_Counts(uint64_t* openHandles, uint64_t* outstandingBlocks) {
  if (openHandles != nullptr) *openHandles = HandleTable::Instance().Count();
  if (outstandingBlocks != nullptr) *outstandingBlocks = BlockRegistry::Instance().Outstanding();
}

ZEL_EXPORT void ZelDBITest_DriveClock(uint8_t driven) {
  try {
    SetClockOfNewStores(driven != 0 ? TheDrivenClock() : nullptr);
  } catch (...) {
    // Out of memory making the clock: new stores keep the clock they had.
  }
}

ZEL_EXPORT void ZelDBITest_AdvanceClock(uint32_t milliseconds) {
  try {
    TheDrivenClock()->Advance(std::chrono::milliseconds(milliseconds));
  } catch (...) {
    // Out of memory making the clock: no store keeps it, so nothing waits for it.
  }
}

}  // extern "C"

// Exported functions of live streams.
#include "dbi/api_guard.h"
#include "dbi/handle_table.h"
#include "dbi/live_stream.h"
#include "outside/zel_dbi.h"

using namespace Zel::DBI;

namespace {

// Runs `call` on the live stream of `handle`.
template <typename Call>
Status OnStream(uint64_t handle, Call&& call) {
  // The local shared_ptr holds a share of the stream until this function returns, so the stream
  // outlives the call even if its handle is removed meanwhile.
  std::shared_ptr<LiveStream> stream;
  // A failed lookup returns here, so the lambda of the exported function never runs on an empty
  // pointer.
  ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(handle, &stream));
  return call(*stream);
}

}  // namespace

extern "C" {

// The request and the event pointer are checked here, while params goes on to the stream as it
// came, null included. The values of reserved and openMode have no effect.
ZEL_EXPORT uint8_t ZelLiveStream_Open(uint64_t liveStream, const LiveOpenRequest* request,
                                      const void* reserved, HANDLE* dataEvent,
                                      const uint32_t* openMode, const StreamParameters* params) {
  (void)reserved;
  (void)openMode;
  return RunExported("ZelLiveStream_Open", [&] {
    // Pointers are checked before the handle is looked up, so a call with both wrong reports the
    // null argument.
    if (request == nullptr) return NullArgument("request");
    if (dataEvent == nullptr) return NullArgument("dataEvent");
    return OnStream(liveStream,
                    [&](LiveStream& stream) { return stream.Open(*request, params, dataEvent); });
  });
}

ZEL_EXPORT uint8_t ZelLiveStream_Start(uint64_t liveStream) {
  return RunExported("ZelLiveStream_Start", [&] {
    return OnStream(liveStream, [](LiveStream& stream) { return stream.Start(); });
  });
}

ZEL_EXPORT uint8_t ZelLiveStream_Stop(uint64_t liveStream) {
  return RunExported("ZelLiveStream_Stop", [&] {
    return OnStream(liveStream, [](LiveStream& stream) { return stream.Stop(); });
  });
}

// Any nonzero byte counts as true, so 2 discards just as 1 does.
ZEL_EXPORT uint8_t ZelLiveStream_Close(uint64_t liveStream, uint8_t discard) {
  return RunExported("ZelLiveStream_Close", [&] {
    return OnStream(liveStream, [&](LiveStream& stream) { return stream.Close(discard != 0); });
  });
}

ZEL_EXPORT uint8_t ZelLiveStream_Destroy(uint64_t liveStream) {
  return RunExported("ZelLiveStream_Destroy", [&] {
    // Removal goes straight to the table, without OnStream. Whatever Remove hands back is let go
    // when the lambda ends, after Remove has returned but still inside the catch-all.
    std::shared_ptr<HandleObject> removed;
    return HandleTable::Instance().Remove(liveStream, HandleKind::kLiveStream, &removed);
  });
}

// There is no output argument: the status of Peek is the whole answer, and one that is not ok
// becomes 0 plus a recorded failure.
ZEL_EXPORT uint8_t ZelLiveStream_PeekPicture(uint64_t liveStream) {
  return RunExported("ZelLiveStream_PeekPicture", [&] {
    return OnStream(liveStream, [](LiveStream& stream) { return stream.Peek(); });
  });
}

// The return value tells whether the call worked, gotData whether there was something to fetch: 1
// with gotData at 0 is a success without data.
ZEL_EXPORT uint8_t ZelLiveStream_GetData(uint64_t liveStream, uint8_t* gotData,
                                         LiveDataRecord* record) {
  return RunExported("ZelLiveStream_GetData", [&] {
    if (gotData == nullptr) return NullArgument("gotData");
    if (record == nullptr) return NullArgument("record");
    return OnStream(liveStream, [&](LiveStream& stream) {
      bool got = false;
      // An error leaves before gotData is written, so the caller's byte keeps its old value when 0
      // is returned.
      ZEL_DBI_RETURN_IF_ERROR(stream.GetData(&got, record));
      *gotData = got ? 1 : 0;
      return Status::Ok();
    });
  });
}

ZEL_EXPORT uint8_t ZelLiveStream_DoneData(uint64_t liveStream, LiveDataRecord* record,
                                          uint8_t release, uint32_t reserved1, uint32_t reserved2) {
  (void)release;
  (void)reserved1;
  (void)reserved2;
  // The same DoneData runs whatever release holds.
  return RunExported("ZelLiveStream_DoneData", [&] {
    if (record == nullptr) return NullArgument("record");
    return OnStream(liveStream, [&](LiveStream& stream) { return stream.DoneData(record); });
  });
}

ZEL_EXPORT uint8_t ZelLiveStream_ModifyStreamParameter(uint64_t liveStream,
                                                       const StreamParameters* params) {
  return RunExported("ZelLiveStream_ModifyStreamParameter", [&] {
    // Params must be present here, unlike in Open, because the lambda below dereferences it.
    if (params == nullptr) return NullArgument("params");
    return OnStream(liveStream, [&](LiveStream& stream) { return stream.Modify(*params); });
  });
}

}  // extern "C"

// Exported functions of the recorder.
#include <algorithm>

#include "dbi/api_guard.h"
#include "dbi/handle_table.h"
#include "dbi/recorder.h"
#include "dbi/server.h"
#include "outside/zel_dbi.h"

using namespace Zel::DBI;

extern "C" {

// Creates recorders on a server's store and passes writes and parameter queries on to them. Create
// makes the object, claims it and only then puts it in the handle table; the other calls start
// from the handle it returned. Each body yields a Status, which RunExported turns into 1, or into
// 0 with a recorded failure.
ZEL_EXPORT uint8_t ZelRecorder_Create(uint64_t server, int64_t channelId, uint64_t* recorder) {
  return RunExported("ZelRecorder_Create", [&] {
    if (recorder == nullptr) return NullArgument("recorder");
    std::shared_ptr<Server> owner;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &owner));
    auto made = std::make_shared<Recorder>(owner->store(), channelId);
    // The claim comes before the table entry: if it fails, the new object dies here, no handle
    // exists and the caller's variable stays untouched.
    ZEL_DBI_RETURN_IF_ERROR(made->Claim());
    *recorder = HandleTable::Instance().Add(std::move(made));
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelRecorder_Write(uint64_t recorder, const void* sample, uint32_t length,
                                     int64_t* sampleId) {
  return RunExported("ZelRecorder_Write", [&] {
    // A null sample is refused even with length 0, while sampleId is handed to Write unchecked.
    if (sample == nullptr) return NullArgument("sample");
    std::shared_ptr<Recorder> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(recorder, &object));
    return object->Write({static_cast<const uint8_t*>(sample), length}, sampleId);
  });
}

ZEL_EXPORT uint8_t ZelRecorder_GetStreamParameters(uint64_t recorder, StreamParameters* params,
                                                   uint32_t capacity, uint32_t* count) {
  return RunExported("ZelRecorder_GetStreamParameters", [&] {
    if (count == nullptr) return NullArgument("count");
    // Null params with capacity 0 is allowed, so a caller can ask for the count alone and size its
    // buffer from it.
    if (params == nullptr && capacity > 0) return NullArgument("params");
    std::shared_ptr<Recorder> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(recorder, &object));
    const std::vector<StreamParameters> open = object->LiveParameters();
    // Copies no more than fits, while count gets the full number: with 5 entries and capacity 2,
    // two are copied and count is 5. At capacity 0 nothing is written, so params may be null.
    std::copy_n(open.begin(), std::min<size_t>(capacity, open.size()), params);
    *count = static_cast<uint32_t>(open.size());
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelRecorder_Destroy(uint64_t recorder) {
  return RunExported("ZelRecorder_Destroy", [&] {
    std::shared_ptr<HandleObject> removed;
    return HandleTable::Instance().Remove(recorder, HandleKind::kRecorder, &removed);
  });
}

}  // extern "C"

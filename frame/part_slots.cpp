// The slots of the transfer and the peeks: each hands the call to its part, with a reference
// to the server held for the call.
#include "frame/zel_media_streamer.h"
#include "live/live.h"
#include "outside/zel_dbi.h"
#include "transfer/transfer.h"

namespace Zel {
namespace {

// The server reference a call holds; given back when the call is over.
class CallServerReference {
 public:
  explicit CallServerReference(uint64_t server) noexcept : server_(server) {}
  CallServerReference(const CallServerReference&) = delete;
  CallServerReference& operator=(const CallServerReference&) = delete;
  ~CallServerReference() {
    if (server_ != 0) ZelServer_Destroy(server_);
  }
  uint64_t get() const noexcept { return server_; }

 private:
  uint64_t server_;
};

}  // namespace

uint32_t ZelMediaStreamer::BeginTransfer(const uint64_t* start, const uint64_t* end,
                                         uint32_t intervalSeconds, uint32_t chunk,
                                         uint32_t option) {
  const CallServerReference reference(AddServerReference());
  return Zel::BeginTransfer(TransferPartsOf(reference.get()), start, end, intervalSeconds, chunk,
                            option);
}

uint8_t ZelMediaStreamer::TransferNext(uint32_t intervalSeconds) {
  const CallServerReference reference(AddServerReference());
  return Zel::TransferNext(TransferPartsOf(reference.get()), intervalSeconds);
}

void ZelMediaStreamer::EndTransfer() { Zel::EndTransfer(transfer); }

int32_t ZelMediaStreamer::PeekLiveIFrame(const uint8_t* force,
                                         IZelMediaStreamerCallbackEx* receiver,
                                         uint32_t timeoutMs) {
  if (receiver == nullptr) return 0;
  const CallServerReference reference(AddServerReference());
  return Zel::PeekLiveIFrame(LivePartsOf(reference.get()), force, receiver, timeoutMs);
}

void ZelMediaStreamer::PeekRecordedIFrame(const uint64_t* time,
                                          IZelMediaStreamerCallbackEx* receiver,
                                          uint32_t waitLimitMs) {
  const CallServerReference reference(AddServerReference());
  Zel::PeekRecordedIFrame(TransferPartsOf(reference.get()), time, receiver, waitLimitMs);
}

}  // namespace Zel

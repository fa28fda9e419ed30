// The exported factory: makes a streamer for a recording-server connection and a channel.
#include <exception>
#include <string>

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer.h"
#include "frame/zel_media_streamer_api.h"
#include "platform/debug_output.h"
#include "platform/export.h"

namespace {

// The streamer as a counted COM object: QueryInterface as the component's wrappers answer it,
// and a last Release made on the worker thread (from inside a callback) that leaves the
// destruction to the worker's exit instead of freeing the object under the running worker.
class StreamerObject final
    : public Orlib::ComWrapperBase<Zel::ZelMediaStreamer, Zel::IZelMediaStreamer> {
 public:
  using ComWrapperBase::ComWrapperBase;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Zel::IID_IZelMediaStreamer)) {
      *object = static_cast<Zel::IZelMediaStreamer*>(this);
      AddRef();
      return S_OK;
    }
    if (IsEqualIID(iid, IID_IMarshal) && marshaler) return marshaler->QueryInterface(iid, object);
    return E_NOINTERFACE;
  }

  ULONG Release() override {
    const ULONG count = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0 && !DeferDestructionToWorker(&Destroy)) delete this;
    return count;
  }

 private:
  static void Destroy(Zel::ZelMediaStreamer* streamer) {
    delete static_cast<StreamerObject*>(streamer);
  }
  ~StreamerObject() override = default;
};

void ReportCreationFailure(const char* message) noexcept {
  try {
    std::string text = "CreateZelMediaStreamerObject failed: ";
    text += message;
    text += '\n';
    OutputDebugStringA(text.c_str());
  } catch (...) {
    OutputDebugStringA("CreateZelMediaStreamerObject failed\n");
  }
}

}  // namespace

extern "C" ZEL_EXPORT int32_t CreateZelMediaStreamerObject(Zel::IZelMediaStreamer** destination,
                                                           uint64_t server, int64_t channelId) {
  // The caller cannot catch our exceptions: a construction failure becomes E_FAIL.
  Orlib::ComPtr<Zel::IZelMediaStreamer> streamer;
  try {
    // Zero-filled storage, the streamer built in it, the marshaler aggregated, the factory's
    // reference taken.
    streamer = Orlib::CreateZeroFilled<StreamerObject>(server, channelId);
  } catch (const std::exception& failure) {
    ReportCreationFailure(failure.what());
  } catch (...) {
    ReportCreationFailure("unknown exception");
  }
  if (!streamer) {
    if (destination != nullptr) *destination = nullptr;
    return E_FAIL;
  }
  // A null destination reports "destination != nullptr"; the factory's reference then goes
  // with `streamer` and the object is destroyed again.
  return streamer.CopyTo(destination);
}

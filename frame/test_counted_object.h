// Test objects of a COM-style interface that count their references, so that a test can check
// that every reference the component took was given back. Built from the client header alone,
// so that a client compiled with include/ alone on its include path uses them as well.
#pragma once

#include <atomic>
#include <cstdint>

#include "zel/media_streamer.h"

namespace Zel::Testing {

// IUnknown of a test object that offers `Interface` (identifier `kInterfaceId`): QueryInterface
// answers that identifier and IID_IUnknown. The object lives on the test's stack, so Release
// only counts down; the count is safe to read from any thread.
template <class Interface, const IID& kInterfaceId>
class CountedObject : public Interface {
 public:
  CountedObject() = default;
  virtual ~CountedObject() = default;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, kInterfaceId)) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override { return --references_; }

  // The references held now.
  uint32_t references() const { return references_.load(); }

 private:
  std::atomic<uint32_t> references_{0};
};

// A client callback (SetCallback) and a picture receiver (the peeks, DeliverFrame) that count
// their references.
using CountedCallback = CountedObject<IZelMediaStreamerCallback, IID_IZelMediaStreamerCallback>;
using CountedCallbackEx =
    CountedObject<IZelMediaStreamerCallbackEx, IID_IZelMediaStreamerCallbackEx>;

}  // namespace Zel::Testing

// The free-threaded marshaler: an aggregatable object whose IMarshal passes interface pointers
// within the process as they are.
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/com.h"

namespace {

// Builds an object that marshals interface pointers inside one process by writing the raw pointer
// into a stream. It has two faces: an inner IUnknown that counts the marshaler's own references,
// and an IMarshal that passes its counting and queries to the controlling object. Marshaling
// appends a payload at the stream's size, and unmarshaling or releasing reads one at the stream's
// position. The flags in the payload decide who gives back the reference that travels with the
// pointer.
constexpr HRESULT STG_E_MEDIUMFULL = static_cast<HRESULT>(0x80030070u);
constexpr HRESULT STG_E_READFAULT = static_cast<HRESULT>(0x8003001Eu);
constexpr DWORD MSHCTX_CROSSCTX = 4;

// What MarshalInterface writes: the pointer itself, with the flags it was marshaled with.
struct MarshalPayload {
  std::uint32_t magic;   // kPayloadMagic
  std::uint32_t flags;   // MSHLFLAGS_*
  std::uint64_t object;  // the queried interface pointer, holding one reference unless weak
};
constexpr std::uint32_t kPayloadMagic = 0x4D544646;  // "FFTM"
// A single payload must fit an empty stream, or marshaling could never succeed.
static_assert(sizeof(MarshalPayload) <= sizeof(MarshalStream::data));

// A raw pointer is meaningful only inside its own process, so just these two destinations are
// accepted.
bool IsInProcess(DWORD destContext) {
  return destContext == MSHCTX_INPROC || destContext == MSHCTX_CROSSCTX;
}

// Checks and reads the payload at the stream's position. The position moves on only after success,
// so a failed read leaves the stream as it was.
HRESULT ReadPayload(MarshalStream* stream, MarshalPayload& payload) {
  if (stream == nullptr) return E_POINTER;
  // The order matters: the first two tests ensure that the unsigned subtraction in the third
  // cannot wrap around.
  if (stream->size > sizeof(stream->data) || stream->position > stream->size ||
      stream->size - stream->position < sizeof(MarshalPayload)) {
    return STG_E_READFAULT;
  }
  std::memcpy(&payload, stream->data + stream->position, sizeof(payload));
  if (payload.magic != kPayloadMagic || payload.object == 0) return E_INVALIDARG;
  stream->position += sizeof(payload);
  return S_OK;
}

IUnknown* PayloadObject(const MarshalPayload& payload) {
  return reinterpret_cast<IUnknown*>(static_cast<std::uintptr_t>(payload.object));
}

class FreeThreadedMarshaler final {
 public:
  // Without an outer object the marshaler's own inner IUnknown controls it. The outer pointer is
  // stored without a reference: the outer object holds the marshaler, and a reference back would
  // keep both alive forever.
  explicit FreeThreadedMarshaler(IUnknown* outer)
      : inner_(*this), marshal_(*this), controlling_(outer != nullptr ? outer : &inner_) {}

  IUnknown* inner() { return &inner_; }

 private:
  // The non-delegating IUnknown: counts the marshaler's own references.
  class Inner final : public IUnknown {
   public:
    explicit Inner(FreeThreadedMarshaler& owner) : owner_(owner) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (object == nullptr) return E_POINTER;
      *object = nullptr;
      // The inner object answers for itself here, not for the controlling object, so its holder
      // can manage the marshaler's lifetime.
      if (iid == IID_IUnknown) {
        AddRef();
        *object = static_cast<IUnknown*>(this);
        return S_OK;
      }
      if (iid == IID_IMarshal) {
        // Interfaces handed out by an aggregated object count on the controlling object.
        owner_.marshal_.AddRef();
        *object = static_cast<IMarshal*>(&owner_.marshal_);
        return S_OK;
      }
      return E_NOINTERFACE;
    }
    // fetch_add returns the old value, hence the one added to report the new count.
    ULONG AddRef() override { return owner_.references_.fetch_add(1) + 1; }
    ULONG Release() override {
      // Kept in a local, since the members are gone once the object has been deleted.
      const ULONG remaining = owner_.references_.fetch_sub(1) - 1;
      // The last reference owns the object.
      if (remaining == 0) std::unique_ptr<FreeThreadedMarshaler> last(&owner_);
      return remaining;
    }

   private:
    FreeThreadedMarshaler& owner_;
  };

  // IMarshal: its IUnknown part delegates to the controlling object.
  class Marshal final : public IMarshal {
   public:
    explicit Marshal(FreeThreadedMarshaler& owner) : owner_(owner) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
      // Asking the controlling object gives the whole aggregate a single identity.
      return owner_.controlling_->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return owner_.controlling_->AddRef(); }
    ULONG Release() override { return owner_.controlling_->Release(); }

    HRESULT GetUnmarshalClass(REFIID, void*, DWORD destContext, void*, DWORD,
                              CLSID* unmarshalClass) override {
      if (unmarshalClass == nullptr) return E_POINTER;
      if (!IsInProcess(destContext)) return E_NOTIMPL;
      *unmarshalClass = CLSID_InProcFreeMarshaler;
      return S_OK;
    }
    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD destContext, void*, DWORD,
                              DWORD* size) override {
      if (size == nullptr) return E_POINTER;
      if (!IsInProcess(destContext)) return E_NOTIMPL;
      *size = sizeof(MarshalPayload);
      return S_OK;
    }
    HRESULT MarshalInterface(MarshalStream* stream, REFIID iid, void* object, DWORD destContext,
                             void*, DWORD flags) override {
      if (stream == nullptr || object == nullptr) return E_POINTER;
      if (!IsInProcess(destContext)) return E_NOTIMPL;
      // Room is checked before the query takes a reference, so this failure has nothing to give
      // back.
      if (stream->size > sizeof(stream->data) ||
          sizeof(stream->data) - stream->size < sizeof(MarshalPayload)) {
        return STG_E_MEDIUMFULL;
      }
      void* queried = nullptr;
      // The reference taken by this query is the one that travels with the payload.
      const HRESULT result = static_cast<IUnknown*>(object)->QueryInterface(iid, &queried);
      if (FAILED(result)) return result;
      // Weak table data keeps no reference, so the object must be kept alive by others while the
      // data is in use.
      if (flags == MSHLFLAGS_TABLEWEAK) static_cast<IUnknown*>(queried)->Release();
      const MarshalPayload payload{kPayloadMagic, flags, reinterpret_cast<std::uintptr_t>(queried)};
      std::memcpy(stream->data + stream->size, &payload, sizeof(payload));
      stream->size += sizeof(payload);
      return S_OK;
    }
    HRESULT UnmarshalInterface(MarshalStream* stream, REFIID iid, void** object) override {
      if (object == nullptr) return E_POINTER;
      *object = nullptr;
      MarshalPayload payload{};
      const HRESULT read = ReadPayload(stream, payload);
      if (FAILED(read)) return read;
      IUnknown* marshaled = PayloadObject(payload);
      // This adds a reference for the caller. With normal data the payload's own is then dropped,
      // even if the query failed, because the stream has already moved past it.
      const HRESULT result = marshaled->QueryInterface(iid, object);
      // Normally marshaled data is used once: its reference passes to the unmarshaled pointer.
      if (payload.flags == MSHLFLAGS_NORMAL) marshaled->Release();
      return result;
    }
    HRESULT ReleaseMarshalData(MarshalStream* stream) override {
      MarshalPayload payload{};
      const HRESULT read = ReadPayload(stream, payload);
      if (FAILED(read)) return read;
      // Weak data gave its reference back when it was marshaled, so a second release would be one
      // too many.
      if (payload.flags != MSHLFLAGS_TABLEWEAK) PayloadObject(payload)->Release();
      return S_OK;
    }
    HRESULT DisconnectObject(DWORD) override { return S_OK; }

   private:
    FreeThreadedMarshaler& owner_;
  };

  Inner inner_;
  Marshal marshal_;
  IUnknown* const controlling_;
  // Starts at one for the reference handed to the creator.
  std::atomic<ULONG> references_{1};
};

}  // namespace

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  if (marshaler == nullptr) return E_INVALIDARG;
  *marshaler = nullptr;
  // Allocation failure becomes a result code, so that exception does not cross the COM-style
  // interface.
  try {
    auto created = std::make_unique<FreeThreadedMarshaler>(outer);
    // From here the object owns itself through its reference count.
    *marshaler = created.release()->inner();
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

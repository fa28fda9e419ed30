// Counted COM interface pointers with their assertions, and the wrapper templates that give an
// object reference counting, interface queries and an aggregated free-threaded marshaler.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com.h"
#include "platform/win_types.h"

namespace Orlib {

// Source name and lines under which the pointer assertions are reported.
inline constexpr char kComPointerUtilsSource[] = "Utils\\ComPointerUtils";
inline constexpr unsigned kCurrentAssertionLine = 98;
inline constexpr unsigned kDestinationAssertionLine = 216;

// Reports a failed assertion on the debugger output as "<source>(<line>): Assertion failed:
// <expression>". Never ends the process and never throws.
void ReportAssertion(const char* expression, const char* source, unsigned line) noexcept;

// A U* converts implicitly to a T* (U is T or derives from it).
template <class U, class T>
concept PointerConvertibleTo = std::convertible_to<U*, T*>;

// Holds one COM reference on an object with AddRef and Release (an interface or a wrapped
// class). Not synchronized: a pointer shared between threads needs the owner's lock.
template <class I>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}  // null converts implicitly, as for raw pointers
  // Takes a new reference on `pointer` (AddRef when not null).
  explicit ComPtr(I* pointer) noexcept : current_(pointer) {
    if (current_ != nullptr) current_->AddRef();
  }
  ComPtr(const ComPtr& other) noexcept : ComPtr(other.current_) {}
  ComPtr(ComPtr&& other) noexcept : current_(other.Detach()) {}
  template <PointerConvertibleTo<I> U>
  ComPtr(const ComPtr<U>& other) noexcept : ComPtr(static_cast<I*>(other.Get())) {}
  template <PointerConvertibleTo<I> U>
  ComPtr(ComPtr<U>&& other) noexcept : current_(other.Detach()) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    if (this != &other) ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Adopts a reference that the caller already holds (no AddRef).
  static ComPtr Attach(I* pointer) noexcept {
    ComPtr adopted;
    adopted.current_ = pointer;
    return adopted;
  }
  // Gives up the reference without releasing it; the pointer becomes empty.
  [[nodiscard]] I* Detach() noexcept { return std::exchange(current_, nullptr); }
  // Empties the pointer first, then releases the reference it held.
  void Reset() noexcept {
    if (I* old = std::exchange(current_, nullptr)) old->Release();
  }
  // Releases the reference and returns the address of the empty pointer, for a function that
  // stores a new reference through it.
  I** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &current_;
  }
  void Swap(ComPtr& other) noexcept { std::swap(current_, other.current_); }

  I* Get() const noexcept { return current_; }
  explicit operator bool() const noexcept { return current_ != nullptr; }

  // True when set; when empty reports the assertion "current != 0" and returns false, so that
  // a call through the pointer can be dropped: if (client.ExpectNotEmpty()) client->...
  bool ExpectNotEmpty() const noexcept {
    if (current_ != nullptr) return true;
    ReportAssertion("current != 0", kComPointerUtilsSource, kCurrentAssertionLine);
    return false;
  }
  // The object; an empty pointer reports "current != 0" (and yields null), so callers test it
  // with ExpectNotEmpty or operator bool first.
  I* operator->() const noexcept {
    ExpectNotEmpty();
    return current_;
  }

  // Hands out a new reference: stores the pointer in *destination and AddRefs it, S_OK. A null
  // destination reports "destination != nullptr" and gives E_POINTER.
  HRESULT CopyTo(I** destination) const noexcept { return CopyAs(destination); }
  // The same for a destination of a base type of I (an object handed out as its interface).
  template <class U>
  HRESULT CopyTo(U** destination) const noexcept {
    static_assert(std::is_convertible_v<I*, U*>, "the destination must be a base of I");
    return CopyAs(destination);
  }

 private:
  template <class U>
  HRESULT CopyAs(U** destination) const noexcept {
    if (destination == nullptr) {
      ReportAssertion("destination != nullptr", kComPointerUtilsSource, kDestinationAssertionLine);
      return E_POINTER;
    }
    *destination = current_;
    if (current_ != nullptr) current_->AddRef();
    return S_OK;
  }

  I* current_ = nullptr;
};

// The identifier that QueryInterface answers for interface I: I::InterfaceId by default;
// interfaces that keep their identifier elsewhere specialize it, for example
//   template <> inline constexpr const IID& InterfaceIdOf<IFoo> = IID_IFoo;
template <class I>
inline constexpr const IID& InterfaceIdOf = I::InterfaceId;

// Storage for wrapped objects: zero-filled, freed by the deleting destructor. Out of line so
// that the zeros are really written before the constructor runs.
void* AllocateZeroFilled(std::size_t size);
void FreeZeroFilled(void* storage) noexcept;

// Adds reference counting and the free-threaded marshaler to T, a class that implements the
// operations of interface I (I derives from IUnknown; T derives from I, has no virtual
// destructor and keeps QueryInterface, AddRef and Release abstract). Its members follow T's;
// its virtual deleting destructor takes the slot after the last one of I. Objects are made
// only by CreateZeroFilled and destroyed only by the Release that drops the count to 0.
template <class T, class I>
class ComWrapperBase : public T {
  static_assert(std::is_base_of_v<I, T> && std::is_base_of_v<IUnknown, I>);
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using WrappedType = T;
  using InterfaceType = I;

  // Constructs T from `arguments`, then aggregates a free-threaded marshaler with this object
  // as its controlling IUnknown; when that fails the object works without IMarshal.
  template <class... Args>
  explicit ComWrapperBase(Args&&... arguments) : T(std::forward<Args>(arguments)...) {
    marshaler = nullptr;
    CoCreateFreeThreadedMarshaler(static_cast<IUnknown*>(static_cast<I*>(this)),
                                  marshaler.ReleaseAndGetAddressOf());
    refCount.store(0, std::memory_order_relaxed);
  }
  ComWrapperBase(const ComWrapperBase&) = delete;
  ComWrapperBase& operator=(const ComWrapperBase&) = delete;

  ULONG AddRef() override { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG Release() override {
    const ULONG count = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // The deleting destructor runs T's teardown and frees the zero-filled storage.
    if (count == 0) delete this;
    return count;
  }

  static void* operator new(std::size_t size) { return AllocateZeroFilled(size); }
  static void operator delete(void* storage) noexcept { FreeZeroFilled(storage); }

 protected:
  // The marshaler goes first, then T's destructor runs (after this body).
  virtual ~ComWrapperBase() { marshaler.Reset(); }

  ComPtr<IUnknown> marshaler;         // inner IUnknown of the aggregated marshaler, or null
  std::atomic<uint32_t> refCount{0};  // references; 0 while the object is being set up
};

// ComWrapperBase with QueryInterface: IID_IUnknown and I's identifier give the object itself
// (one interface pointer serves both), IID_IMarshal is passed to the marshaler when there is
// one, anything else gives E_NOINTERFACE.
template <class T, class I>
class ComWrapper final : public ComWrapperBase<T, I> {
 public:
  using ComWrapperBase<T, I>::ComWrapperBase;

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, InterfaceIdOf<I>)) {
      *object = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    if (IsEqualIID(iid, IID_IMarshal) && this->marshaler) {
      return this->marshaler->QueryInterface(iid, object);
    }
    return E_NOINTERFACE;
  }

 private:
  ~ComWrapper() override = default;
};

// A class completed by ComWrapperBase (a ComWrapper).
template <class W>
concept WrappedObject =
    std::derived_from<W, ComWrapperBase<typename W::WrappedType, typename W::InterfaceType>>;

// Makes a wrapped object W (a ComWrapper) in zero-filled storage, constructs it from
// `arguments` and returns it holding the first reference (count 1). An exception from the
// constructor frees the storage and passes on.
template <WrappedObject W, class... Args>
ComPtr<W> CreateZeroFilled(Args&&... arguments) {
  return ComPtr<W>(new W(std::forward<Args>(arguments)...));
}

}  // namespace Orlib

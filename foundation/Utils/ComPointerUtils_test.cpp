// Tests of the counted pointers, their assertions and the wrapper templates, with a small
// interface of the test's own and the platform's free-threaded marshaler.
#include "foundation/Utils/ComPointerUtils.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/debug_output.h"

namespace {

struct ITestCounter : IUnknown {
  virtual int32_t Increment(int32_t by) = 0;

 protected:
  // Protected and non-virtual, so nobody can delete through an interface pointer and the
  // destructor takes no virtual slot; objects end only through Release.
  ~ITestCounter() = default;
};

inline constexpr IID IID_ITestCounter = {
    0x6A1F3C20, 0x51B2, 0x4E0D, {0x9A, 0x44, 0x1B, 0x7C, 0x2E, 0x90, 0x5D, 0x01}};
// Differs from IID_ITestCounter in its last byte only.
inline constexpr IID IID_ITestCounterNeighbour = {
    0x6A1F3C20, 0x51B2, 0x4E0D, {0x9A, 0x44, 0x1B, 0x7C, 0x2E, 0x90, 0x5D, 0x02}};

// The implementation the wrapper completes; counts its destructions in a caller's variable.
class TestCounter : public ITestCounter {
 public:
  TestCounter(int* destroyed, int32_t start) : destroyed_(destroyed), value_(start) {
    // Thrown from inside the wrapper's new expression, before the object is complete, so
    // ~TestCounter does not run and *destroyed keeps its value.
    if (start < 0) throw std::invalid_argument("negative start");
  }
  int32_t Increment(int32_t by) override { return value_ += by; }

  // Never set by the constructor: shows the storage was zero-filled.
  int64_t untouched[4];

 protected:
  // Reached through the wrapper's virtual destructor, which releases the marshaler first and then
  // runs this one.
  ~TestCounter() { ++*destroyed_; }

 private:
  // Not owned: the variable must outlive the object, because the destructor writes to it.
  int* destroyed_;
  int32_t value_;
};

}  // namespace

namespace Orlib {
// ITestCounter has no InterfaceId member for the primary template to use, so this specialization
// must stand before the first use of ComWrapper with ITestCounter.
template <>
inline constexpr const IID& InterfaceIdOf<ITestCounter> = IID_ITestCounter;

namespace {

using TestCounterObject = ComWrapper<TestCounter, ITestCounter>;

// Collects the debugger output while it lives.
class DebugOutputCapture {
 public:
  DebugOutputCapture() {
    // The sink holds this object's address, which is why the class can't be copied and why the
    // destructor must replace the sink.
    Zel::Platform::SetDebugOutputSink([this](std::string_view text) { text_ += text; });
  }
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;
  // The empty sink goes in before text_ is destroyed, so later output can't reach a dead string.
  ~DebugOutputCapture() { Zel::Platform::SetDebugOutputSink({}); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The count an object holds, read by one AddRef/Release pair.
ULONG CountOf(IUnknown* object) {
  // The object must already hold a reference; from 0, the Release below would destroy it. With 1
  // held, AddRef makes 2 and Release returns 1. The figure is exact only while no other thread
  // changes the count.
  object->AddRef();
  return object->Release();
}

TEST(ComWrapperTest, StartsWithOneReferenceAndDiesAtTheLastRelease) {
  // Declared before the pointer, so it is destroyed after it and is still there when the object's
  // destructor counts.
  int destroyed = 0;
  ComPtr<TestCounterObject> object = CreateZeroFilled<TestCounterObject>(&destroyed, 10);
  ASSERT_TRUE(object);
  EXPECT_EQ(CountOf(object.Get()), 1u);
  EXPECT_EQ(object->Increment(5), 15);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->AddRef(), 3u);
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  // Detach leaves the count at 1 and empties the pointer, so the Release below is the last one and
  // the pointer's own destructor releases nothing.
  TestCounterObject* raw = object.Detach();
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(ComWrapperTest, StorageStartsZeroFilled) {
  int destroyed = 0;
  const ComPtr<TestCounterObject> object = CreateZeroFilled<TestCounterObject>(&destroyed, 0);
  for (int64_t word : object->untouched) EXPECT_EQ(word, 0);
}

TEST(ComWrapperTest, ConstructorFailureFreesTheStorage) {
  int destroyed = 0;
  // When a constructor throws, the new expression itself calls the class's operator delete, which
  // gives the zero-filled storage back.
  EXPECT_THROW(CreateZeroFilled<TestCounterObject>(&destroyed, -1), std::invalid_argument);
  EXPECT_EQ(destroyed, 0);  // T never existed, so its destructor does not run
}

TEST(ComWrapperTest, QueryInterfaceChecksInOrder) {
  int destroyed = 0;
  const ComPtr<TestCounterObject> object = CreateZeroFilled<TestCounterObject>(&destroyed, 0);
  ITestCounter* self = object.Get();

  // The null check comes before the identifier is looked at, so even a supported interface gives
  // E_POINTER and adds no reference.
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(CountOf(self), 1u);

  for (const IID* iid : {&IID_IUnknown, &IID_ITestCounter}) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(self));
    EXPECT_EQ(CountOf(self), 2u);
    // Gives back the reference that QueryInterface added, so the next identifier starts from a
    // count of 1 again.
    EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);
  }

  // A non-null start value proves that QueryInterface cleared the output itself on failure.
  int marker = 0;
  void* out = &marker;  // must come back null
  EXPECT_EQ(object->QueryInterface(IID_ITestCounterNeighbour, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CountOf(self), 1u);
  EXPECT_EQ(destroyed, 0);
}

TEST(ComWrapperTest, IMarshalComesFromTheAggregatedMarshaler) {
  int destroyed = 0;
  ComPtr<TestCounterObject> object = CreateZeroFilled<TestCounterObject>(&destroyed, 3);
  ComPtr<IMarshal> marshal;
  ASSERT_EQ(object->QueryInterface(IID_IMarshal,
                                   reinterpret_cast<void**>(marshal.ReleaseAndGetAddressOf())),
            S_OK);
  ASSERT_TRUE(marshal);
  // The aggregated marshaler is an object of its own, so its interface has another address
  // although it shares the wrapper's identity and count.
  EXPECT_NE(static_cast<void*>(marshal.Get()), static_cast<void*>(object.Get()));
  // The marshaler's interface counts its reference on the wrapped object.
  EXPECT_EQ(CountOf(object.Get()), 2u);

  // Its queries go back to the object.
  ComPtr<ITestCounter> counter;
  ASSERT_EQ(marshal->QueryInterface(IID_ITestCounter,
                                    reinterpret_cast<void**>(counter.ReleaseAndGetAddressOf())),
            S_OK);
  EXPECT_EQ(counter.Get(), object.Get());
  // Three holders: object, marshal and counter.
  EXPECT_EQ(CountOf(object.Get()), 3u);

  // In-process marshaling hands over the plain pointer.
  MarshalStream stream{};
  ASSERT_EQ(marshal->MarshalInterface(&stream, IID_ITestCounter, counter.Get(), MSHCTX_INPROC,
                                      nullptr, MSHLFLAGS_NORMAL),
            S_OK);
  ComPtr<ITestCounter> unmarshaled;
  ASSERT_EQ(
      marshal->UnmarshalInterface(&stream, IID_ITestCounter,
                                  reinterpret_cast<void**>(unmarshaled.ReleaseAndGetAddressOf())),
      S_OK);
  EXPECT_EQ(unmarshaled.Get(), object.Get());
  EXPECT_EQ(unmarshaled->Increment(1), 4);

  // With unmarshaled the count stood at 4; these three releases bring it to 1, which also shows
  // that the stream kept no reference.
  unmarshaled = nullptr;
  counter = nullptr;
  marshal = nullptr;
  EXPECT_EQ(CountOf(object.Get()), 1u);
  object = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(ComWrapperTest, ConcurrentReferencesDestroyExactlyOnce) {
  int destroyed = 0;
  // The temporary is moved into the interface pointer, which takes over its reference without
  // AddRef, so the count stays 1.
  ComPtr<ITestCounter> shared = CreateZeroFilled<TestCounterObject>(&destroyed, 0);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // Each thread starts with a reference of its own and drops it at the end.
    threads.emplace_back([copy = shared]() mutable {
      for (int i = 0; i < 10000; ++i) {
        // Each round adds one reference, hands it to moved and drops it at the closing brace; the
        // thread's own copy keeps the count above 0 meanwhile.
        ComPtr<ITestCounter> again = copy;
        ComPtr<ITestCounter> moved = std::move(again);
      }
      copy = nullptr;
    });
  }
  // The threads may still be running, so whichever holder releases last, here or in a thread,
  // destroys the object.
  shared = nullptr;
  for (std::thread& thread : threads) thread.join();
  // Read only after the joins, which make a destructor's write in another thread visible here.
  EXPECT_EQ(destroyed, 1);
}

TEST(ComPtrTest, CopiesCountAndMovesTransfer) {
  int destroyed = 0;
  ComPtr<ITestCounter> first = CreateZeroFilled<TestCounterObject>(&destroyed, 0);
  ITestCounter* raw = first.Get();
  EXPECT_EQ(CountOf(raw), 1u);
  {
    ComPtr<ITestCounter> copy(first);
    EXPECT_EQ(CountOf(raw), 2u);
    ComPtr<ITestCounter> moved(std::move(copy));
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_EQ(CountOf(raw), 2u);
    ComPtr<ITestCounter> assigned;
    assigned = first;
    // Held by first, moved and assigned; copy is empty and counts nothing.
    EXPECT_EQ(CountOf(raw), 3u);
    const ComPtr<ITestCounter>& same = assigned;
    // Both sides are the same object, so operator= returns at its address check.
    assigned = same;  // self-assignment keeps the reference
    EXPECT_EQ(CountOf(raw), 3u);
    // assigned takes over moved's reference and its own old one is released, so the count drops
    // from 3 to 2.
    assigned = std::move(moved);
    EXPECT_EQ(CountOf(raw), 2u);
  }
  EXPECT_EQ(CountOf(raw), 1u);

  // Attach adds no reference, so this AddRef supplies the one that adopted takes over.
  raw->AddRef();
  ComPtr<ITestCounter> adopted = ComPtr<ITestCounter>::Attach(raw);
  EXPECT_EQ(CountOf(raw), 2u);
  ITestCounter* detached = adopted.Detach();
  EXPECT_FALSE(adopted);
  // Detach left the count at 2, so the adopted reference has to be released by hand.
  EXPECT_EQ(detached->Release(), 1u);

  ComPtr<ITestCounter> taken(raw);  // takes a new reference
  EXPECT_EQ(CountOf(raw), 2u);
  taken.Reset();
  EXPECT_FALSE(taken);
  EXPECT_EQ(CountOf(raw), 1u);
  first = nullptr;
  EXPECT_EQ(destroyed, 1);
}

TEST(ComPtrTest, CallThroughAnEmptyPointerIsReportedNotMade) {
  DebugOutputCapture capture;
  const ComPtr<ITestCounter> empty;
  EXPECT_FALSE(empty.ExpectNotEmpty());
  // 98 is the constant kCurrentAssertionLine, not the place of the call; the text changes only
  // with that constant, the source name or the report format.
  EXPECT_EQ(capture.text(), "Utils\\ComPointerUtils(98): Assertion failed: current != 0\n");

  int destroyed = 0;
  const ComPtr<ITestCounter> set = CreateZeroFilled<TestCounterObject>(&destroyed, 1);
  EXPECT_TRUE(set.ExpectNotEmpty());
  EXPECT_EQ(set->Increment(1), 2);
  // Unchanged text: neither the check nor operator->, which runs the same check, reports on a set
  // pointer.
  EXPECT_EQ(capture.text(), "Utils\\ComPointerUtils(98): Assertion failed: current != 0\n");
}

TEST(ComPtrTest, CopyToHandsOutAReferenceOrReportsANullDestination) {
  DebugOutputCapture capture;
  int destroyed = 0;
  const ComPtr<ITestCounter> object = CreateZeroFilled<TestCounterObject>(&destroyed, 1);
  // A bare nullptr gives the template nothing to deduce U from, so this call takes the overload
  // for I**.
  EXPECT_EQ(object.CopyTo(nullptr), E_POINTER);
  EXPECT_EQ(capture.text(),
            "Utils\\ComPointerUtils(216): Assertion failed: destination != nullptr\n");
  EXPECT_EQ(CountOf(object.Get()), 1u);

  ITestCounter* destination = nullptr;
  EXPECT_EQ(object.CopyTo(&destination), S_OK);
  EXPECT_EQ(destination, object.Get());
  EXPECT_EQ(CountOf(object.Get()), 2u);
  // A raw pointer releases nothing by itself, so the reference handed out must be given back here
  // or the object would never be destroyed.
  destination->Release();

  // The factory's way: the wrapped object handed out as its interface.
  const ComPtr<TestCounterObject> wrapped = CreateZeroFilled<TestCounterObject>(&destroyed, 1);
  ITestCounter* asInterface = nullptr;
  // U is deduced as ITestCounter, a base of the wrapped class, so the template overload converts
  // the pointer and adds the reference.
  EXPECT_EQ(wrapped.CopyTo(&asInterface), S_OK);
  EXPECT_EQ(asInterface, static_cast<ITestCounter*>(wrapped.Get()));
  EXPECT_EQ(CountOf(asInterface), 2u);
  // The explicit argument selects the template overload, which must refuse a null destination in
  // the same way.
  EXPECT_EQ(wrapped.CopyTo<ITestCounter>(nullptr), E_POINTER);
  asInterface->Release();
}

}  // namespace
}  // namespace Orlib

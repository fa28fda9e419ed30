// Tests of the free-threaded marshaler aggregated into a small outer object.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com.h"

namespace {

// Checks the reference counts and the identity of a marshaler aggregated into an outer object on
// the test's stack, and of one that stands alone. An aggregate has two counts: the inner IUnknown,
// owned by Outer, counts for itself, while the IMarshal pointer sends its counting and its
// IUnknown query to the outer object. The tests compare the outer count around a step and release
// the IMarshal pointer before the creator's reference. Outer's last release then frees the
// marshaler and sets a flag.
constexpr IID kOtherIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// A controlling object that aggregates the marshaler as the component's wrappers do. It counts
// its references and records its destruction instead of freeing itself, so tests can look.
class Outer final : public IUnknown {
 public:
  explicit Outer(std::atomic<bool>* destroyed) : destroyed_(destroyed) {
    // The marshaler must not count a reference on its outer object: the two would then hold each
    // other, and the outer count could never reach 0.
    EXPECT_EQ(CoCreateFreeThreadedMarshaler(this, &marshaler_), S_OK);
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown) {
      AddRef();
      *object = static_cast<IUnknown*>(this);
      return S_OK;
    }
    if (iid == IID_IMarshal && marshaler_ != nullptr) {
      // The pointer handed out here already carries a reference on this object, so no AddRef is
      // made; a second one would leave the count too high.
      return marshaler_->QueryInterface(iid, object);
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG remaining = --references_;
    if (remaining == 0) {
      IUnknown* marshaler = marshaler_;
      // Cleared before the release, so a query that arrives during the teardown no longer reaches
      // the marshaler.
      marshaler_ = nullptr;
      if (marshaler != nullptr) marshaler->Release();
      *destroyed_ = true;
    }
    return remaining;
  }

  ULONG references() const { return references_; }
  IUnknown* marshaler() const { return marshaler_; }

 private:
  // Starts at 1 for the test that declares the object; atomic because one test counts from four
  // threads.
  std::atomic<ULONG> references_{1};
  // Owned: one reference, given back when the outer count reaches 0. It is written only during
  // construction and in that last release, so threads that hold a reference can read it without a
  // lock.
  IUnknown* marshaler_ = nullptr;
  // Not owned. The tests declare the flag before the object, so that it lives longer.
  std::atomic<bool>* destroyed_;
};

// The caller owns the reference in the returned pointer. A failing query is recorded but does not
// stop the test, so the result can be null.
IMarshal* QueryMarshal(IUnknown* object) {
  void* marshal = nullptr;
  EXPECT_EQ(object->QueryInterface(IID_IMarshal, &marshal), S_OK);
  return static_cast<IMarshal*>(marshal);
}

TEST(FreeThreadedMarshalerTest, InnerUnknownAnswersOnlyUnknownAndMarshal) {
  std::atomic<bool> destroyed{false};
  Outer outer(&destroyed);
  IUnknown* inner = outer.marshaler();
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.references(), 1u);  // creating the marshaler takes no outer reference

  void* object = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, inner);  // the inner unknown is its own identity
  EXPECT_EQ(outer.references(), 1u);
  // The query raised the inner count from 1 to 2, apart from the outer one; what remains is the
  // reference Outer owns.
  EXPECT_EQ(inner->Release(), 1u);

  // Starts as a valid pointer, to show that a refused query overwrites it with null.
  object = &outer;
  EXPECT_EQ(inner->QueryInterface(kOtherIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(inner->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  EXPECT_EQ(outer.Release(), 0u);
  EXPECT_TRUE(destroyed.load());
}

TEST(FreeThreadedMarshalerTest, MarshalCountsAndQueriesOnTheOuterObject) {
  std::atomic<bool> destroyed{false};
  Outer outer(&destroyed);
  IMarshal* marshal = QueryMarshal(&outer);
  ASSERT_NE(marshal, nullptr);
  EXPECT_NE(static_cast<void*>(marshal), static_cast<void*>(&outer));
  EXPECT_NE(static_cast<IUnknown*>(marshal), outer.marshaler());
  EXPECT_EQ(outer.references(), 2u);  // the IMarshal reference counts on the outer object

  EXPECT_EQ(marshal->AddRef(), 3u);
  EXPECT_EQ(marshal->Release(), 2u);
  void* identity = nullptr;
  ASSERT_EQ(marshal->QueryInterface(IID_IUnknown, &identity), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));  // one identity for the aggregate
  EXPECT_EQ(outer.references(), 3u);
  // Gives back the reference in `identity`, which is the outer object itself: 3 to 2.
  outer.Release();
  void* again = nullptr;
  ASSERT_EQ(marshal->QueryInterface(IID_IMarshal, &again), S_OK);
  EXPECT_EQ(again, static_cast<void*>(marshal));
  marshal->Release();

  // The second query made it 3 and the release above 2, so only the creator's reference is left
  // after this one.
  EXPECT_EQ(marshal->Release(), 1u);
  EXPECT_FALSE(destroyed.load());
  EXPECT_EQ(outer.Release(), 0u);
  EXPECT_TRUE(destroyed.load());
}

TEST(FreeThreadedMarshalerTest, MarshalsInProcessByPointer) {
  std::atomic<bool> destroyed{false};
  Outer outer(&destroyed);
  IMarshal* marshal = QueryMarshal(&outer);
  CLSID unmarshalClass{};
  ASSERT_EQ(marshal->GetUnmarshalClass(IID_IUnknown, &outer, MSHCTX_INPROC, nullptr,
                                       MSHLFLAGS_NORMAL, &unmarshalClass),
            S_OK);
  EXPECT_EQ(unmarshalClass, CLSID_InProcFreeMarshaler);
  DWORD size = 0;
  ASSERT_EQ(marshal->GetMarshalSizeMax(IID_IUnknown, &outer, MSHCTX_INPROC, nullptr,
                                       MSHLFLAGS_NORMAL, &size),
            S_OK);
  EXPECT_LE(size, sizeof(MarshalStream::data));
  // 2 here: the creator's reference and the one in `marshal`.
  const ULONG before = outer.references();

  // Normal marshaling: the reference travels with the data and passes to the unmarshaled pointer.
  MarshalStream stream{};
  ASSERT_EQ(marshal->MarshalInterface(&stream, IID_IUnknown, static_cast<IUnknown*>(&outer),
                                      MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
            S_OK);
  EXPECT_LE(stream.size, size);
  EXPECT_EQ(outer.references(), before + 1);
  void* unmarshaled = nullptr;
  ASSERT_EQ(marshal->UnmarshalInterface(&stream, IID_IUnknown, &unmarshaled), S_OK);
  EXPECT_EQ(unmarshaled, static_cast<IUnknown*>(&outer));
  // Still 3: unmarshaling hands over the reference that the packet held and adds none.
  EXPECT_EQ(outer.references(), before + 1);
  static_cast<IUnknown*>(unmarshaled)->Release();

  // Table marshaling: unmarshaled as often as wanted, given back by ReleaseMarshalData.
  MarshalStream table{};
  ASSERT_EQ(marshal->MarshalInterface(&table, IID_IUnknown, static_cast<IUnknown*>(&outer),
                                      MSHCTX_INPROC, nullptr, MSHLFLAGS_TABLESTRONG),
            S_OK);
  for (int i = 0; i < 2; ++i) {
    // Back to the start, so that the same packet is read again.
    table.position = 0;
    ASSERT_EQ(marshal->UnmarshalInterface(&table, IID_IUnknown, &unmarshaled), S_OK);
    // Each round gives back the reference it took; the packet's own one stays until
    // ReleaseMarshalData.
    static_cast<IUnknown*>(unmarshaled)->Release();
  }
  table.position = 0;
  EXPECT_EQ(marshal->ReleaseMarshalData(&table), S_OK);
  EXPECT_EQ(outer.references(), before);

  marshal->Release();
  EXPECT_EQ(outer.Release(), 0u);
  EXPECT_TRUE(destroyed.load());
}

TEST(FreeThreadedMarshalerTest, RefusesOtherContextsAndBadStreams) {
  std::atomic<bool> destroyed{false};
  Outer outer(&destroyed);
  IMarshal* marshal = QueryMarshal(&outer);
  const ULONG before = outer.references();
  MarshalStream stream{};
  EXPECT_EQ(marshal->MarshalInterface(&stream, IID_IUnknown, static_cast<IUnknown*>(&outer),
                                      MSHCTX_DIFFERENTMACHINE, nullptr, MSHLFLAGS_NORMAL),
            E_NOTIMPL);
  EXPECT_EQ(marshal->MarshalInterface(&stream, kOtherIid, static_cast<IUnknown*>(&outer),
                                      MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
            E_NOINTERFACE);
  EXPECT_EQ(marshal->MarshalInterface(nullptr, IID_IUnknown, static_cast<IUnknown*>(&outer),
                                      MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL),
            E_POINTER);
  MarshalStream full{};
  // Leaves only 4 free bytes, too few for a packet.
  full.size = sizeof(full.data) - 4;
  EXPECT_TRUE(FAILED(marshal->MarshalInterface(&full, IID_IUnknown, static_cast<IUnknown*>(&outer),
                                               MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL)));
  EXPECT_EQ(outer.references(), before);  // no failed marshal keeps a reference

  // Not null beforehand, so the check below proves that a failed unmarshal clears it.
  void* unmarshaled = &outer;
  MarshalStream empty{};
  EXPECT_TRUE(FAILED(marshal->UnmarshalInterface(&empty, IID_IUnknown, &unmarshaled)));
  EXPECT_EQ(unmarshaled, nullptr);
  MarshalStream garbage{};
  // The length is plausible but no marshal wrote the contents, so a check of the size alone would
  // not refuse it.
  std::memset(garbage.data, 0xAB, sizeof(garbage.data));
  garbage.size = sizeof(garbage.data);
  EXPECT_TRUE(FAILED(marshal->UnmarshalInterface(&garbage, IID_IUnknown, &unmarshaled)));
  MarshalStream lying{};
  lying.size = 1000;  // claims more than the buffer holds
  EXPECT_TRUE(FAILED(marshal->ReleaseMarshalData(&lying)));
  EXPECT_EQ(outer.references(), before);

  marshal->Release();
  outer.Release();
}

TEST(FreeThreadedMarshalerTest, WithoutOuterItIsItsOwnControllingObject) {
  IUnknown* marshaler = nullptr;
  ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, &marshaler), S_OK);
  IMarshal* marshal = QueryMarshal(marshaler);
  ASSERT_NE(marshal, nullptr);
  // 1 from the creation, 2 after the query, 3 now; the three releases below bring it to 0.
  EXPECT_EQ(marshal->AddRef(), 3u);  // counts on the marshaler itself
  EXPECT_EQ(marshal->Release(), 2u);
  EXPECT_EQ(marshal->Release(), 1u);
  EXPECT_EQ(marshaler->Release(), 0u);  // freed: a leak would show under AddressSanitizer
  EXPECT_EQ(CoCreateFreeThreadedMarshaler(nullptr, nullptr), E_INVALIDARG);
}

TEST(FreeThreadedMarshalerTest, ConcurrentCountingThroughIMarshal) {
  std::atomic<bool> destroyed{false};
  Outer outer(&destroyed);
  IMarshal* marshal = QueryMarshal(&outer);
  const ULONG before = outer.references();
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([marshal] {
      // Each round takes two references, by AddRef and by the query, and gives two back, so 40000
      // rounds must leave the count where it was.
      for (int i = 0; i < 10000; ++i) {
        marshal->AddRef();
        void* identity = nullptr;
        marshal->QueryInterface(IID_IUnknown, &identity);
        static_cast<IUnknown*>(identity)->Release();
        marshal->Release();
      }
    });
  }
  // The threads use `marshal` without a lasting reference of their own, so it may be released only
  // after they have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(outer.references(), before);
  marshal->Release();
  outer.Release();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace

// Tests of events, waits, the mutex, threads, critical sections and their RAII owners.
#include "platform/sync.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/last_error.h"

namespace {

using Zel::Platform::CriticalSection;
using Zel::Platform::CriticalSectionLock;
using Zel::Platform::UniqueHandle;

// Bound of every wait that is expected to succeed; reaching it means the test failed.
constexpr DWORD kLongWait = 10000;

// Makes an unnamed event, so tests cannot share one by accident. The returned owner closes it at
// the end of its scope, and a failed creation leaves an owner that tests as false.
UniqueHandle MakeEvent(bool manualReset, bool signalled = false) {
  return UniqueHandle(CreateEventW(nullptr, manualReset, signalled, nullptr));
}

// Runs a std::function on a thread made by CreateThread.
DWORD RunFunction(void* argument) {
  (*static_cast<std::function<DWORD()>*>(argument))();
  // The function's own result is dropped and the exit code is 0, so bodies report through the
  // variables they capture.
  return 0;
}

// Runs a body on a thread of the platform layer and joins it on destruction. Bodies usually
// capture by reference, so whatever they use must be declared before the Thread: destruction runs
// in reverse order, and the join then comes before those variables go away.
class Thread {
 public:
  explicit Thread(std::function<void()> body)
      : body_([body = std::move(body)] {
          body();
          return DWORD{0};
        }),
        handle_(CreateThread(nullptr, 0, RunFunction, &body_, 0, nullptr)) {}
  // Neither copied nor moved, because the running thread holds the address of body_. Collections
  // therefore store threads through unique_ptr.
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }
  // May be called more than once: the first call resets the handle, so later calls and the
  // destructor find nothing to wait for.
  void Join() {
    if (handle_) {
      EXPECT_EQ(WaitForSingleObject(handle_.get(), kLongWait), WAIT_OBJECT_0);
      handle_.reset();
    }
  }
  HANDLE handle() const { return handle_.get(); }

 private:
  // Must stay declared before handle_, since members are initialised in declaration order and
  // starting the thread uses body_.
  std::function<DWORD()> body_;
  UniqueHandle handle_;
};

// Spins until the condition holds, or gives up after about kLongWait milliseconds.
bool WaitUntil(const std::function<bool()>& condition) {
  for (DWORD waited = 0; waited < kLongWait; ++waited) {
    if (condition()) return true;
    Sleep(1);
  }
  // One last check, for a condition that came true during the final sleep.
  return condition();
}

TEST(EventTest, ManualResetStaysSignalledUntilReset) {
  UniqueHandle event = MakeEvent(true);
  ASSERT_TRUE(event);
  // A timeout of 0 polls the state without blocking, which is how these tests read whether an
  // object is signalled.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  // The second wait shows that the first one left the signal in place; an auto-reset event would
  // time out here.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  ASSERT_TRUE(ResetEvent(event.get()));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(EventTest, InitialStateAndAutoResetConsumedBySingleWait) {
  // Auto-reset and signalled from the start: the first wait succeeds without any SetEvent and
  // takes the signal with it.
  UniqueHandle event = MakeEvent(false, true);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(event.get()));
  ASSERT_TRUE(SetEvent(event.get()));  // setting twice does not count twice
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);
}

TEST(EventTest, TimeoutsReturnWaitTimeout) {
  UniqueHandle event = MakeEvent(true);
  // 0 covers the pure poll, while 1 and 30 go through a wait that really has to expire.
  for (DWORD ms : {0u, 1u, 30u}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(WaitForSingleObject(event.get(), ms), WAIT_TIMEOUT);
    const HANDLE both[] = {event.get(), event.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, ms), WAIT_TIMEOUT);
  }
}

TEST(WaitForMultipleObjectsTest, LowestSignalledIndexWins) {
  // Keeps the events open while handles holds the plain values that the wait function needs.
  // Moving an owner as the vector grows does not change its handle value.
  std::vector<UniqueHandle> events;
  std::vector<HANDLE> handles;
  for (int i = 0; i < 4; ++i) {
    events.push_back(MakeEvent(true));
    handles.push_back(events.back().get());
  }
  // Signals go from the highest index to the lowest and stay set, as the events are manual-reset.
  // After 3 and 1 are set the answer is 1, so the result follows the index and not the order of
  // signalling.
  SetEvent(handles[3]);
  EXPECT_EQ(WaitForMultipleObjects(4, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 3);
  SetEvent(handles[1]);
  EXPECT_EQ(WaitForMultipleObjects(4, handles.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(handles[0]);
  EXPECT_EQ(WaitForMultipleObjects(4, handles.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(WaitForMultipleObjectsTest, OnlyTheSatisfyingAutoResetEventIsConsumed) {
  UniqueHandle first = MakeEvent(false);
  UniqueHandle second = MakeEvent(false);
  UniqueHandle third = MakeEvent(false);
  const HANDLE handles[] = {first.get(), second.get(), third.get()};
  // With indices 1 and 2 set, the first wait reports 1 and must leave 2 alone. The second wait
  // then finds 2, and the third finds nothing.
  SetEvent(second.get());
  SetEvent(third.get());
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjectsTest, WaitAllNeedsEveryObjectAndConsumesOnlyThen) {
  UniqueHandle first = MakeEvent(false);
  UniqueHandle second = MakeEvent(false);
  const HANDLE handles[] = {first.get(), second.get()};
  // Only one of the two is set, so the wait-all must time out without taking this signal.
  SetEvent(first.get());
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
  // The failed wait-all took nothing.
  EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  // Set again because the single wait above consumed it.
  SetEvent(first.get());
  SetEvent(second.get());
  EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_OBJECT_0);
  // A wait-any that times out proves that the successful wait-all reset both events, not just the
  // first.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjectsTest, BadArgumentsFailWithInvalidParameter) {
  // Signalled and manual-reset, so a wait with good arguments would succeed at once and a failure
  // can only come from the arguments.
  UniqueHandle event = MakeEvent(true, true);
  // One entry more than the limit, all the same handle. The cases use different lengths of this
  // one array, so each differs from a valid call in a single respect.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event.get());
  struct Case {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL waitAll;
  } cases[] = {
      {"no handles", 0, many.data(), FALSE},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE},
      {"null array", 1, nullptr, FALSE},
      {"same handle twice in wait-all", 2, many.data(), TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that an error left by the previous case cannot satisfy the check below.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The same handle twice is fine for wait-any, up to the limit.
  EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, many.data(), FALSE, 0), WAIT_OBJECT_0);
}

TEST(HandleTest, ClosedOrUnknownHandlesFailCleanly) {
  // Made first: a closed handle's address may be reused by the next object, as handle values
  // are reused on Windows.
  UniqueHandle good = MakeEvent(true, true);
  // Held as a raw value because the test closes it by hand and then goes on using the stale value.
  HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  // Its address is a valid pointer that was never handed out as a handle, so the lookup has to
  // refuse it by value.
  int notAHandle = 0;
  const HANDLE bad[] = {closed, &notAHandle, nullptr, INVALID_HANDLE_VALUE};
  for (HANDLE handle : bad) {
    SCOPED_TRACE(testing::Message() << handle);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetEvent(handle));
    EXPECT_FALSE(ReleaseMutex(handle));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(handle, &code));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // One bad handle fails the whole wait, even behind a signalled one.
    const HANDLE mixed[] = {good.get(), handle};
    EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  }
}

TEST(HandleTest, HandleOfAnotherKindIsRefused) {
  // An open handle of the wrong kind gives the same error as an unknown one, here for an event
  // call on a mutex and then the reverse.
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  SetLastError(0);
  EXPECT_FALSE(SetEvent(mutex.get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  UniqueHandle event = MakeEvent(true);
  EXPECT_FALSE(ReleaseMutex(event.get()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(UniqueHandleTest, ClosesExactlyOnceAndMoves) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    // Ownership of raw passes from owner to moved to assigned. At the end of the block three
    // owners are destroyed but only assigned still holds the handle, so it is closed once.
    UniqueHandle owner(raw);
    UniqueHandle moved(std::move(owner));
    EXPECT_FALSE(owner);  // NOLINT(bugprone-use-after-move): a moved-from owner is empty
    EXPECT_EQ(moved.get(), raw);
    UniqueHandle assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), raw);
    EXPECT_EQ(WaitForSingleObject(raw, 0), WAIT_TIMEOUT);  // still open
  }
  EXPECT_FALSE(CloseHandle(raw));  // closed by the last owner
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // release gives up ownership without closing, so the destructor has nothing to close and the
  // CloseHandle below must still succeed.
  HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  { UniqueHandle(released).release(); }
  EXPECT_TRUE(CloseHandle(released));
}

TEST(ThreadTest, ThreadSignalsHandleWhenDoneAndReportsExitCode) {
  // A plain variable is enough here: CreateThread writes it on the calling thread. ownId is atomic
  // because the new thread writes it.
  DWORD reportedId = 0;
  std::atomic<DWORD> ownId{0};
  // Captures nothing, so that it converts to the plain function pointer CreateThread takes; its
  // data arrives through the argument.
  auto start = [](void* argument) -> DWORD {
    static_cast<std::atomic<DWORD>*>(argument)->store(GetCurrentThreadId());
    return 42;
  };
  UniqueHandle thread(CreateThread(nullptr, 0, start, &ownId, 0, &reportedId));
  ASSERT_TRUE(thread);
  ASSERT_EQ(WaitForSingleObject(thread.get(), kLongWait), WAIT_OBJECT_0);
  // A finished thread stays signalled.
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 42u);
  EXPECT_NE(reportedId, 0u);
  EXPECT_EQ(reportedId, ownId.load());
  EXPECT_NE(reportedId, GetCurrentThreadId());
}

TEST(ThreadTest, RunningThreadReportsStillActive) {
  UniqueHandle release = MakeEvent(true);
  // The thread blocks until release is set, which keeps it running during the checks below. Its
  // wait result becomes its exit code, so the final check for WAIT_OBJECT_0 also shows that it was
  // released and did not time out.
  auto start = [](void* argument) -> DWORD {
    return WaitForSingleObject(static_cast<HANDLE>(argument), kLongWait);
  };
  UniqueHandle thread(CreateThread(nullptr, 0, start, release.get(), 0, nullptr));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_TIMEOUT);
  SetEvent(release.get());
  ASSERT_EQ(WaitForSingleObject(thread.get(), kLongWait), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, WAIT_OBJECT_0);
}

TEST(ThreadTest, NullStartRoutineIsRefused) {
  // The routine is checked before an object or an identifier is made, so a refused call leaves
  // nothing to close.
  SetLastError(0);
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ThreadTest, ClosingARunningThreadsHandleLetsItFinish) {
  UniqueHandle release = MakeEvent(true);
  UniqueHandle finished = MakeEvent(true);
  // Carries both handles through the single argument. It lives on this stack frame, which stays in
  // place because the test waits for finished before it returns.
  struct Handles {
    HANDLE release;
    HANDLE finished;
  } handles{release.get(), finished.get()};
  auto start = [](void* argument) -> DWORD {
    auto* h = static_cast<Handles*>(argument);
    WaitForSingleObject(h->release, kLongWait);
    SetEvent(h->finished);
    return 0;
  };
  HANDLE thread = CreateThread(nullptr, 0, start, &handles, 0, nullptr);
  // Closed before release is set, so the thread still has work to do. Its end can no longer be
  // seen through the handle, hence the finished event.
  ASSERT_TRUE(CloseHandle(thread));
  SetEvent(release.get());
  EXPECT_EQ(WaitForSingleObject(finished.get(), kLongWait), WAIT_OBJECT_0);
}

TEST(ThreadedWaitTest, AThreadWakesAWaiterOnAnotherThread) {
  UniqueHandle event = MakeEvent(false);
  // Starts as a failure, so a body that never stored its result cannot pass the test.
  std::atomic<DWORD> result{WAIT_FAILED};
  Thread waiter([&] { result = WaitForSingleObject(event.get(), kLongWait); });
  Thread setter([&] {
    // Gives the waiter time to block first. The result does not depend on it: an auto-reset event
    // set early stays set until a wait takes it.
    Sleep(5);
    SetEvent(event.get());
  });
  waiter.Join();
  setter.Join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_TIMEOUT);  // consumed by the waiter
}

TEST(ThreadedWaitTest, EachAutoResetSignalReleasesExactlyOneWaiter) {
  // With 6 waiters and 4 signals, 4 threads must wake through work and the other 2 through done.
  constexpr int kWaiters = 6;
  constexpr int kSignals = 4;
  UniqueHandle work = MakeEvent(false);
  UniqueHandle done = MakeEvent(true);
  std::atomic<int> byWork{0};
  std::atomic<int> byDone{0};
  std::atomic<int> failures{0};
  // Declared after the events and counters, so that even an early return from an ASSERT joins the
  // threads before what they captured is destroyed.
  std::vector<std::unique_ptr<Thread>> waiters;
  waiters.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Thread>([&] {
      const HANDLE handles[] = {work.get(), done.get()};
      const DWORD result = WaitForMultipleObjects(2, handles, FALSE, kLongWait);
      if (result == WAIT_OBJECT_0) {
        ++byWork;
      } else if (result == WAIT_OBJECT_0 + 1) {
        ++byDone;
      } else {
        ++failures;
      }
    }));
  }
  for (int signal = 1; signal <= kSignals; ++signal) {
    SetEvent(work.get());
    // Each signal must be taken before the next is sent. Two sets in a row would merge into one,
    // and byWork would never reach the number of signals.
    ASSERT_TRUE(WaitUntil([&] { return byWork.load() >= signal; }));
  }
  // The stragglers still prefer index 0: an event left set would show up as an extra wake here.
  SetEvent(done.get());
  for (auto& waiter : waiters) waiter->Join();
  EXPECT_EQ(byWork.load(), kSignals);
  EXPECT_EQ(byDone.load(), kWaiters - kSignals);
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadedWaitTest, WaitsOnEventsMutexAndThreadTogether) {
  UniqueHandle event = MakeEvent(true);
  UniqueHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));  // owned here: not signalled elsewhere
  UniqueHandle release = MakeEvent(true);
  auto start = [](void* argument) -> DWORD {
    return WaitForSingleObject(static_cast<HANDLE>(argument), kLongWait);
  };
  UniqueHandle thread(CreateThread(nullptr, 0, start, release.get(), 0, nullptr));
  std::atomic<DWORD> result{WAIT_FAILED};
  Thread waiter([&] {
    // Index 0 is never set and index 1 is owned by the test thread, so only the end of the thread
    // at index 2 can satisfy this wait.
    const HANDLE handles[] = {event.get(), mutex.get(), thread.get()};
    result = WaitForMultipleObjects(3, handles, FALSE, kLongWait);
  });
  SetEvent(release.get());  // ends the thread: index 2 wins
  waiter.Join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 2);
  // Succeeds only if this thread still owns the mutex, so the wait-any did not take it.
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(ThreadedWaitTest, ClosingAHandleDuringAWaitDoesNotBreakTheWait) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> started{false};
  std::atomic<DWORD> result{WAIT_FAILED};
  Thread waiter([&] {
    // Set just before the wait call, not inside it, so the close can fall on either side of the
    // start of the wait. The event is never signalled, which rules out WAIT_OBJECT_0 in both
    // orders.
    started = true;
    result = WaitForSingleObject(event, 200);
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  EXPECT_TRUE(CloseHandle(event));
  waiter.Join();
  // Either the wait began before the close (it times out) or after (the handle was gone).
  EXPECT_TRUE(result.load() == WAIT_TIMEOUT || result.load() == WAIT_FAILED) << result.load();
}

TEST(ThreadedWaitTest, ManySignallersAndWaitersStayConsistent) {
  // 4 threads of 300 rounds make 1200 sets, the upper bound for consumed once all have finished.
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<UniqueHandle> events;
  std::vector<HANDLE> handles;
  for (int i = 0; i < kThreads; ++i) {
    events.push_back(MakeEvent(false));
    handles.push_back(events.back().get());
  }
  std::atomic<int> consumed{0};
  std::atomic<int> produced{0};
  UniqueHandle stop = MakeEvent(true);
  std::vector<std::unique_ptr<Thread>> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while earlier threads are still
    // running.
    threads.push_back(std::make_unique<Thread>([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread sets its own event and takes whatever is signalled; a set may be merged
        // with an earlier one, so takes never outnumber sets.
        SetEvent(handles[t]);
        ++produced;
        std::vector<HANDLE> waitOn = handles;
        waitOn.push_back(stop.get());
        const DWORD result =
            WaitForMultipleObjects(static_cast<DWORD>(waitOn.size()), waitOn.data(), FALSE, 0);
        // Indices 0 to 3 are the threads' events and count as takes. Index 4 is stop, and a
        // timeout is a larger value still, so neither is counted.
        if (result < WAIT_OBJECT_0 + kThreads) ++consumed;
      }
    }));
  }
  // All setters must be finished before the drain, or it could see a timeout while signals are
  // still to come.
  for (auto& thread : threads) thread->Join();
  // Whatever was left signalled is taken now; every take matched a set.
  while (WaitForMultipleObjects(kThreads, handles.data(), FALSE, 0) != WAIT_TIMEOUT) ++consumed;
  EXPECT_LE(consumed.load(), produced.load());
  EXPECT_GT(consumed.load(), 0);
}

TEST(MutexTest, RecursiveForItsOwnerAndExclusiveForOthers) {
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  ASSERT_TRUE(mutex);
  ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // recursive
  // Tries the mutex on a fresh thread without blocking, since ownership belongs to a thread and
  // the test thread itself would always get in.
  auto otherThreadTakes = [&] {
    std::atomic<DWORD> result{WAIT_FAILED};
    Thread other([&] {
      result = WaitForSingleObject(mutex.get(), 0);
      // Released before the thread ends, because otherwise the mutex would be left abandoned and
      // the next wait would report that.
      if (result == WAIT_OBJECT_0) ReleaseMutex(mutex.get());
    });
    other.Join();
    return result.load() == WAIT_OBJECT_0;
  };
  EXPECT_FALSE(otherThreadTakes());
  // Two waits need two releases: the hold count goes from 2 to 1 here, and only the next release
  // frees the mutex for others.
  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_FALSE(otherThreadTakes());  // still held once
  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  EXPECT_TRUE(otherThreadTakes());
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex.get()));  // not held any more
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
}

TEST(MutexTest, InitialOwnerAndReleaseByAnotherThreadRefused) {
  UniqueHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  // Starts at TRUE, so the check passes only if the other thread really stored a refusal.
  std::atomic<BOOL> released{TRUE};
  std::atomic<DWORD> error{0};
  Thread other([&] {
    released = ReleaseMutex(mutex.get());
    // Read on the thread that made the failing call, as each thread has its own last error.
    error = GetLastError();
  });
  other.Join();
  EXPECT_FALSE(released.load());
  EXPECT_EQ(error.load(), static_cast<DWORD>(ERROR_NOT_OWNER));
  // Still succeeds, so the refused release left the ownership here untouched.
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(MutexTest, WaiterGetsTheMutexWhenTheOwnerReleasesIt) {
  UniqueHandle mutex(CreateMutexW(nullptr, TRUE, nullptr));
  std::atomic<DWORD> result{WAIT_FAILED};
  Thread waiter([&] {
    result = WaitForSingleObject(mutex.get(), kLongWait);
    ReleaseMutex(mutex.get());
  });
  // Lets the waiter block first, so that the release has to hand the mutex over. A late waiter
  // would simply find it free, with the same result.
  Sleep(5);
  ASSERT_TRUE(ReleaseMutex(mutex.get()));
  waiter.Join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

TEST(MutexTest, MutexOfAnEndedOwnerComesAbandoned) {
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
  // Ends while owning the mutex. CreateThread's wrapper abandons owned mutexes before it signals
  // the thread, so after the join the mutex is already marked abandoned.
  Thread owner([&] { WaitForSingleObject(mutex.get(), 0); });
  owner.Join();
  EXPECT_EQ(WaitForSingleObject(mutex.get(), kLongWait), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));  // the abandoned wait made us the owner
  // Abandonment is reported to one wait only; after a normal release the mutex behaves like any
  // other.
  EXPECT_EQ(WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex.get()));
}

TEST(CriticalSectionTest, RecursiveAndExclusive) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 1000));
  EnterCriticalSection(&section);
  // The owner enters a second time, so the section is now held twice and needs both of the leaves
  // further down.
  EXPECT_TRUE(TryEnterCriticalSection(&section));
  std::atomic<BOOL> otherEntered{TRUE};
  {
    // The block ends the thread's life: its destructor joins, so otherEntered is final when it is
    // read after the brace.
    Thread other([&] {
      otherEntered = TryEnterCriticalSection(&section);
      if (otherEntered) LeaveCriticalSection(&section);
    });
  }
  EXPECT_FALSE(otherEntered.load());
  LeaveCriticalSection(&section);
  LeaveCriticalSection(&section);
  {
    Thread other([&] {
      otherEntered = TryEnterCriticalSection(&section);
      if (otherEntered) LeaveCriticalSection(&section);
    });
  }
  EXPECT_TRUE(otherEntered.load());
  // Done last, when no thread holds the section or can still try to enter it.
  DeleteCriticalSection(&section);
}

TEST(CriticalSectionTest, LeaveByANonOwnerKeepsTheOwnersLock) {
  CriticalSection section(0);
  section.Enter();
  {
    // The leave comes from a thread that never entered, and the probe below then checks that the
    // section is still held by the test thread.
    Thread other([&] { LeaveCriticalSection(section.get()); });
  }
  std::atomic<BOOL> otherEntered{TRUE};
  {
    Thread other([&] {
      otherEntered = TryEnterCriticalSection(section.get());
      if (otherEntered) LeaveCriticalSection(section.get());
    });
  }
  EXPECT_FALSE(otherEntered.load());
  section.Leave();
}

// Counters whose guards the thread-safety analysis checks in the clang build.
struct GuardedByCriticalSection {
  explicit GuardedByCriticalSection(DWORD spinCount) : lock(spinCount) {}
  void Increment() {
    CriticalSectionLock held(lock);
    // Enters again through the raw section while the guard already holds it. The explicit leave
    // undoes only this inner entry, and the guard's destructor gives up the outer one.
    EnterCriticalSection(lock.get());  // recursion under contention
    ++value;
    LeaveCriticalSection(lock.get());
  }
  long Read() {
    CriticalSectionLock held(lock);
    return value;
  }
  CriticalSection lock;
  // Deliberately not atomic: if the lock let two threads in at once, increments could be lost and
  // the total would come out short.
  long value ZEL_GUARDED_BY(lock) = 0;
};

// Has the same constructor, Increment and Read as GuardedByCriticalSection, so that one template
// can test both, but owns a raw section and must initialise and delete it itself.
struct GuardedByRawSection {
  explicit GuardedByRawSection(DWORD spinCount) {
    InitializeCriticalSectionAndSpinCount(&lock, spinCount);
  }
  ~GuardedByRawSection() { DeleteCriticalSection(&lock); }
  void Increment() {
    CriticalSectionLock held(&lock);
    ++value;
  }
  long Read() {
    // Takes the section by reference where Increment takes it by pointer, so both forms of the
    // guard are exercised.
    CriticalSectionLock held(lock);
    return value;
  }
  CRITICAL_SECTION lock;
  long value ZEL_GUARDED_BY(lock) = 0;
};

// Counter needs a constructor from a spin count, an Increment that is safe to call from several
// threads, and a Read.
template <typename Counter>
void CountFromManyThreads(DWORD spinCount) {
  Counter counter(spinCount);
  constexpr int kThreads = 4;
  constexpr int kIncrements = 20000;
  {
    // Leaving the block destroys the vector and so joins every thread; counter is read only after
    // that and outlives them all.
    std::vector<std::unique_ptr<Thread>> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<Thread>([&] {
        for (int i = 0; i < kIncrements; ++i) counter.Increment();
      }));
    }
  }
  // 4 threads of 20000 increments must give exactly 80000.
  EXPECT_EQ(counter.Read(), static_cast<long>(kThreads) * kIncrements);
}

TEST(CriticalSectionTest, ContendedCountingIsExact) {
  // Runs both counters without spinning and with a spin count, so that contention is met by
  // blocking at once and by spinning first.
  for (DWORD spinCount : {0u, 4000u}) {
    SCOPED_TRACE(spinCount);
    CountFromManyThreads<GuardedByCriticalSection>(spinCount);
    CountFromManyThreads<GuardedByRawSection>(spinCount);
  }
}

TEST(ThreadIdTest, IdentifiersAreNonZeroAndDistinctPerThread) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  std::atomic<DWORD> other{0};
  // Not started by CreateThread, so no identifier was assigned in advance: the thread gets one
  // when it first asks.
  std::thread plain([&] { other = GetCurrentThreadId(); });
  plain.join();
  EXPECT_NE(other.load(), 0u);
  EXPECT_NE(other.load(), mine);
}

}  // namespace

// What every connection and session of one server shares: its settings, the open store, the
// pool for blocking work, the session caps, the list of what is open (for the shutdown) and the
// count of the sessions' payload buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "tools/serve/access_control.h"
#include "tools/serve/asio_beast.h"
#include "tools/serve/serve_settings.h"
#include "tools/serve/store_reader.h"
#include "tools/zelstream/payload_pool.h"

namespace ZelServe {

// Something the server closes when it stops: a connection or a session. CloseFromServer may
// be called from any thread.
class Closable {
 public:
  virtual void CloseFromServer() = 0;

 protected:
  ~Closable() = default;
};

// Open connections and sessions, and the caps on sessions.
class OpenList {
 public:
  uint64_t Add(std::weak_ptr<Closable> item);
  void Remove(uint64_t id);
  // Whether one more session of `client` fits under the caps; counts it when it does.
  bool TakeSession(const std::string& client, size_t maxTotal, size_t maxPerClient);
  void GiveSession(const std::string& client);
  void CloseAll();
  size_t open() const;
  size_t sessions() const;

 private:
  mutable std::mutex mutex_;
  uint64_t next_ = 1;                                  // guarded by mutex_
  std::map<uint64_t, std::weak_ptr<Closable>> items_;  // guarded by mutex_
  std::map<std::string, size_t> sessionsByClient_;     // guarded by mutex_
  size_t sessions_ = 0;                                // guarded by mutex_
};

struct ServerContext {
  ServeSettings settings;
  uint64_t store = 0;  // the server handle, open for the server's life
  StoreReader reader{0};
  AccessControl access;
  net::thread_pool* work = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> exports{0};
  OpenList open;
  // The sessions' payload pools, counted together.
  std::shared_ptr<Zelstream::PayloadTally> payloads = std::make_shared<Zelstream::PayloadTally>();
};

// Runs `function` on the work pool and resumes the caller with its result (exceptions too).
// `function` should capture only what has no destructor (references, pointers, numbers):
// GCC 12 may destroy what a coroutine takes by value twice.
template <typename Function>
auto OnPool(ServerContext& context, Function function)
    -> awaitable<std::invoke_result_t<Function>> {
  using Result = std::invoke_result_t<Function>;
  return net::co_spawn(
      context.work->get_executor(),
      [function = std::move(function)]() mutable -> awaitable<Result> { co_return function(); },
      use_awaitable);
}

}  // namespace ZelServe

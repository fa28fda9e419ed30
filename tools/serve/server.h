// The server: one process, many viewers. It opens the store, listens, runs the network loop
// on a few threads and the blocking work on a pool, and on Stop closes every connection and
// session and gives every handle back.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/serve/asio_beast.h"
#include "tools/serve/serve_settings.h"
#include "tools/serve/server_context.h"
#include "tools/serve/static_files.h"

namespace ZelServe {

class Server {
 public:
  // Opens the store and binds the address; throws std::runtime_error with a clear text (also
  // when a non-loopback address comes without a token).
  explicit Server(ServeSettings settings);
  ~Server();  // stops as Stop does
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:8080/"
  std::string url() const;
  // Starts serving on the server's own threads; returns at once.
  void Start();
  // Blocks until SIGINT or SIGTERM (or Stop from another thread).
  void WaitForSignal();
  // Closes everything and joins the threads; idempotent, from any thread but the server's.
  void Stop();
  size_t sessions() const { return context_.open.sessions(); }
  // The payload buffers of every session so far, together.
  Zelstream::PayloadCounts payloadCounts() const { return context_.payloads->counts(); }

 private:
  awaitable<void> Accept();
  net::io_context& NextLoop();

  // The store's server handle, given back after everything below has gone.
  struct StoreOwner {
    uint64_t handle = 0;
    ~StoreOwner();
  } store_;
  ServerContext context_;  // holds the store handle: it outlives everything below
  net::thread_pool work_;
  StaticFiles files_;
  // The network loops, one thread each: a connection stays on the loop it was accepted on, so
  // that its handlers, and what they allocate and free, stay on one thread. io_ also runs the
  // acceptor and the signals; it goes first, since its last accept may hold a socket of another.
  std::vector<std::unique_ptr<net::io_context>> loops_;  // the others
  net::io_context io_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> keepRunning_;
  size_t nextLoop_ = 0;  // the acceptor's: where the next connection goes
  tcp::acceptor acceptor_;
  net::signal_set signals_;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool signal_ = false;  // guarded by mutex_
  bool started_ = false;
  bool stopped_ = false;
};

// Whether `address` is a loopback address (127.0.0.0/8, ::1, "localhost").
bool IsLoopback(const std::string& address);

}  // namespace ZelServe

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

  // The store's server handle, given back after everything below has gone.
  struct StoreOwner {
    uint64_t handle = 0;
    ~StoreOwner();
  } store_;
  ServerContext context_;  // holds the store handle: it outlives everything below
  net::thread_pool work_;
  StaticFiles files_;
  net::io_context io_;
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

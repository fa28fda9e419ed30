// Opening, serving and stopping the server.
#include "tools/serve/server.h"

#include <chrono>
#include <csignal>
#include <stdexcept>

#include "tools/serve/http_connection.h"
#include "tools/zelstream/store_connection.h"

namespace ZelServe {
namespace {

// Opens the store and the listening socket, spreads accepted connections over the network loops
// and takes it all down again. The constructor does what can fail, and throws, before a thread
// exists. Start then launches the accept coroutine and one thread per loop, and Accept runs each
// socket as an HttpConnection that shares context_. Stop works in the opposite direction: no new
// connections, then the open ones closed, then the loops, their threads and the work pool.
uint64_t OpenStore(const std::string& store) {
  uint64_t server = 0;
  if (!ZelServer_Open(Zelstream::ConnectionText(store, false).c_str(), &server)) {
    throw std::runtime_error("cannot open the store: " + Zelstream::LastStoreError());
  }
  return server;
}

}  // namespace

bool IsLoopback(const std::string& address) {
  if (address == "localhost") return true;
  // No name is looked up: what does not parse as a numeric address counts as not loopback.
  beast::error_code error;
  const net::ip::address parsed = net::ip::make_address(address, error);
  return !error && parsed.is_loopback();
}

Server::Server(ServeSettings settings)
    : work_(std::max(1u, settings.workThreads)),
      files_(settings.webDir),
      acceptor_(io_),
      signals_(io_) {
  if (!IsLoopback(settings.address) && settings.token.empty()) {
    throw std::runtime_error("listening on " + settings.address +
                             ", which is not a loopback address, needs --token-file");
  }
  // The initializers and the check above still read `settings`; from here on only
  // context_.settings holds the values.
  context_.settings = std::move(settings);
  context_.access.SetToken(context_.settings.token);
  context_.work = &work_;
  // Once store_ has the handle, a throw further down still gives it back, since finished members
  // are destroyed even though ~Server does not run.
  store_.handle = OpenStore(context_.settings.store);
  context_.store = store_.handle;
  context_.reader = StoreReader(context_.store);

  beast::error_code error;
  const std::string host =
      context_.settings.address == "localhost" ? "127.0.0.1" : context_.settings.address;
  const net::ip::address address = net::ip::make_address(host, error);
  if (error) {
    throw std::runtime_error("'" + context_.settings.address + "' is not an IP address");
  }
  const tcp::endpoint endpoint(address, context_.settings.port);
  acceptor_.open(endpoint.protocol(), error);
  // Each step runs only when the one before succeeded, so `error` keeps the first failure.
  if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
  if (!error) acceptor_.bind(endpoint, error);
  if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
  if (error) {
    throw std::runtime_error("cannot listen on " + context_.settings.address + ":" +
                             std::to_string(context_.settings.port) + ": " + error.message());
  }
  // Asked of the socket, because with port 0 in the settings the system picks the port.
  port_ = acceptor_.local_endpoint().port();
}

Server::StoreOwner::~StoreOwner() {
  // The handle is still 0 when OpenStore threw.
  if (handle != 0) ZelServer_Destroy(handle);
}

Server::~Server() { Stop(); }

std::string Server::url() const {
  const std::string& address = context_.settings.address;
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port_) + "/";
}

void Server::Start() {
  if (started_) return;
  started_ = true;
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([this](const beast::error_code& error, int) {
    if (error) return;
    std::lock_guard<std::mutex> lock(mutex_);
    signal_ = true;
    signalled_.notify_all();
  });
  net::co_spawn(io_, Accept(), net::detached);
  const unsigned loops = std::max(1u, context_.settings.ioThreads);
  // Counts from 1 because io_ is the first loop: ioThreads 4 makes three more. Without its guard a
  // loop that has no connection yet would return from run() at once.
  for (unsigned i = 1; i < loops; ++i) {
    loops_.push_back(std::make_unique<net::io_context>(1));
    keepRunning_.push_back(net::make_work_guard(*loops_.back()));
  }
  threads_.emplace_back([this] { io_.run(); });
  for (const std::unique_ptr<net::io_context>& loop : loops_) {
    threads_.emplace_back([&loop = *loop] { loop.run(); });
  }
}

net::io_context& Server::NextLoop() {
  // Goes round io_ and the others: with three in loops_, calls 0 to 3 give io_, loops_[0],
  // loops_[1], loops_[2], and call 4 gives io_ again.
  const size_t next = nextLoop_++ % (loops_.size() + 1);
  return next == 0 ? io_ : *loops_[next - 1];
}

void Server::WaitForSignal() {
  std::unique_lock<std::mutex> lock(mutex_);
  signalled_.wait(lock, [this] { return signal_; });
}

awaitable<void> Server::Accept() {
  while (!context_.stopping) {
    beast::error_code error;
    tcp::socket socket = co_await acceptor_.async_accept(net::make_strand(NextLoop()),
                                                         net::redirect_error(use_awaitable, error));
    if (error) {
      if (error == net::error::operation_aborted || !acceptor_.is_open()) break;
      continue;  // a connection that failed before it was taken
    }
    // Answers are written in several pieces (a WebSocket message's frames, a chunked
    // transfer's chunks): without this the last small piece of one waits for the client's
    // delayed acknowledgement of the others, tens of milliseconds on every answer.
    socket.set_option(tcp::no_delay(true), error);
    const auto executor = socket.get_executor();
    auto connection = std::make_shared<HttpConnection>(context_, files_, std::move(socket));
    // The lambda holds the shared pointer, which keeps the connection alive while Run is going.
    net::co_spawn(
        executor, [connection]() { return connection->Run(); }, net::detached);
  }
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  context_.stopping = true;
  if (started_) {
    // The acceptor and the signal set are in use on io_'s thread and may not be touched from two
    // threads at once, so they are closed there.
    net::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      signals_.cancel(ignored);
    });
    // Sessions stop their streamers on their strands; wait for every one to be gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((context_.open.open() > 0 || context_.open.sessions() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      // Repeated on each pass, so that something added after one pass is reached by the next.
      context_.open.CloseAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    keepRunning_.clear();
    // The loops had to run until now for the closing to happen. After the deadline work may still
    // be pending, and stop() makes run() return all the same.
    io_.stop();
    for (const std::unique_ptr<net::io_context>& loop : loops_) loop->stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  work_.join();
}

}  // namespace ZelServe

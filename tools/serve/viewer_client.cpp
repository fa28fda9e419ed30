// The test and benchmark client: synchronous HTTP, and sessions read by a thread of their own.
#include "tools/serve/viewer_client.h"

#include <cctype>
#include <future>
#include <stdexcept>

#include "tools/serve/asio_beast.h"

namespace ZelServe::Client {
namespace {

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Blocks until the whole answer is read; the connect, write and read calls without an error code
// throw on failure.
HttpAnswer Request(uint16_t port, const std::string& method, const std::string& target,
                   const Headers& headers, const std::string& body) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Setting replaces a field of the same name, so a caller's Host overrides the default and the
  // last of several equal names wins.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives the length fields from the body, so it must follow the assignment of the body.
  request.prepare_payload();
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises Beast's default limit for large answers; a body above 512 MiB makes the read throw.
  parser.body_limit(static_cast<std::uint64_t>(512) * 1024 * 1024);
  http::read(stream, buffer, parser);
  const auto& response = parser.get();
  HttpAnswer answer;
  answer.status = response.result_int();
  for (const auto& field : response) {
    // A field that occurs more than once keeps only its last value.
    answer.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  answer.body = response.body();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return answer;
}

// Once the thread runs, the socket, buffer, paused and reading are used on it alone and need no
// lock; other threads reach them by posting to io. Only the queue and `ended` are shared under the
// mutex. io is declared before the socket so that it outlives it.
struct Session::State {
  net::io_context io;
  // Keeps the reading thread alive while reading is paused.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  websocket::stream<beast::tcp_stream> socket{io};
  std::thread thread;
  beast::flat_buffer buffer;
  mutable std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Message> messages;  // guarded by mutex
  bool ended = false;            // guarded by mutex
  bool paused = false;           // on the io thread: no read is outstanding while set
  bool reading = false;          // on the io thread: a read is outstanding

  void ReadNext() {
    // Beast allows one outstanding read per stream, and `reading` keeps to that when SetReading
    // calls in while a read is pending.
    if (paused || reading) return;
    reading = true;
    socket.async_read(buffer, [this](const beast::error_code& error, size_t) {
      reading = false;
      // A failed read, including the server's close, ends the chain: no further read is started,
      // but messages already queued stay available.
      if (error) {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        arrived.notify_all();
        return;
      }
      Message message;
      message.binary = socket.got_binary();
      message.bytes = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      buffer.consume(buffer.size());
      {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(std::move(message));
      }
      arrived.notify_all();
      // Starts the next read unless a pause was set meanwhile.
      ReadNext();
    });
  }
};

Session::Session(uint16_t port, const std::string& target, const Headers& headers,
                 int receiveBuffer)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  tcp::socket& raw = beast::get_lowest_layer(state.socket).socket();
  // Opened by hand because the receive buffer has to be set before connecting, when TCP settles
  // its window scaling.
  raw.open(tcp::v4());
  if (receiveBuffer > 0) raw.set_option(net::socket_base::receive_buffer_size(receiveBuffer));
  raw.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  state.socket.set_option(
      websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  // A message above 64 MiB fails the read and so ends the session.
  state.socket.read_message_max(static_cast<std::size_t>(64) * 1024 * 1024);
  websocket::response_type response;
  beast::error_code error;
  state.socket.handshake(response, "127.0.0.1:" + std::to_string(port), target, error);
  if (error) {
    // Beast does not hand over a refusal that its small read buffer cannot hold: the same
    // upgrade as a plain request reads it.
    Headers upgrade = headers;
    upgrade.insert(upgrade.end(), {{"Connection", "Upgrade"},
                                   {"Upgrade", "websocket"},
                                   {"Sec-WebSocket-Version", "13"},
                                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    const HttpAnswer refusal = Request(port, "GET", target, upgrade);
    // A 101 here means the second attempt was accepted, so there is no refusal to report and the
    // first error is thrown instead.
    if (refusal.status != 101) throw UpgradeRefused(refusal.status, refusal.body);
    throw std::runtime_error("the session could not start: " + error.message());
  }
  // The first read is started before the thread exists, so nothing else can touch the state yet.
  state.ReadNext();
  state.thread = std::thread([&state] { state.io.run(); });
}

Session::~Session() { Close(); }

// Pausing does not cancel a read already under way, so one more message may still be queued
// afterwards.
void Session::SetReading(bool reading) {
  State& state = *state_;
  net::post(state.io, [&state, reading] {
    state.paused = !reading;
    state.ReadNext();
  });
}

// The write is posted because the stream may be used only on the io thread; the promise brings its
// result back to the waiting caller. Beast allows one write at a time, so calls must not overlap.
void Session::Send(const std::string& text) {
  State& state = *state_;
  std::promise<beast::error_code> done;
  std::future<beast::error_code> result = done.get_future();
  net::post(state.io, [&state, &text, &done] {
    state.socket.text(true);
    state.socket.async_write(net::buffer(text), [&done](const beast::error_code& error, size_t) {
      done.set_value(error);
    });
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("the command could not be sent within 10 s");
  }
  if (const beast::error_code error = result.get()) {
    throw std::runtime_error("the command could not be sent: " + error.message());
  }
}

std::optional<Message> Session::Receive(std::chrono::milliseconds wait) {
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  // Waking on `ended` too spares a waiting caller the full timeout once nothing more can come.
  state.arrived.wait_for(lock, wait, [&] { return !state.messages.empty() || state.ended; });
  // Empty means a timeout or the end, which closed() tells apart; queued messages are handed out
  // first even after the end.
  if (state.messages.empty()) return std::nullopt;
  Message message = std::move(state.messages.front());
  state.messages.pop_front();
  return message;
}

// Can be true while Receive still has messages to give.
bool Session::closed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->ended;
}

void Session::Close() {
  // After the first Close the thread is no longer joinable, so the destructor may call it again
  // without effect.
  if (!state_ || !state_->thread.joinable()) return;
  State& state = *state_;
  net::post(state.io, [&state] {
    // Both steps are needed for run() to return: dropping the guard removes the lasting work, and
    // closing the socket makes a pending read finish with an error.
    state.work.reset();
    beast::error_code ignored;
    beast::get_lowest_layer(state.socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(state.socket).close();
  });
  // The handlers use the state through plain pointers and references, so the thread must be done
  // before the state is destroyed.
  state.thread.join();
}

}  // namespace ZelServe::Client

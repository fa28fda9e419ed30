// One HTTP/1.1 connection: reads requests one after another, answers the API, the login and
// the static files, streams exports, and hands a WebSocket upgrade to a viewer session.
#pragma once

#include <memory>

#include "tools/serve/asio_beast.h"
#include "tools/serve/server_context.h"
#include "tools/serve/static_files.h"

namespace ZelServe {

class HttpConnection final : public Closable, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(ServerContext& context, const StaticFiles& files, tcp::socket socket);
  // Serves the connection until it closes; runs on the socket's strand.
  awaitable<void> Run();
  void CloseFromServer() override;

 private:
  using Request = http::request<http::string_body>;
  // Answers one request; false when the connection is to close after it.
  awaitable<bool> Answer(Request request);
  awaitable<bool> AnswerApi(const Request& request, const struct RequestTarget& target);
  awaitable<void> Upgrade(Request request, const struct RequestTarget& target);
  awaitable<bool> StreamExport(const Request& request, const struct RequestTarget& target,
                               int64_t channelId, bool timelapse);
  awaitable<bool> Send(http::response<http::string_body> response);

  ServerContext& context_;
  const StaticFiles& files_;
  beast::tcp_stream stream_;
  std::string client_;
  bool handedOff_ = false;
};

}  // namespace ZelServe

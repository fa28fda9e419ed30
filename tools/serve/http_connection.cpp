// The HTTP side of the server: routing, the API answers, login, static files, upgrades.
#include "tools/serve/http_connection.h"

#include <chrono>

#include "tools/serve/api_answers.h"
#include "tools/serve/export_job.h"
#include "tools/serve/request_target.h"
#include "tools/serve/still_pictures.h"
#include "tools/serve/viewer_session.h"

namespace ZelServe {
namespace {

using namespace std::chrono_literals;

// Set anew before each read and write, so it limits one operation and not the whole connection. It
// also ends a kept-alive connection that sends no request for 30 seconds.
constexpr auto kRequestTimeout = 30s;

// Turns Beast's string view into the standard one without copying; the result is valid only as
// long as the request that owns the text.
std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

http::response<http::string_body> Response(const http::request<http::string_body>& request,
                                           http::status status, std::string body,
                                           const char* type) {
  http::response<http::string_body> response{status, request.version()};
  response.set(http::field::server, "zelstream");
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Must follow the body assignment, since it derives the Content-Length from the body. Headers
  // set later by a caller, such as the login cookie, do not disturb it.
  response.prepare_payload();
  return response;
}

http::response<http::string_body> JsonResponse(const http::request<http::string_body>& request,
                                               std::string body) {
  return Response(request, http::status::ok, std::move(body), "application/json");
}

http::response<http::string_body> ErrorResponse(const http::request<http::string_body>& request,
                                                unsigned status, const std::string& error) {
  return Response(request, static_cast<http::status>(status), ErrorAnswer(error),
                  "application/json");
}

// The from/to range of a request: from the channel's first picture to its last by default.
std::pair<StoreTime, StoreTime> Range(const RequestTarget& target,
                                      const ZelChannelSummary& channel) {
  // Each end falls back on its own. A 'from' after the last picture without a 'to' therefore gives
  // a reversed range and a 400, as does a 'to' before the first picture without a 'from'. Equal
  // ends pass.
  const StoreTime from = target.Time("from").value_or(channel.firstTime);
  const StoreTime to = target.Time("to").value_or(channel.lastTime);
  if (to < from) throw HttpError(400, "'to' lies before 'from'");
  return {from, to};
}

// "channel-1-20240501T120000Z-20240501T120010Z.mp4": channel and times, nothing from the
// request's own text.
std::string ExportFileName(int64_t channel, StoreTime from, StoreTime to, bool timelapse) {
  const auto compact = [](StoreTime time) {
    std::string text;
    // The first 19 characters hold date and time down to the second: "2024-05-01T12:00:10" becomes
    // "20240501T120010", and the Z is added back. Colons are dropped because some file systems do
    // not allow them in names.
    for (const char c : Zelstream::FormatIsoTime(time).substr(0, 19)) {
      if (c != '-' && c != ':') text.push_back(c);
    }
    return text + "Z";
  };
  return "channel-" + std::to_string(channel) + "-" + compact(from) + "-" + compact(to) +
         (timelapse ? "-timelapse" : "") + ".mp4";
}

// Gives a summary with at least one picture, so callers may rely on its first and last time. It
// reads the store and is therefore called inside pool work; its HttpError becomes the response in
// Answer.
ZelChannelSummary RequireChannel(const StoreReader& reader, int64_t channelId) {
  const std::optional<ZelChannelSummary> channel = reader.Channel(channelId);
  if (!channel || channel->samples == 0) {
    throw HttpError(404, "channel " + std::to_string(channelId) + " has no recording");
  }
  return *channel;
}

}  // namespace

HttpConnection::HttpConnection(ServerContext& context, const StaticFiles& files, tcp::socket socket)
    : context_(context), files_(files), stream_(std::move(socket)) {
  beast::error_code error;
  // The error form is used because the peer may have gone already, which would otherwise throw
  // from the constructor. Such clients share the name "unknown", also where sessions are counted
  // per client.
  const tcp::endpoint remote = stream_.socket().remote_endpoint(error);
  client_ = error ? std::string("unknown") : remote.address().to_string();
}

void HttpConnection::CloseFromServer() {
  // Posted to the stream's executor so that the socket is not touched from the caller's thread
  // while Run uses it. The captured shared pointer keeps the connection alive until the handler
  // has run, so the object must be owned by a shared_ptr.
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    // After an upgrade the stream has been moved into the viewer session, and there is nothing
    // left here to close.
    if (self->handedOff_) return;
    beast::error_code ignored;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    self->stream_.close();
  });
}

awaitable<void> HttpConnection::Run() {
  // Registered by weak pointer, so the registry does not keep the connection alive. The id is
  // needed to take the entry out again at the end.
  const uint64_t openId = context_.open.Add(weak_from_this());
  // Lives outside the loop because a read may take in the start of the next request, which the
  // following round must still find.
  beast::flat_buffer buffer;
  try {
    while (!context_.stopping) {
      // A parser handles a single message, so each round needs a new one, and its limits must be
      // set before the read starts.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHeaderBytes);
      parser.body_limit(kMaxBodyBytes);
      stream_.expires_after(kRequestTimeout);
      beast::error_code error;
      co_await http::async_read(stream_, buffer, parser, net::redirect_error(use_awaitable, error));
      // The peer has closed, reset or fallen silent, or the server closed the socket. There is no
      // one to answer, so the loop ends without a response.
      if (error == http::error::end_of_stream || error == net::error::operation_aborted ||
          error == beast::error::timeout || error == net::error::connection_reset ||
          error == net::error::eof) {
        break;
      }
      if (error) {
        // Too large or malformed: said once, then the connection closes.
        http::request<http::string_body> none;
        none.version(11);
        none.keep_alive(false);
        const bool large = error == http::error::header_limit || error == http::error::body_limit;
        co_await Send(ErrorResponse(none, large ? 413 : 400,
                                    large ? "the request is too large" : "malformed request"));
        break;
      }
      // Answer returns false when the connection must end: the client asked for that, an export
      // used it up, or an upgrade was tried. A stream handed to a session must not be read here
      // again.
      if (!co_await Answer(parser.release()) || handedOff_) break;
    }
  } catch (const std::exception&) {
    // The client went away.
  }
  context_.open.Remove(openId);
  // Once handed off, stream_ is a moved-from object and the socket belongs to the session.
  if (!handedOff_) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }
}

// Writes the response and returns whether the connection may serve another request. The response
// is taken by value so that it lives in the coroutine's frame until the asynchronous write is
// done.
awaitable<bool> HttpConnection::Send(http::response<http::string_body> response) {
  stream_.expires_after(kRequestTimeout);
  const bool keep = response.keep_alive();
  co_await http::async_write(stream_, response, use_awaitable);
  co_return keep;
}

awaitable<bool> HttpConnection::Answer(Request request) {
  const std::optional<RequestTarget> target = ParseTarget(View(request.target()));
  if (!target) co_return co_await Send(ErrorResponse(request, 400, "malformed request target"));
  const bool api = !target->segments.empty() && target->segments[0] == "api";

  // Comes before the access check below, since a client has to reach the login without already
  // having the token.
  if (target->segments.size() == 1 && target->segments[0] == "login") {
    if (request.method() != http::verb::post) {
      co_return co_await Send(ErrorResponse(request, 405, "log in with POST"));
    }
    // The body is the token, alone or as token=... of a form.
    std::string body = request.body();
    // A value that cannot be decoded becomes empty and then fails the token comparison. Line ends
    // are stripped below because command-line tools often send one after the text.
    if (body.starts_with("token=")) body = PercentDecode(body.substr(6), true).value_or("");
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // Without a token there is no cookie value either, so the answer sets no cookie.
    if (!context_.access.required()) {
      co_return co_await Send(JsonResponse(request, "{\"login\":\"not needed\"}"));
    }
    if (!context_.access.IsToken(body)) {
      co_return co_await Send(ErrorResponse(request, 401, "wrong token"));
    }
    auto response = JsonResponse(request, "{\"login\":\"ok\"}");
    response.set(http::field::set_cookie, context_.access.LoginCookie());
    co_return co_await Send(std::move(response));
  }

  if (api) {
    // Covers everything under /api, WebSocket upgrades included. Static files are answered without
    // it, so a browser can load a page before it has logged in.
    if (!context_.access.Allowed(View(request[http::field::authorization]),
                                 View(request[http::field::cookie]))) {
      auto response = ErrorResponse(request, 401, "this server needs its access token");
      response.set(http::field::www_authenticate, "Bearer");
      co_return co_await Send(std::move(response));
    }
    // Must come before AnswerApi, which treats a session path as an error. The connection ends
    // here either way: it now belongs to a session, or the upgrade was refused.
    if (websocket::is_upgrade(request)) {
      co_await Upgrade(std::move(request), *target);
      co_return false;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      co_return co_await Send(ErrorResponse(request, 405, "the API answers GET only"));
    }
    // C++ does not allow co_await inside a catch handler, so the handlers only note status and
    // text, and the response is sent after them.
    unsigned status = 0;
    std::string message;
    try {
      co_return co_await AnswerApi(request, *target);
    } catch (const HttpError& error) {
      status = error.status();
      message = error.what();
    } catch (const std::exception&) {
      // Store texts may name hosts or users: the client learns only that it failed.
      status = 503;
      message = "the store could not answer";
    }
    co_return co_await Send(ErrorResponse(request, status, message));
  }

  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    co_return co_await Send(ErrorResponse(request, 405, "only GET is served here"));
  }
  const std::optional<std::filesystem::path> file = files_.Find(target->segments);
  if (!file) co_return co_await Send(ErrorResponse(request, 404, "not found"));
  http::response<http::file_body> response{http::status::ok, request.version()};
  beast::error_code error;
  // The file may have vanished or be unreadable although Find returned it; the client gets the
  // same 404 as for an unknown path.
  response.body().open(file->c_str(), beast::file_mode::scan, error);
  if (error) co_return co_await Send(ErrorResponse(request, 404, "not found"));
  response.set(http::field::server, "zelstream");
  response.set(http::field::content_type, ContentType(*file));
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  stream_.expires_after(kRequestTimeout);
  // A HEAD answer carries the headers of the GET, including the file's length from
  // prepare_payload, but no body.
  if (request.method() == http::verb::head) {
    http::response_serializer<http::file_body> serializer{response};
    co_await http::async_write_header(stream_, serializer, use_awaitable);
  } else {
    co_await http::async_write(stream_, response, use_awaitable);
  }
  co_return request.keep_alive();
}

// Picks the answer by path and lets errors out as exceptions, which Answer turns into responses.
// Store reads go through OnPool because they block. The lambdas may borrow the target and the
// context, since this coroutine and its caller stay suspended until the pool work is done.
awaitable<bool> HttpConnection::AnswerApi(const Request& request, const RequestTarget& target) {
  const std::vector<std::string>& path = target.segments;
  // path[0] is "api". Two segments ask for the channel list, and four name a channel and a
  // resource. Three pass this test but leave the resource name empty, which ends in the 404 at the
  // bottom.
  if (path.size() < 2 || path[1] != "channels" || path.size() > 4) {
    throw HttpError(404, "no such API path");
  }
  ServerContext& context = context_;
  if (path.size() == 2) {
    std::string body =
        co_await OnPool(context, [&context] { return ChannelsAnswer(context.reader); });
    co_return co_await Send(JsonResponse(request, std::move(body)));
  }
  const std::optional<int64_t> channelId = ChannelNumber(path[2]);
  if (!channelId) throw HttpError(404, "no channel '" + path[2] + "'");
  const std::string what = path.size() == 4 ? path[3] : std::string();
  const int64_t channel = *channelId;

  if (what == "runs") {
    std::string body = co_await OnPool(context, [&context, &target, channel] {
      const auto [from, to] = Range(target, RequireChannel(context.reader, channel));
      return RunsAnswer(context.reader, channel, from, to);
    });
    co_return co_await Send(JsonResponse(request, std::move(body)));
  }
  if (what == "keyframes") {
    const size_t max = static_cast<size_t>(
        target.Integer("max", 1, static_cast<int64_t>(kMaxKeyFrames)).value_or(1000));
    std::string body = co_await OnPool(context, [&context, &target, channel, max] {
      const auto [from, to] = Range(target, RequireChannel(context.reader, channel));
      return KeyFramesAnswer(context.reader, channel, from, to, max);
    });
    co_return co_await Send(JsonResponse(request, std::move(body)));
  }
  if (what == "picture.jpg") {
    StillRequest still;
    const bool live = target.Flag("live");
    const bool exact = target.Flag("exact");
    const std::optional<StoreTime> at = target.Time("at");
    // Refuses both and neither: with 'live=1' and 'at' the two sides are true, with none of them
    // both are false. Only one of the two gives different values and goes on.
    if (live == at.has_value()) throw HttpError(400, "give 'at' or 'live=1'");
    if (live && exact) throw HttpError(400, "'exact' needs 'at'");
    still.kind = live    ? StillRequest::Kind::kLive
                 : exact ? StillRequest::Kind::kExact
                         : StillRequest::Kind::kKeyFrame;
    // The 0 stands for a live picture only, and the check against the first recorded time below
    // leaves that kind out.
    still.at = at.value_or(0);
    const std::optional<int64_t> width = target.Integer("width", 16, 4096);
    const std::optional<int64_t> height = target.Integer("height", 16, 4096);
    StillPicture picture =
        co_await OnPool(context, [&context, channel, still, width, height]() mutable {
          const ZelChannelSummary summary = RequireChannel(context.reader, channel);
          if (still.kind != StillRequest::Kind::kLive && still.at < summary.firstTime) {
            throw HttpError(416, "that time lies before the channel's recording");
          }
          if (width) {
            // The height keeps the recorded shape unless it is given.
            const std::optional<ChannelFormat> format = context.reader.Format(channel);
            still.width = static_cast<uint32_t>(*width);
            // A given height wins. Otherwise width 640 for a 320x240 recording gives 640 * 240 /
            // 320 = 480; multiplying first matters, as 240 / 320 is 0 in integers. With no known
            // format the height equals the width.
            still.height = height ? static_cast<uint32_t>(*height)
                           : format && format->width > 0
                               ? static_cast<uint32_t>(*width * format->height / format->width)
                               : static_cast<uint32_t>(*width);
          }
          return TakeStill(context.store, context.reader, channel, still);
        });
    auto response = Response(request, http::status::ok,
                             std::string(picture.jpeg.begin(), picture.jpeg.end()), "image/jpeg");
    // The body is a bare JPEG, so these headers are how the client learns which recorded picture
    // it got and from what time.
    response.set("X-Zel-Sample-Id", std::to_string(picture.sampleId));
    response.set("X-Zel-Time", Zelstream::FormatIsoTime(picture.time));
    co_return co_await Send(std::move(response));
  }
  if (what == "export.mp4" || what == "timelapse.mp4") {
    co_return co_await StreamExport(request, target, channel, what == "timelapse.mp4");
  }
  if (what == "session") throw HttpError(400, "a session is a WebSocket upgrade");
  throw HttpError(404, "no such API path");
}

// Does its checks in the order path, origin, channel, free place, and answers each refusal itself.
// It runs outside the try block of Answer, so an exception from here would close the connection
// without a response.
awaitable<void> HttpConnection::Upgrade(Request request, const RequestTarget& target) {
  const std::vector<std::string>& path = target.segments;
  const std::optional<int64_t> channelId =
      path.size() == 4 && path[1] == "channels" && path[3] == "session" ? ChannelNumber(path[2])
                                                                        : std::nullopt;
  if (!channelId) {
    co_await Send(ErrorResponse(request, 404, "sessions are at /api/channels/{channel}/session"));
    co_return;
  }
  // Browsers do not apply their same-origin rule to WebSocket connections, so the server has to
  // compare the page's origin with the host itself.
  if (!OriginAllowed(View(request[http::field::origin]), View(request[http::field::host]))) {
    co_await Send(ErrorResponse(request, 403, "a session from another origin"));
    co_return;
  }
  ServerContext& context = context_;
  const int64_t channel = *channelId;
  // 1: there, 0: no such channel, -1: the store failed.
  const int exists = co_await OnPool(context, [&context, channel] {
    // Turns a store failure into a number, because it needs its own answer, 503, and must not
    // escape from this coroutine.
    try {
      const std::optional<ZelChannelSummary> summary = context.reader.Channel(channel);
      return summary.has_value() && summary->samples > 0 ? 1 : 0;
    } catch (const std::exception&) {
      return -1;
    }
  });
  if (exists < 0) {
    co_await Send(ErrorResponse(request, 503, "the store could not answer"));
    co_return;
  }
  if (exists == 0) {
    co_await Send(
        ErrorResponse(request, 404, "channel " + std::to_string(channel) + " has no recording"));
    co_return;
  }
  // Asked last, so a request refused above never takes a place. The stopping test stands first and
  // keeps a place from being taken during shutdown.
  if (context_.stopping || !context_.open.TakeSession(client_, context_.settings.maxSessions,
                                                      context_.settings.maxSessionsPerClient)) {
    co_await Send(ErrorResponse(request, 503, "too many sessions"));
    co_return;
  }
  // Set before the stream is moved, so that neither Run nor a posted CloseFromServer touches it
  // afterwards.
  handedOff_ = true;
  // The 30-second limit of the last read would otherwise still be running and could cut off a
  // session that is meant to stay open.
  stream_.expires_never();
  auto session =
      std::make_shared<ViewerSession>(context_, WebSocket(std::move(stream_)), channel, client_);
  co_await session->Run(std::move(request));
}

awaitable<bool> HttpConnection::StreamExport(const Request& request, const RequestTarget& target,
                                             int64_t channel, bool timelapse) {
  ServerContext& context = context_;
  // 0 means every picture and is what a plain export passes. For a time-lapse it can only mean
  // that 'every' was not given, which the next line refuses.
  const uint32_t every =
      timelapse ? static_cast<uint32_t>(target.Integer("every", 1, 86400).value_or(0)) : 0;
  if (timelapse && every == 0) throw HttpError(400, "a time-lapse needs 'every' (seconds)");
  const std::pair<StoreTime, StoreTime> range =
      co_await OnPool(context, [&context, &target, channel] {
        const ZelChannelSummary summary = RequireChannel(context.reader, channel);
        const auto asked = Range(target, summary);
        // Only a range wholly outside the recording is refused; one that overlaps it is kept as
        // asked and not cut to fit. Range has already made sure that its ends are in order.
        if (asked.second < summary.firstTime || asked.first > summary.lastTime) {
          throw HttpError(416, "nothing is recorded in that range (the recording runs from " +
                                   Zelstream::FormatIsoTime(summary.firstTime) + " to " +
                                   Zelstream::FormatIsoTime(summary.lastTime) + ")");
        }
        return asked;
      });
  // Held for the whole export: given back however it ends.
  struct ExportSlot {
    std::atomic<size_t>& count;
    bool taken;
    ~ExportSlot() {
      if (taken) --count;
    }
  } slot{context.exports, ++context.exports <= context.settings.maxExports};
  if (!slot.taken) throw HttpError(503, "too many exports at once");

  // The transfer's end is exclusive: the last picture asked for is in.
  const StoreTime from = range.first;
  const StoreTime to = range.second;
  // Owned here; the pool's calls borrow it (what they capture has no destructor: GCC 12
  // destroys such captures twice on their way through a coroutine).
  std::unique_ptr<ExportJob> job;
  co_await OnPool(context, [&job, &context, channel, from, to, every] {
    job = std::make_unique<ExportJob>(context.store, channel, from, to + 1, every);
    return true;
  });
  ExportJob* const work = job.get();
  http::response<http::empty_body> response{http::status::ok, request.version()};
  response.set(http::field::server, "zelstream");
  response.set(http::field::content_type, "video/mp4");
  response.set(http::field::cache_control, "no-store");
  response.set(http::field::content_disposition,
               "attachment; filename=\"" + ExportFileName(channel, from, to, timelapse) + "\"");
  // The length is unknown until the transfer ends, so the body goes out in chunks. Keep-alive is
  // off because an export that breaks off leaves an unfinished body, after which the connection
  // cannot carry another response.
  response.chunked(true);
  response.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{response};

  // The transfer runs on the pool, one step at a time; each step's bytes go out as one chunk
  // before the next is read, so a slow client holds the transfer, never memory.
  bool failed = false;
  bool headerSent = false;
  try {
    bool more = true;
    while (more && !context.stopping) {
      more = co_await OnPool(context, [work] { return work->Step(); });
      // The header waits for the first successful step: until it is sent, a failure can still be
      // answered with an error status.
      if (!headerSent) {
        stream_.expires_after(kRequestTimeout);
        co_await http::async_write_header(stream_, serializer, use_awaitable);
        headerSent = true;
      }
      std::vector<uint8_t> bytes = work->Take();
      // An empty chunk would mark the end of the body in chunked encoding, so a step without
      // output must send nothing.
      if (!bytes.empty()) {
        // Named, not a temporary of the co_await (GCC 12 may destroy those twice).
        const auto chunk = http::make_chunk(net::buffer(bytes));
        stream_.expires_after(kRequestTimeout);
        co_await net::async_write(stream_, chunk, use_awaitable);
      }
    }
    // Closing the file can produce more bytes, so one more Take follows before the end mark.
    // Finish ends the transfer and releases the streamer, which is why it runs on the pool too.
    co_await OnPool(context, [work] {
      work->Finish();
      return true;
    });
    std::vector<uint8_t> bytes = work->Take();
    stream_.expires_after(kRequestTimeout);
    if (!bytes.empty()) {
      const auto chunk = http::make_chunk(net::buffer(bytes));
      co_await net::async_write(stream_, chunk, use_awaitable);
    }
    const auto last = http::make_chunk_last();
    co_await net::async_write(stream_, last, use_awaitable);
  } catch (const std::exception&) {
    // Only noted here, because the clean-up below needs co_await. The end mark was not sent, so a
    // client that already has the header can tell that the file is incomplete.
    failed = true;
  }
  // The streamer is given back on the pool (its release joins its worker).
  co_await OnPool(context, [&job] {
    job.reset();
    return true;
  });
  // Reaches the client as a 503 through Answer. Once the header is out no other status can be
  // sent, and closing the connection is all that remains.
  if (failed && !headerSent) throw HttpError(503, "the export could not be read");
  co_return false;
}

}  // namespace ZelServe

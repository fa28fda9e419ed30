// The viewer session: commands in, pictures and statuses out, the streamer's flow held by
// what is unsent and unshown.
#include "tools/serve/viewer_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "tools/serve/jpeg_quality.h"
#include "tools/serve/position_text.h"

namespace ZelServe {
namespace {

namespace PlayMode = Zel::PlayMode;
namespace PlayStatus = Zel::PlayStatus;

// The recorded pictures of a reverse group carry bit 0; its last one both bits.
constexpr uint32_t kReverseGroup = 1;
constexpr uint32_t kReverseGroupEnd = 3;
constexpr uint32_t kComponentEndOfData = 0x40;
// A live viewer that is further behind than this goes on from a newer key frame.
constexpr uint64_t kLiveLagMs = 2000;
// A session whose unsent messages pass this is cut off (the flow level bounds them well
// below it; this guards against a streamer that does not hold).
constexpr size_t kMaxOutboxBytes = static_cast<size_t>(64) * 1024 * 1024;
constexpr size_t kSentHistory = 4096;
constexpr int kSocketSendBuffer = 256 * 1024;

// A failure whose text is meant for the viewer; any other (the store's texts may name hosts
// and users) reaches it only as a short text of its own.
class ViewerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int32_t ModeNumber(PlayKind mode) {
  switch (mode) {
    case PlayKind::kLive:
      return PlayMode::Live;
    case PlayKind::kForward:
      return PlayMode::Forward;
    case PlayKind::kBackward:
      return PlayMode::Backward;
    case PlayKind::kFastForward:
      return PlayMode::FastForward;
    case PlayKind::kFastBackward:
      return PlayMode::FastBackward;
  }
  return PlayMode::Forward;
}

bool Reverse(PlayKind mode) {
  return mode == PlayKind::kBackward || mode == PlayKind::kFastBackward;
}

// Whether the recorded picture was a key frame: a transcoded picture is always a key frame of
// its own, so its delivery record tells (it names the last recorded key frame).
bool RecordedKeyFrame(const StreamerEvent& event) {
  if (event.header.codecType == 6) return event.info.sampleId == event.info.keySampleId;
  return event.keyFrame();
}

}  // namespace

class ViewerSession::WakeHandler {
 public:
  using allocator_type = WakeAllocator<WakeHandler>;

  WakeHandler(std::weak_ptr<ViewerSession> session, std::shared_ptr<WakeMemory> memory)
      : session_(std::move(session)), allocator_(std::move(memory)) {}
  allocator_type get_allocator() const noexcept { return allocator_; }
  void operator()() const {
    if (auto self = session_.lock()) self->Pump();
  }

 private:
  std::weak_ptr<ViewerSession> session_;
  allocator_type allocator_;
};

ViewerSession::ViewerSession(ServerContext& context, WebSocket socket, int64_t channelId,
                             std::string client)
    : context_(context),
      socket_(std::move(socket)),
      loop_(
          static_cast<net::io_context&>(net::query(socket_.get_executor(), net::execution::context))
              .get_executor()),
      channelId_(channelId),
      client_(std::move(client)),
      payloads_(
          Zelstream::PayloadPool::Make(Zelstream::PayloadPool::kDefaultMostHeld, context.payloads)),
      callback_(
          [this] {
            // From the streamer's threads: the session outlives its streamer, whose release
            // (on the strand) comes before the session goes. The loop runs on one thread, so
            // that Pump, posted to the loop itself, never runs beside the strand's handlers.
            net::post(loop_, WakeHandler(weak_from_this(), wakeMemory_));
          },
          payloads_),
      wake_(socket_.get_executor()) {}

ViewerSession::~ViewerSession() {
  streamer_.reset();
  context_.open.GiveSession(client_);
}

awaitable<void> ViewerSession::Run(http::request<http::string_body> upgrade) {
  openId_ = context_.open.Add(weak_from_this());
  // A small send buffer keeps what waits for a slow viewer in the outbox, where the flow
  // level and the live drop see it, rather than in the kernel.
  beast::error_code ignored;
  beast::get_lowest_layer(socket_).socket().set_option(
      net::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
  socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket_.read_message_max(kMaxCommandBytes);
  // Each picture goes out as one frame in one write, not as frames of the write buffer's size.
  socket_.auto_fragment(false);
  socket_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "zelstream"); }));
  try {
    co_await OnPool(context_, [this] {
      if (const std::optional<ChannelFormat> format = context_.reader.Format(channelId_)) {
        recordedWidth_ = format->width;
        recordedHeight_ = format->height;
      }
      if (const std::optional<ZelChannelSummary> channel = context_.reader.Channel(channelId_)) {
        firstSampleId_ = channel->firstSampleId;
        firstKeyFrameId_ = channel->firstKeyFrameId;
      }
      return true;
    });
    co_await socket_.async_accept(upgrade, use_awaitable);
    net::co_spawn(
        socket_.get_executor(), [self = shared_from_this()]() { return self->WriteMessages(); },
        net::detached);
    co_await ReadCommands();
  } catch (const std::exception&) {
    // The viewer went away or the server closed the session.
  }
  Teardown();
  context_.open.Remove(openId_);
}

void ViewerSession::CloseFromServer() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->closed_) return;
    self->Teardown();
    beast::error_code ignored;
    beast::get_lowest_layer(self->socket_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(self->socket_).close();
  });
}

void ViewerSession::Teardown() {
  if (closed_) return;
  closed_ = true;
  callback_.Mute();
  streamer_.reset();
  callback_.Drop();
  // A message being written (inFlight_) stays until its write has ended.
  outbox_.clear();
  outboxPictures_ = outboxBytes_ = 0;
  wake_.cancel();
}

awaitable<void> ViewerSession::ReadCommands() {
  beast::flat_buffer buffer;
  while (!closed_) {
    buffer.clear();
    co_await socket_.async_read(buffer, use_awaitable);
    if (!socket_.got_text()) {
      SendText(ErrorMessage("commands are JSON text messages"));
      continue;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    const ParsedCommand parsed = ParseCommand(text);
    if (!parsed.command) {
      SendText(ErrorMessage(parsed.error));
      continue;
    }
    try {
      co_await Handle(*parsed.command);
    } catch (const ViewerError& error) {
      SendText(ErrorMessage(error.what()));
    } catch (const std::exception&) {
      SendText(ErrorMessage("the store or the component could not serve the command"));
    }
  }
}

awaitable<void> ViewerSession::WriteMessages() {
  while (!closed_) {
    if (outbox_.empty()) {
      wake_.expires_at(net::steady_timer::time_point::max());
      beast::error_code ignored;
      co_await wake_.async_wait(net::redirect_error(use_awaitable, ignored));
      continue;
    }
    // The message leaves the outbox for the write, so that the outbox can be thinned while
    // the socket reads its bytes; the counters keep it until the write has ended.
    inFlight_ = std::move(outbox_.front());
    outbox_.pop_front();
    const Message& message = *inFlight_;
    socket_.binary(message.binary);
    beast::error_code error;
    if (message.binary) {
      const std::array<net::const_buffer, 2> buffers{
          net::buffer(message.header), net::buffer(message.payload.data(), message.payload.size())};
      co_await socket_.async_write(buffers, net::redirect_error(use_awaitable, error));
    } else {
      co_await socket_.async_write(net::buffer(message.payload.data(), message.payload.size()),
                                   net::redirect_error(use_awaitable, error));
    }
    if (error || closed_) break;
    if (message.picture) {
      --outboxPictures_;
      sent_.push_back({message.sampleId, message.time});
      if (sent_.size() > kSentHistory) sent_.pop_front();
    }
    outboxBytes_ -= message.payload.size();
    inFlight_.reset();
    ReportLevel();
  }
  // A write that failed ends the session: the reader learns it from its socket.
  if (!closed_) {
    Teardown();
    beast::get_lowest_layer(socket_).close();
  }
}

awaitable<void> ViewerSession::Handle(const Command& command) {
  if (const auto* play = std::get_if<PlayCommand>(&command)) {
    co_await Play(*play);
  } else if (std::holds_alternative<PauseCommand>(command)) {
    Pause();
  } else if (const auto* step = std::get_if<StepCommand>(&command)) {
    co_await Step(step->by);
  } else if (const auto* show = std::get_if<ShowCommand>(&command)) {
    co_await Show(show->at);
  } else if (const auto* buffer = std::get_if<BufferCommand>(&command)) {
    viewerBuffer_ = buffer->pictures;
    ReportLevel();
  }
}

void ViewerSession::EnsureStreamer(bool jpeg) {
  if (streamer_ && streamerJpeg_ == jpeg) return;
  streamer_.reset();
  callback_.Drop();
  streamer_ = std::make_unique<SessionStreamer>(context_.store, channelId_, &callback_);
  streamerJpeg_ = jpeg;
  applied_.reset();
  if (jpeg) ApplyJpeg(jpeg_);
}

void ViewerSession::ApplyJpeg(const JpegOutput& output) {
  jpeg_ = output;
  // Only what changes is handed on: a change of size or zoom restarts the streamer's
  // rendering, which shows the picture on show again and the next ones from a key frame.
  // Without a size the component has no output to render into and passes the first picture
  // through as recorded: the recorded size is asked for instead.
  const uint32_t width = output.width != 0 ? output.width : recordedWidth_;
  const uint32_t height = output.height != 0 ? output.height : recordedHeight_;
  Applied wanted;
  wanted.width = width;
  wanted.height = height;
  wanted.zoom = output.zoom.value_or(std::array<uint16_t, 4>{});
  wanted.bitrate = JpegBitrateForQuality(output.quality, width, height);
  if (!applied_) (*streamer_)->SetEncoderFlags(1);
  if (wanted.width != 0 &&
      (!applied_ || applied_->width != wanted.width || applied_->height != wanted.height)) {
    (*streamer_)->SetOutputSize(wanted.width, wanted.height);
  }
  if (applied_ ? applied_->zoom != wanted.zoom : output.zoom.has_value()) {
    const auto& zoom = wanted.zoom;
    (*streamer_)->SetZoom(zoom[0], zoom[1], zoom[2], zoom[3]);
  }
  if (applied_ ? applied_->bitrate != wanted.bitrate : wanted.bitrate != 0) {
    (*streamer_)->SetTargetBitrate(wanted.bitrate);
  }
  applied_ = wanted;
}

void ViewerSession::BeginRequest(Request request, std::vector<int32_t> modes) {
  // What was on its way for the request before is not what the viewer asks for now.
  callback_.Drop();
  reverseGroup_.clear();
  deferredStatuses_.clear();
  outbox_.erase_if([this](const Message& message) {
    if (!message.picture) return false;
    --outboxPictures_;
    outboxBytes_ -= message.payload.size();
    return true;
  });
  fmp4_.reset();
  dropUntilKeyFrame_ = false;
  lastStatus_.clear();
  if (request != Request::kOneShot) oneShotPicture_.reset();
  request_ = request;
  modes_ = std::move(modes);
}

awaitable<void> ViewerSession::Play(const PlayCommand& play) {
  const bool h264 = std::holds_alternative<H264Output>(play.output);
  const std::optional<std::pair<int64_t, StoreTime>> shown = OnShow();
  std::optional<StoreTime> from = play.from;
  if (!from && play.mode != PlayKind::kLive) {
    if (shown) {
      from = shown->second;
    } else {
      const std::optional<ZelChannelSummary> channel =
          co_await OnPool(context_, [this] { return context_.reader.Channel(channelId_); });
      if (!channel)
        throw ViewerError("channel " + std::to_string(channelId_) + " has no recording");
      from = channel->lastTime;
    }
  }
  if (closed_) co_return;
  EnsureStreamer(!h264);
  if (!h264 && play.outputGiven) ApplyJpeg(std::get<JpegOutput>(play.output));
  mode_ = play.mode;
  const int32_t number = ModeNumber(play.mode);
  BeginRequest(Request::kPlay, {number});
  const bool fast = play.mode == PlayKind::kFastForward || play.mode == PlayKind::kFastBackward;
  const std::u16string position = from ? AtOrBeforeText(*from) : std::u16string();
  SendText(StatusMessage("playing", number));
  (*streamer_)->SetPlayMode(number, fast ? play.speed : 1.0, position.c_str(), 0);
}

void ViewerSession::Pause() {
  if (!streamer_) {
    SendText(StatusMessage("paused", PlayStatus::Paused));
    return;
  }
  BeginRequest(Request::kPaused, {});
  (*streamer_)->SetPlayMode(PlayMode::Pause, 1.0, u"", 0);
}

awaitable<void> ViewerSession::Step(int by) {
  const std::optional<std::pair<int64_t, StoreTime>> shown = OnShow();
  if (!shown) throw ViewerError("no picture on show to step from (show or play one first)");
  const int64_t from = shown->first;
  const std::optional<SampleRow> next = co_await OnPool(context_, [this, from, by] {
    return by > 0 ? context_.reader.After(channelId_, from)
                  : context_.reader.Before(channelId_, from);
  });
  if (closed_) co_return;
  if (!next) {
    SendText(StatusMessage(by > 0 ? "end-of-data" : "begin-of-data",
                           by > 0 ? PlayStatus::EndOfData : PlayStatus::BeginOfData));
    co_return;
  }
  AskOneShot(*next);
}

awaitable<void> ViewerSession::Show(StoreTime at) {
  const std::optional<SampleRow> shown =
      co_await OnPool(context_, [this, at] { return context_.reader.AtOrBefore(channelId_, at); });
  if (closed_) co_return;
  if (!shown) {
    // Nothing recorded at or before that time: what played stops, as for any show, and the
    // viewer is told at once.
    if (streamer_) Pause();
    SendText(StatusMessage("end-of-data", PlayStatus::EndOfData));
    co_return;
  }
  AskOneShot(*shown);
}

void ViewerSession::AskOneShot(const SampleRow& picture) {
  EnsureStreamer(true);
  BeginRequest(Request::kOneShot,
               {PlayMode::Pause, PlayMode::BeginOfData, PlayMode::EndOfData, PlayMode::Refresh});
  // On show as far as the next step goes from now on, so that a step sent before this one's
  // picture came goes on from it.
  oneShotPicture_ = std::make_pair(picture.sampleId, picture.time);
  const std::u16string text = SampleText(picture.sampleId);
  (*streamer_)->SetPlayMode(PlayMode::Pause, 1.0, text.c_str(), 0);
}

std::optional<std::pair<int64_t, StoreTime>> ViewerSession::OnShow() const {
  // The picture a show or step asked for, answered or not, is on show as far as the next step
  // goes, so that steps made quickly one after the other add up.
  if (request_ == Request::kOneShot && oneShotPicture_) return oneShotPicture_;
  if (sent_.empty()) return std::nullopt;
  const size_t back = std::min<size_t>(viewerBuffer_, sent_.size() - 1);
  return sent_[sent_.size() - 1 - back];
}

void ViewerSession::Pump() {
  if (closed_) return;
  // The turn's storage is kept in events_ between turns (taken out while the turn runs, so
  // that nothing it calls can take it twice).
  std::vector<StreamerEvent> events;
  events.swap(events_);
  callback_.TakeAll(events);
  const auto keep = [&] {
    events.clear();  // gives the payloads that were not moved on back
    if (events.capacity() > events_.capacity()) events_.swap(events);
  };
  for (StreamerEvent& event : events) {
    try {
      if (event.isStatus) {
        OnStatus(event.status);
      } else {
        OnPicture(event);
      }
    } catch (const std::exception&) {
      // A picture that cannot go out as asked (a recording that changes codec or size within
      // a pass-through stream, or no memory): the session pauses and says so.
      SendText(ErrorMessage("a picture could not be sent as asked; playback paused"));
      Pause();
      break;
    }
    if (closed_) {
      keep();
      return;
    }
  }
  keep();
  if (request_ == Request::kPlay && mode_ == PlayKind::kLive) DropBehindLive();
  if (outboxBytes_ > kMaxOutboxBytes) {
    CloseFromServer();
    return;
  }
  ReportLevel();
  WakeWriter();
}

void ViewerSession::OnPicture(StreamerEvent& event) {
  if (request_ == Request::kNone || request_ == Request::kPaused) return;
  if (std::find(modes_.begin(), modes_.end(), static_cast<int32_t>(event.info.playMode)) ==
      modes_.end()) {
    return;
  }
  if (request_ == Request::kOneShot) {
    oneShotPicture_ = std::make_pair(event.info.sampleId, event.time());
    Emit(event, kFlagChunkEnd | kFlagGroupStart | kFlagGroupEnd);
    return;
  }
  if (Reverse(mode_) && (event.info.flags & kReverseGroup) != 0) {
    // A reverse group comes in decode order; it goes out newest first.
    const bool last = (event.info.flags & kReverseGroupEnd) == kReverseGroupEnd;
    reverseGroup_.push_back(std::move(event));
    if (last) EmitReverseGroup();
    return;
  }
  Emit(event, RecordedKeyFrame(event) && !Reverse(mode_) ? kFlagGroupStart : 0);
}

void ViewerSession::EmitReverseGroup() {
  bool reachedTheFirst = false;
  for (size_t i = reverseGroup_.size(); i-- > 0;) {
    uint32_t flags = 0;
    if (i + 1 == reverseGroup_.size()) flags |= kFlagGroupStart;
    if (i == 0) flags |= kFlagGroupEnd;
    const int64_t sampleId = reverseGroup_[i].info.sampleId;
    reachedTheFirst = reachedTheFirst || sampleId == firstSampleId_ ||
                      (mode_ == PlayKind::kFastBackward && sampleId == firstKeyFrameId_);
    Emit(reverseGroup_[i], flags);
  }
  reverseGroup_.clear();
  // Backward play that reaches the recording's first picture says so after it (the
  // component itself stops without a word there).
  if (reachedTheFirst && lastStatus_ != "begin-of-data") {
    lastStatus_ = "begin-of-data";
    SendText(StatusMessage("begin-of-data", PlayStatus::BeginOfData));
  }
  std::vector<uint32_t> statuses;
  statuses.swap(deferredStatuses_);
  for (const uint32_t status : statuses) OnStatus(status);
}

void ViewerSession::Emit(StreamerEvent& event, uint32_t flags) {
  if (RecordedKeyFrame(event)) flags |= kFlagKeyFrame;
  if ((event.info.flags & kComponentEndOfData) != 0) flags |= kFlagEndOfData;
  MessageHeader header;
  header.sampleId = event.info.sampleId;
  header.timeMs = EpochMs(event.time());
  header.width = event.picture.width;
  header.height = event.picture.height;
  header.flags = flags;
  const bool jpeg = event.header.codecType == 6;
  const bool passThroughMp4 = !jpeg && event.header.codecType == 9 &&
                              (mode_ == PlayKind::kForward || mode_ == PlayKind::kLive) &&
                              request_ == Request::kPlay;
  const auto push = [&](MessageKind kind, Zelstream::Payload bytes, bool picture) {
    Message message;
    message.binary = true;
    header.kind = kind;
    message.header = EncodeHeader(header);
    message.payload = std::move(bytes);
    message.picture = picture;
    message.keyFrame = event.keyFrame() || jpeg;
    message.sampleId = event.info.sampleId;
    message.time = event.time();
    outboxBytes_ += message.payload.size();
    outboxPictures_ += picture ? 1 : 0;
    outbox_.push_back(std::move(message));
  };
  if (jpeg) {
    push(MessageKind::kJpeg, std::move(event.payload), true);
  } else if (passThroughMp4) {
    if (!fmp4_) fmp4_ = std::make_unique<Fmp4Stream>(payloads_);
    fmp4_->Add(event, pieces_);
    // The picture is in its fragment now: its buffer goes back at once, so that a picture
    // holds one buffer of the pool, as many as the flow level counts.
    event.payload.Release();
    for (Fmp4Stream::Piece& piece : pieces_) {
      push(piece.init ? MessageKind::kMp4Init : MessageKind::kMp4Fragment, std::move(piece.bytes),
           !piece.init);
      if (piece.init) outbox_.back().keyFrame = false;
    }
  } else {
    push(MessageKind::kH264Sample, std::move(event.payload), true);
  }
  pieces_.clear();
}

void ViewerSession::DropBehindLive() {
  // The oldest and the newest picture waiting (the one being written is out of reach).
  StoreTime oldest = 0;
  StoreTime newest = 0;
  bool any = false;
  for (const Message& message : outbox_) {
    if (!message.picture) continue;
    if (!any) oldest = message.time;
    newest = std::max(newest, message.time);
    any = true;
  }
  if (!any || newest < oldest + kLiveLagMs) return;
  // Go on from the newest key frame that waits: the pictures before it go.
  auto keep = outbox_.end();
  for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
    if (it->picture && it->keyFrame) keep = it;
  }
  if (keep == outbox_.end()) return;  // no point to go on from yet; the flow level holds
  uint64_t dropped = 0;
  ReusedQueue<Message>& kept = kept_;
  kept.clear();
  for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
    if (it->picture && it != keep && it->time < keep->time) {
      ++dropped;
      --outboxPictures_;
      outboxBytes_ -= it->payload.size();
      continue;
    }
    // Said before the picture it goes on from; texts and an init segment stay.
    if (it == keep && dropped > 0) {
      Message note;
      const std::string text = DroppedMessage(dropped);
      note.payload = Zelstream::Payload(std::vector<uint8_t>(text.begin(), text.end()));
      outboxBytes_ += note.payload.size();
      kept.push_back(std::move(note));
    }
    kept.push_back(std::move(*it));
  }
  outbox_.swap(kept);
  kept.clear();
}

void ViewerSession::OnStatus(uint32_t status) {
  // A status that comes while a reverse group is gathered follows the group's pictures.
  if (!reverseGroup_.empty()) {
    deferredStatuses_.push_back(status);
    return;
  }
  const char* name = nullptr;
  switch (status) {
    case PlayStatus::Paused:
    case PlayStatus::Refreshed:
      name = "paused";
      break;
    case PlayStatus::BeginOfData:
      name = "begin-of-data";
      break;
    case PlayStatus::EndOfData:
      name = "end-of-data";
      break;
    case PlayStatus::Stopped:
      name = "stopped";
      break;
    case PlayStatus::Ended:
      name = "ended";
      break;
    default:
      return;
  }
  // A one-shot's codes say where its batch started, and the previous one-shot's code can come
  // after this request began (the component says it after that one's picture). A one-shot is
  // asked only for a picture the store holds (the session looks it up first, and says itself
  // when there is none), so these codes tell the viewer nothing.
  if (request_ == Request::kOneShot &&
      (status == PlayStatus::BeginOfData || status == PlayStatus::EndOfData ||
       status == PlayStatus::Refreshed)) {
    return;
  }
  if (request_ == Request::kPlay && status == PlayStatus::Ended) return;
  if (lastStatus_ == name) return;
  lastStatus_ = name;
  SendText(StatusMessage(name, status));
}

void ViewerSession::SendText(std::string text) {
  if (closed_) return;
  Message message;
  message.payload = Zelstream::Payload(std::vector<uint8_t>(text.begin(), text.end()));
  outboxBytes_ += message.payload.size();
  outbox_.push_back(std::move(message));
  WakeWriter();
}

void ViewerSession::ReportLevel() {
  if (!streamer_ || closed_) return;
  const size_t level = outboxPictures_ + reverseGroup_.size() + callback_.waiting() + viewerBuffer_;
  (*streamer_)->SetBufferLevel(0, 0, static_cast<int32_t>(std::min<size_t>(level, 1 << 30)));
}

void ViewerSession::WakeWriter() { wake_.cancel(); }

}  // namespace ZelServe

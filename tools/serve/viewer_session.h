// One viewer's WebSocket session: one streamer of one channel, steered by the viewer's JSON
// commands; pictures go out as binary messages, statuses as JSON texts, with the streamer's
// flow held by what the server and the viewer hold unsent and unshown.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/serve/asio_beast.h"
#include "tools/serve/fmp4_stream.h"
#include "tools/serve/reused_queue.h"
#include "tools/serve/server_context.h"
#include "tools/serve/session_callback.h"
#include "tools/serve/session_protocol.h"
#include "tools/serve/session_streamer.h"
#include "tools/serve/wake_memory.h"

namespace ZelServe {

using WebSocket = websocket::stream<beast::tcp_stream>;

// Everything runs on the strand of the session's socket, except the callback (the streamer's
// threads, which only fill the inbox) and the store lookups (the work pool).
class ViewerSession final : public Closable, public std::enable_shared_from_this<ViewerSession> {
 public:
  ViewerSession(ServerContext& context, WebSocket socket, int64_t channelId, std::string client);
  ~ViewerSession();

  // Accepts the upgrade and serves the session until either side ends it.
  awaitable<void> Run(http::request<http::string_body> upgrade);
  void CloseFromServer() override;

 private:
  // What the streamer was last asked for, so that its pictures are told from stale ones.
  enum class Request { kNone, kPlay, kOneShot, kPaused };

  struct Message {
    bool binary = false;
    std::array<uint8_t, kHeaderSize> header{};
    Zelstream::Payload payload;  // the picture's bytes (a buffer of the pool), or the text
    bool picture = false;        // counts toward the flow level
    bool keyFrame = false;       // a point from which a live viewer can go on
    int64_t sampleId = 0;
    StoreTime time = 0;
  };

  awaitable<void> ReadCommands();
  awaitable<void> WriteMessages();
  awaitable<void> Handle(const Command& command);
  awaitable<void> Play(const PlayCommand& play);
  awaitable<void> Step(int by);
  awaitable<void> Show(StoreTime at);
  // Asks the streamer for one picture the store holds, by its SampleId, as a request of its own.
  void AskOneShot(const SampleRow& picture);
  void Pause();

  // The streamer for `jpeg` (a JPEG output) or pass-through, made anew when that changes.
  void EnsureStreamer(bool jpeg);
  void ApplyJpeg(const JpegOutput& output);
  void BeginRequest(Request request, std::vector<int32_t> modes);

  // Takes the inbox (posted by the callback's wake).
  void Pump();
  void OnPicture(StreamerEvent& event);
  void OnStatus(uint32_t status);
  void Emit(StreamerEvent& event, uint32_t flags);
  void EmitReverseGroup();
  void DropBehindLive();
  void SendText(std::string text);
  void ReportLevel();
  void WakeWriter();
  void Teardown();
  // The picture the viewer shows: the last sent, counted back by the viewer's buffer.
  std::optional<std::pair<int64_t, StoreTime>> OnShow() const;

  // The callback's wake: Pump on the session's network loop, in the session's wake memory.
  class WakeHandler;

  ServerContext& context_;
  WebSocket socket_;
  net::io_context::executor_type loop_;  // the network loop of socket_'s strand
  const int64_t channelId_;
  const std::string client_;
  uint64_t openId_ = 0;
  bool closed_ = false;
  uint32_t recordedWidth_ = 0, recordedHeight_ = 0;
  int64_t firstSampleId_ = 0, firstKeyFrameId_ = 0;  // of the channel when the session began

  // The buffers of this session's pictures: filled on the streamer's thread, given back here
  // once written or dropped, and reused; held by the messages, so it outlives them.
  const std::shared_ptr<Zelstream::PayloadPool> payloads_;
  const std::shared_ptr<WakeMemory> wakeMemory_ = std::make_shared<WakeMemory>();
  SessionCallback callback_;
  std::vector<StreamerEvent> events_;  // the inbox's last turn, its storage kept
  std::unique_ptr<SessionStreamer> streamer_;
  bool streamerJpeg_ = false;
  JpegOutput jpeg_;  // the last JPEG output asked for
  // What the streamer was told of it.
  struct Applied {
    uint32_t width = 0, height = 0;
    std::array<uint16_t, 4> zoom{};
    uint32_t bitrate = 0;
  };
  std::optional<Applied> applied_;

  Request request_ = Request::kNone;
  std::vector<int32_t> modes_;  // play modes whose pictures belong to the request
  PlayKind mode_ = PlayKind::kForward;
  std::optional<std::pair<int64_t, StoreTime>> oneShotPicture_;  // asked for, then answered
  std::string lastStatus_;
  std::vector<StreamerEvent> reverseGroup_;
  std::vector<uint32_t> deferredStatuses_;  // came while reverseGroup_ was gathered
  bool dropUntilKeyFrame_ = false;
  std::unique_ptr<Fmp4Stream> fmp4_;       // H.264 pass-through in forward and live
  std::vector<Fmp4Stream::Piece> pieces_;  // of the last picture, its storage kept

  // Queues keep their storage, so that a steady stream allocates nothing for its messages.
  ReusedQueue<Message> outbox_;      // waiting to be written
  ReusedQueue<Message> kept_;        // DropBehindLive's new outbox, its storage kept
  std::optional<Message> inFlight_;  // being written; counted in the two below until done
  size_t outboxPictures_ = 0;
  size_t outboxBytes_ = 0;
  uint32_t viewerBuffer_ = 0;
  ReusedQueue<std::pair<int64_t, StoreTime>> sent_;  // recent pictures sent, newest last
  net::steady_timer wake_;
};

}  // namespace ZelServe

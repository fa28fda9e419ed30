// One export or time-lapse of a channel's time range through the component's transfer,
// written as fragmented MP4 piece by piece so that it can be sent while it is read. Each call
// blocks (the transfer delivers on the calling thread): the server makes them on its work
// pool, one at a time, and sends what each one gave before it asks for more.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "media/tools/mp4_writer.h"
#include "tools/serve/store_reader.h"
#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/streamer_session.h"

namespace ZelServe {

class ExportJob {
 public:
  // `everySeconds` 0: every picture; otherwise one key frame per that many seconds, played at
  // 25 pictures per second.
  ExportJob(uint64_t server, int64_t channelId, StoreTime from, StoreTime to,
            uint32_t everySeconds);
  ~ExportJob();
  ExportJob(const ExportJob&) = delete;
  ExportJob& operator=(const ExportJob&) = delete;

  // Starts the transfer (first call) or reads its next chunk; false when nothing more will
  // come. Throws std::runtime_error when the pictures cannot be written.
  bool Step();
  // Ends the file; its last bytes come with the next Take. Gives the streamer back.
  void Finish();
  // The bytes written since the last Take.
  std::vector<uint8_t> Take();
  uint64_t pictures() const { return pictures_; }

 private:
  void Drain();

  Zelstream::PictureClient client_;
  std::unique_ptr<Zelstream::StreamerSession> streamer_;
  std::vector<uint8_t> pending_;  // before writer_: its last bytes may come as it goes
  Zel::Media::Mp4Writer writer_;
  StoreTime from_, to_;
  uint32_t every_;
  bool begun_ = false;
  bool transferOpen_ = false;
  uint64_t pictures_ = 0;
  StoreTime firstTime_ = 0;
};

}  // namespace ZelServe

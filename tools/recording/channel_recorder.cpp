// The recorder thread of one camera: connections, writes through the store's recorder
// interface, back-off between connections, and the status others read.
#include "tools/recording/channel_recorder.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "outside/zel_dbi.h"
#include "tools/recording/camera_login.h"
#include "tools/recording/service_status.h"
#include "tools/recording/store_error.h"

namespace Zel::Recording {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A store that refuses pictures is said once a minute, not once a picture.
constexpr std::chrono::seconds kStoreMessageInterval{60};

// The newest time the store holds for the channel, 0 when it holds nothing.
uint64_t ChannelNewest(uint64_t server, int64_t channel) {
  ZelChannelSummary summary{};
  uint8_t found = 0;
  if (!ZelServer_GetChannelSummary(server, channel, kZelSummaryGapThresholdMs, &summary, &found) ||
      found == 0) {
    return 0;
  }
  return summary.lastTime;
}

}  // namespace

const char* StateName(RecorderState state) {
  switch (state) {
    case RecorderState::kConnecting:
      return "connecting";
    case RecorderState::kRecording:
      return "recording";
    case RecorderState::kWaiting:
      return "waiting to reconnect";
    case RecorderState::kStopped:
      return "stopped";
  }
  return "unknown";
}

ChannelRecorder::ChannelRecorder(uint64_t server, CameraConfig camera, RecorderSettings settings,
                                 std::function<void(const RecorderEvent&)> events)
    : server_(server),
      camera_(std::move(camera)),
      settings_(std::move(settings)),
      events_(std::move(events)) {
  status_.channel = camera_.channel;
  status_.name = camera_.name;
  status_.source = ShownUrl(camera_.source);
}

ChannelRecorder::~ChannelRecorder() {
  Stop();
  if (recorder_ != 0) ZelRecorder_Destroy(recorder_);
}

void ChannelRecorder::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void ChannelRecorder::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (ingest_ != nullptr) ingest_->Stop();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

RecorderStatus ChannelRecorder::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  RecorderStatus status = status_;
  const SteadyClock::time_point since = SteadyClock::now() - std::chrono::seconds(2);
  status.picturesPerSecond =
      static_cast<double>(std::count_if(recent_.begin(), recent_.end(),
                                        [&](SteadyClock::time_point at) { return at >= since; })) /
      2.0;
  return status;
}

void ChannelRecorder::Emit(const std::string& kind, const std::string& text) {
  if (events_) events_(RecorderEvent{camera_.channel, kind, text});
}

void ChannelRecorder::Run() {
  std::chrono::milliseconds delay = settings_.firstRetry;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      status_.state = RecorderState::kConnecting;
    }
    std::string error;
    const bool recorded = Connect(&error);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_.connected = false;
      if (stopping_) break;
      ++status_.failures;
      status_.lastError = error;
      status_.state = RecorderState::kWaiting;
      if (recorded) delay = settings_.firstRetry;
      status_.retryInMs = delay.count();
    }
    if (!error.empty()) {
      char wait[32];
      std::snprintf(wait, sizeof wait, "%.1f", static_cast<double>(delay.count()) / 1000.0);
      Emit("lost", error + "; reconnecting in " + wait + " s");
    }
    Wait(delay);
    delay = std::min(delay * 2, settings_.longestRetry);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  status_.state = RecorderState::kStopped;
  status_.connected = false;
}

void ChannelRecorder::Wait(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return stopping_; });
  status_.retryInMs = 0;
}

bool ChannelRecorder::OpenRecorder(std::string* error) {
  if (recorder_ != 0) return true;
  if (!ZelRecorder_Create(server_, camera_.channel, &recorder_)) {
    recorder_ = 0;
    *error = "the store does not take channel " + std::to_string(camera_.channel) + ": " +
             LastStoreError();
    return false;
  }
  channelNewest_ = ChannelNewest(server_, camera_.channel);
  return true;
}

bool ChannelRecorder::Connect(std::string* error) {
  std::string loginError;
  const std::optional<CameraLogin> login = ReadLogin(camera_.login, &loginError);
  if (!login) {
    *error = loginError;
    return false;
  }
  if (!OpenRecorder(error)) return false;
  Media::IngestOptions options;
  options.location = UrlWithLogin(camera_.source, *login);
  options.shown = ShownUrl(camera_.source);
  options.transport = camera_.transport;
  options.bFrames = camera_.bFrames;
  options.openLimit = settings_.stallLimit;
  options.stallLimit = settings_.stallLimit;
  options.clock = settings_.clock;
  options.notBefore = channelNewest_;
  Media::StreamIngest ingest(options);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    ingest_ = &ingest;
  }
  struct Detach {
    ChannelRecorder* self;
    ~Detach() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->ingest_ = nullptr;
    }
  } detach{this};

  Media::Status status = ingest.Open();
  if (!status.ok()) {
    *error = status.message();
    return false;
  }
  const Media::IngestInfo& info = ingest.info();
  if (camera_.codecType != 0 && info.codecType != camera_.codecType) {
    *error = options.shown + " sends " + CodecText(info.codecType) + ", not the " +
             CodecText(camera_.codecType) + " this camera is set up for";
    return false;
  }
  bool newNote = false;
  std::string newKind;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A camera that comes back sending another codec or size: its new run is said.
    if (status_.codecType != 0 && (status_.codecType != info.codecType ||
                                   status_.width != info.width || status_.height != info.height)) {
      newKind = std::string("the camera now sends ") + CodecText(info.codecType) + " " +
                std::to_string(info.width) + "x" + std::to_string(info.height) + " (was " +
                CodecText(status_.codecType) + " " + std::to_string(status_.width) + "x" +
                std::to_string(status_.height) + "); a new run starts with its key frame";
    }
    status_.state = RecorderState::kRecording;
    status_.connected = true;
    newNote = status_.note != info.note && !info.note.empty();
    status_.note = info.note;
  }
  // Said once, not at every reconnection.
  if (newNote) Emit("note", info.note);
  if (!newKind.empty()) Emit("changed", newKind);
  Emit("connected", std::string(CodecText(info.codecType)) + " " + std::to_string(info.width) +
                        "x" + std::to_string(info.height) + " from " + options.shown);
  bool recorded = false;
  while (true) {
    Media::Sample sample;
    std::string change;
    status = ingest.Next(&sample, &change);
    if (!status.ok()) {
      *error = status.message() == "stopped" ? std::string() : status.message();
      return recorded;
    }
    if (!change.empty()) Emit("changed", change + "; a new run starts with this key frame");
    if (!WriteSample(sample, error)) return recorded;
    if (!recorded) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++status_.runs;
    }
    recorded = true;
  }
}

bool ChannelRecorder::WriteSample(const Media::Sample& sample, std::string* error) {
  const std::vector<uint8_t>& bytes = sample.bytes();
  int64_t sampleId = 0;
  bool written = ZelRecorder_Write(recorder_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                   &sampleId) != 0;
  if (!written && settings_.storeRefused) {
    // Space first: retention may free some, then the picture is tried once more.
    settings_.storeRefused(camera_.channel);
    written = ZelRecorder_Write(recorder_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                &sampleId) != 0;
  }
  if (!written) {
    *error = "the store refused a picture (" + LastStoreError() +
             "); recording stops until it takes pictures again";
    const SteadyClock::time_point now = SteadyClock::now();
    bool say = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      say = !status_.storeRefusing || now - lastStoreMessage_ >= kStoreMessageInterval;
      status_.storeRefusing = true;
    }
    if (say) {
      lastStoreMessage_ = now;
      Emit("store", *error);
    }
    return false;
  }
  channelNewest_ = sample.timeStamp();
  bool resumed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resumed = std::exchange(status_.storeRefusing, false);
    Count(sample);
  }
  if (resumed) Emit("store", "the store takes pictures again");
  return true;
}

void ChannelRecorder::Count(const Media::Sample& sample) {
  const std::vector<uint8_t>& bytes = sample.bytes();
  if (status_.pictures == 0) status_.firstTime = sample.timeStamp();
  ++status_.pictures;
  status_.keyFrames += sample.keyFrame() ? 1 : 0;
  status_.bytes += bytes.size();
  status_.lastTime = sample.timeStamp();
  status_.codecType = sample.codecType();
  status_.width = sample.picture().width;
  status_.height = sample.picture().height;
  const SteadyClock::time_point now = SteadyClock::now();
  recent_.push_back(now);
  while (!recent_.empty() && recent_.front() < now - std::chrono::seconds(2)) recent_.pop_front();
}

}  // namespace Zel::Recording

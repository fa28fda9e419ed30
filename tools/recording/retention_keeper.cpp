// Retention passes over the store library's prune: by camera, then by free space.
#include "tools/recording/retention_keeper.h"

#include <filesystem>

#include "media/tools/stream_ingest.h"
#include "outside/zel_dbi.h"
#include "tools/recording/limit_text.h"
#include "tools/recording/store_error.h"

namespace Zel::Recording {
namespace {

// When space runs short, a twentieth of the minimum more than the shortfall goes, so that the
// limit is not met again at the next picture.
constexpr uint64_t kMarginDivisor = 20;

}  // namespace

RetentionKeeper::RetentionKeeper(uint64_t server, std::string storeFolder,
                                 std::function<uint64_t()> clock,
                                 std::function<void(const RetentionEvent&)> events)
    : server_(server),
      storeFolder_(std::move(storeFolder)),
      clock_(std::move(clock)),
      events_(std::move(events)) {}

void RetentionKeeper::SetConfig(const ServiceConfig& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = config;
}

uint64_t RetentionKeeper::bytesDeleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesDeleted_;
}

std::optional<uint64_t> RetentionKeeper::FreeBytes() const {
  if (storeFolder_.empty()) return std::nullopt;
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(storeFolder_, error);
  if (error) return std::nullopt;
  uint64_t reusable = 0;
  if (!ZelServer_GetReusableBytes(server_, &reusable)) reusable = 0;
  return static_cast<uint64_t>(space.available) + reusable;
}

bool RetentionKeeper::PruneAndSay(const ZelPruneRequest& request, int64_t channel,
                                  const std::string& why) {
  ZelPruneReport report{};
  RetentionEvent event;
  event.channel = channel;
  if (!ZelServer_Prune(server_, &request, &report)) {
    event.text = "retention failed: " + LastStoreError();
    if (events_) events_(event);
    return false;
  }
  if (report.samples == 0) return false;
  bytesDeleted_ += report.bytes;
  event.bytes = report.bytes;
  event.text = "deleted " + std::to_string(report.samples) + " pictures (" +
               std::to_string(report.keyFrames) + " groups, " + SizeText(report.bytes) + ") " + why;
  if (events_) events_(event);
  return true;
}

void RetentionKeeper::RunPass() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = clock_ ? clock_() : Media::MachineClockNow();
    for (const CameraConfig& camera : config_.cameras) {
      const RetentionLimits& limits = camera.retention;
      if (limits.maxAgeMs <= 0 && limits.maxBytes == 0) continue;
      ZelPruneRequest request{};
      request.channelId = camera.channel;
      if (limits.maxAgeMs > 0 && now > static_cast<uint64_t>(limits.maxAgeMs)) {
        request.olderThan = now - static_cast<uint64_t>(limits.maxAgeMs);
      }
      request.maxBytes = limits.maxBytes;
      std::string why;
      if (limits.maxAgeMs > 0) why = "older than " + AgeText(limits.maxAgeMs);
      if (limits.maxBytes > 0) {
        why += (why.empty() ? "" : " or ") + std::string("beyond ") + SizeText(limits.maxBytes);
      }
      PruneAndSay(request, camera.channel, why);
    }
  }
  FreeSpace();
}

bool RetentionKeeper::FreeSpace() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_.minFreeBytes == 0) return false;
  const std::optional<uint64_t> free = FreeBytes();
  if (!free) {
    if (!toldBlind_ && events_) {
      events_(RetentionEvent{0,
                             "min_free is not watched: the store's disk cannot be seen from "
                             "here (a PostgreSQL store keeps its limits by max_age and "
                             "max_size)",
                             0});
    }
    toldBlind_ = true;
    return false;
  }
  if (*free >= config_.minFreeBytes) return false;
  ZelPruneRequest request{};
  request.bytesToFree = config_.minFreeBytes - *free + config_.minFreeBytes / kMarginDivisor;
  return PruneAndSay(
      request, 0,
      "to keep " + SizeText(config_.minFreeBytes) + " free (" + SizeText(*free) + " were)");
}

}  // namespace Zel::Recording

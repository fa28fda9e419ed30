// The callback object: pictures into a queue, status codes into a list.
#include "tools/zelstream/picture_client.h"

#include <cstring>

namespace Zelstream {

// Takes pictures and status codes on whichever thread the streamer calls from and hands them to
// the command's thread. OnFrame and OnStatus copy what they are given, append it under mutex_ and
// then signal changed_, on which Next and WaitForStatus wait. The getters for the queue and the
// codes return values taken under the same mutex, so no caller holds a reference into shared
// state.
uint64_t Picture::time() const { return picture.timeStamp & 0xFFFFFFFFFFFFULL; }

HRESULT PictureClient::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // IUnknown gets the same pointer on each query, as COM's identity rule asks. The casts matter
  // because the two base interfaces sit at different addresses within the object.
  if (iid == IID_IUnknown || iid == IID_IZelMediaStreamerCallback) {
    *object = static_cast<IZelMediaStreamerCallback*>(this);
  } else if (iid == Zel::IID_IZelMediaStreamerCallbackEx) {
    *object = static_cast<Zel::IZelMediaStreamerCallbackEx*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT PictureClient::OnSampleArrived(int64_t, const SampleHeader*, const PictureInfo*) {
  ++arrived_;
  return S_OK;
}

HRESULT PictureClient::OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                               const uint8_t* payload, uint32_t payloadLength,
                               const Zel::DeliveryInfo* info) {
  try {
    Picture copy;
    // A null argument leaves the zeroed default of that part in the copy, and the picture is
    // queued all the same.
    if (header != nullptr) copy.header = *header;
    if (picture != nullptr) std::memcpy(&copy.picture, picture, sizeof copy.picture);
    if (info != nullptr) copy.info = *info;
    if (payload != nullptr) copy.payload.assign(payload, payload + payloadLength);
    {
      // The payload is copied before the lock is taken, so a large picture does not hold up the
      // thread in Next.
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(copy));
      peak_ = std::max(peak_, queue_.size());
    }
    changed_.notify_all();
  } catch (...) {
    // Out of memory: the picture is lost, the component goes on.
  }
  return S_OK;
}

HRESULT PictureClient::OnStatus(uint32_t status) {
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      statuses_.push_back(status);
    }
    changed_.notify_all();
  } catch (...) {
    // Out of memory: the code is lost.
  }
  return S_OK;
}

std::optional<Picture> PictureClient::Next(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  // changed_ is also signalled for status codes, so the predicate sends the wait back to sleep
  // when no picture has come.
  if (!changed_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
  Picture picture = std::move(queue_.front());
  queue_.pop_front();
  return picture;
}

size_t PictureClient::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t PictureClient::peakQueued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

std::vector<uint32_t> PictureClient::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

const char* StatusName(uint32_t status) {
  switch (status) {
    case Zel::PlayStatus::Paused:
      return "paused";
    case Zel::PlayStatus::BeginOfData:
      return "begin of data";
    case Zel::PlayStatus::EndOfData:
      return "end of data";
    case Zel::PlayStatus::Refreshed:
      return "refreshed";
    case Zel::PlayStatus::Stopped:
      return "stopped";
    case Zel::PlayStatus::Ended:
      return "ended";
    default:
      return "unknown";
  }
}

}  // namespace Zelstream

// The recorder's checks and append.
#include "dbi/recorder.h"

#include <optional>
#include <string>

#include "dbi/civil_time.h"
#include "dbi/sample_check.h"

namespace Zel::DBI {

// Turns one raw sample into a stored row and a live picture. Write reads the facts out of the
// sample, refuses a time the store cannot name, and lets Append judge it against the channel's
// tail; the picture goes out only after that append has succeeded. Claim sets claimed_ once the
// backend has granted the channel, so a recorder whose claim was refused releases nothing when it
// is destroyed.
Recorder::~Recorder() {
  if (claimed_) store_->backend().ReleaseChannel(channelId_);
}

Status Recorder::Claim() {
  ZEL_DBI_RETURN_IF_ERROR(store_->backend().KeepSummaries());
  ZEL_DBI_RETURN_IF_ERROR(store_->backend().ClaimChannel(channelId_));
  claimed_ = true;
  return Status::Ok();
}

Status Recorder::Write(std::span<const uint8_t> sample, int64_t* sampleId) {
  SampleFacts facts;
  ZEL_DBI_RETURN_IF_ERROR(CheckSample(sample, &facts));
  if (facts.time > kLastNameableTime) {
    return Status::Refused("sample time " + FormatStoreTime(facts.time) + " lies after " +
                           FormatStoreTime(kLastNameableTime) +
                           ", the last time the store can name");
  }
  NewSample row;
  row.channelId = channelId_;
  row.mediaclass = 0;
  row.time = static_cast<int64_t>(facts.time);
  row.differentialType = facts.differentialType;
  row.data = sample;

  const int64_t channel = channelId_;
  // Order is judged against the tail that Append passes in, not against anything kept in this
  // object, so samples from another recorder of the channel count too. Equal times pass.
  const AppendPolicy policy = [&facts, channel](const ChannelTail& tail, int64_t newSampleId,
                                                int64_t* backLink) {
    if (tail.hasSamples && static_cast<int64_t>(facts.time) < tail.newestTime) {
      return Status::Refused("sample time " + FormatStoreTime(facts.time) +
                             " is earlier than the newest sample of channel " +
                             std::to_string(channel) + " (" +
                             FormatStoreTime(static_cast<uint64_t>(tail.newestTime)) + ")");
    }
    // Without a key frame, lastKeyFrameId would have nothing to offer as a back link.
    if (facts.differentialType != 0 && !tail.hasKeyFrame) {
      return Status::Refused(
          "a differential picture cannot be recorded before the first key "
          "frame of channel " +
          std::to_string(channel));
    }
    *backLink = facts.differentialType == 0 ? newSampleId : tail.lastKeyFrameId;
    return Status::Ok();
  };
  LiveHub& hub = store_->hub();
  std::optional<int64_t> reserved;
  // Remembers the reserved id so that a failed append can give it back; reserved stays empty if
  // the append failed before this ran.
  const BeforeCommit beforeCommit = [&hub, &reserved](int64_t id) {
    hub.Reserve(id);
    reserved = id;
  };
  int64_t id = 0;
  Status appended = store_->backend().Append(row, policy, beforeCommit, &id);
  if (!appended.ok()) {
    if (reserved) hub.Unreserve(*reserved);
    return appended;
  }
  LivePicture picture;
  picture.sampleId = id;
  picture.channelId = channelId_;
  picture.time = facts.time;
  picture.differentialType = facts.differentialType;
  // The span views the caller's memory, so the picture gets its own copy, made only when someone
  // is attached.
  if (hub.AnyAttached()) {
    picture.bytes = std::make_shared<const std::vector<uint8_t>>(sample.begin(), sample.end());
  }
  store_->AfterLocalAppend(picture);
  if (sampleId != nullptr) *sampleId = id;
  return Status::Ok();
}

std::vector<StreamParameters> Recorder::LiveParameters() const {
  return store_->hub().ParametersOf(channelId_);
}

}  // namespace Zel::DBI

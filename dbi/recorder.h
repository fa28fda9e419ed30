// The recorder handle's object: appends whole samples to one channel of a store, enforcing the
// channel's order (time never goes back, a differential picture needs a key frame before it),
// and hands each new sample to the live hub.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dbi/handle_table.h"
#include "dbi/store.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

class Recorder final : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kRecorder;

  Recorder(std::shared_ptr<Store> store, int64_t channelId)
      : store_(std::move(store)), channelId_(channelId) {}
  // Gives back the channel when this recorder claimed it.
  ~Recorder() override;
  HandleKind kind() const override { return kKind; }

  // Claims the channel for this recorder in the store's backend: refused while a recorder
  // elsewhere (another process or machine on a shared store) holds it. A store without channel
  // summary tables gets them here, counted once.
  Status Claim();

  // Checks and appends one sample; *sampleId gets its id. Refused with nothing written: a
  // malformed sample, a differential picture before any key frame of the channel, a time
  // earlier than the channel's newest sample.
  Status Write(std::span<const uint8_t> sample, int64_t* sampleId);

  // The parameters of the channel's open live streams in this process.
  std::vector<StreamParameters> LiveParameters() const;

 private:
  std::shared_ptr<Store> store_;
  const int64_t channelId_;
  bool claimed_ = false;
};

}  // namespace Zel::DBI

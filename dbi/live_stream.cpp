// Live stream life: open, start, stop, close, peek, and the picture hand-over.
#include "dbi/live_stream.h"

#include "dbi/query_ast.h"
#include "dbi/sql_compiler.h"

namespace Zel::DBI {

// Puts the client's calls on one stream handle in front of a shared core object that holds the
// queue and the data event. Open creates the core and attaches it to the store's hub; Close
// detaches it but keeps it, so pictures left in the queue can still be taken and given back. Most
// calls fetch the core through Core() and then work on it without the handle's mutex. The
// destructor detaches a core that is still attached, since the hub's list holds its own reference
// and would go on offering samples to it.
LiveStream::~LiveStream() {
  MutexLock lock(mutex_);
  if (core_ && attached_) store_->hub().Detach(core_.get());
}

// Hands out a second reference, so the core stays alive while the caller uses it unlocked. Start,
// Peek and Modify pass true and fail after Close; Stop, GetData and DoneData pass false and still
// work then.
Status LiveStream::Core(std::shared_ptr<LiveStreamCore>* core, bool mustBeAttached) {
  MutexLock lock(mutex_);
  if (!core_) return Status::WrongState("the live stream is not open");
  if (mustBeAttached && !attached_) return Status::WrongState("the live stream was closed");
  *core = core_;
  return Status::Ok();
}

Status LiveStream::Open(const LiveOpenRequest& request, const StreamParameters* parameters,
                        HANDLE* dataEvent) {
  if (request.structSize != sizeof(LiveOpenRequest)) {
    return Status::InvalidArgument("the open request's size is " +
                                   std::to_string(request.structSize) + ", not 24");
  }
  if (request.kind != 1) {
    return Status::InvalidArgument("open request kind " + std::to_string(request.kind) +
                                   " is not 1 (the pictures of one channel)");
  }
  // Used when the caller passes no parameters; the last value is the frame interval, 40.
  StreamParameters initial{sizeof(StreamParameters), 0, 0, 0, 1, 1, 0, 40};
  if (parameters != nullptr) {
    if (parameters->structSize != sizeof(StreamParameters)) {
      return Status::InvalidArgument("the stream parameters' size is " +
                                     std::to_string(parameters->structSize) + ", not 24");
    }
    initial = *parameters;
  }
  MutexLock lock(mutex_);
  // core_ is not reset by Close, so a handle can be opened once in its life.
  if (core_) return Status::WrongState("the live stream is already open");
  core_ = std::make_shared<LiveStreamCore>(request.channelId, initial);
  attached_ = true;
  store_->hub().Attach(core_);
  *dataEvent = core_->dataEvent();
  return Status::Ok();
}

Status LiveStream::Start() {
  std::shared_ptr<LiveStreamCore> core;
  ZEL_DBI_RETURN_IF_ERROR(Core(&core, true));
  core->Start();
  return Status::Ok();
}

Status LiveStream::Stop() {
  std::shared_ptr<LiveStreamCore> core;
  ZEL_DBI_RETURN_IF_ERROR(Core(&core, false));
  core->Stop();
  return Status::Ok();
}

Status LiveStream::Close(bool discard) {
  MutexLock lock(mutex_);
  if (!core_) return Status::WrongState("the live stream is not open");
  if (attached_) {
    // The hub offers samples under its own mutex, so once Detach returns no delivery is under way
    // and the hub cannot refill a queue discarded below.
    store_->hub().Detach(core_.get());
    attached_ = false;
  }
  // Also reached by a second Close, which can thus discard what the first one kept.
  core_->Stop();
  if (discard) core_->Discard();
  return Status::Ok();
}

Status LiveStream::Peek() {
  std::shared_ptr<LiveStreamCore> core;
  ZEL_DBI_RETURN_IF_ERROR(Core(&core, true));
  // Marked before the lookup, so the stream counts as receiving even when no key frame is stored
  // yet.
  core->MarkPeeking();
  Condition newestKeyFrame;
  newestKeyFrame.terms = {
      Term{Term::Kind::kCompare, Column::kChannelID, CompareOp::kEq, core->channelId(), 0},
      Term{Term::Kind::kCompare, Column::kMediaclass, CompareOp::kEq, 0, 0},
      Term{Term::Kind::kCompare, Column::kDifferentialType, CompareOp::kEq, 0, 0},
  };
  FetchShape shape;
  shape.fetchCondition = &newestKeyFrame;
  shape.kind = FetchKind::kLast;
  shape.limit = 1;
  std::optional<LivePicture> found;
  ZEL_DBI_RETURN_IF_ERROR(
      store_->ReadNow(CompileFetch(shape, store_->dialect()), [&](const RowCursor& row) {
        LivePicture picture;
        picture.sampleId = row.Integer(static_cast<size_t>(Column::kSampleId));
        picture.channelId = row.Integer(static_cast<size_t>(Column::kChannelID));
        picture.time = static_cast<uint64_t>(row.Integer(static_cast<size_t>(Column::kTime)));
        // The condition admits type 0 alone; Push relies on this value to add the key frame flag.
        picture.differentialType = 0;
        picture.flags = kLiveFlagPeek;
        auto bytes = std::make_shared<std::vector<uint8_t>>(row.BlobLength());
        if (!row.CopyBlob(bytes->data()).ok()) return false;
        picture.bytes = std::move(bytes);
        found = std::move(picture);
        return false;
      }));
  // QueueNow skips the started check that Offer makes, so a peek works on a stream that was not
  // started.
  if (found) core->QueueNow(std::move(*found));
  return Status::Ok();
}

Status LiveStream::GetData(bool* got, LiveDataRecord* record) {
  if (record->structSize != sizeof(LiveDataRecord)) {
    return Status::InvalidArgument("the live data record's size is " +
                                   std::to_string(record->structSize) + ", not 64");
  }
  std::shared_ptr<LiveStreamCore> core;
  ZEL_DBI_RETURN_IF_ERROR(Core(&core, false));
  return core->Take(record, got);
}

Status LiveStream::DoneData(LiveDataRecord* record) {
  std::shared_ptr<LiveStreamCore> core;
  ZEL_DBI_RETURN_IF_ERROR(Core(&core, false));
  return core->Give(record);
}

Status LiveStream::Modify(const StreamParameters& parameters) {
  if (parameters.structSize != sizeof(StreamParameters)) {
    return Status::InvalidArgument("the stream parameters' size is " +
                                   std::to_string(parameters.structSize) + ", not 24");
  }
  std::shared_ptr<LiveStreamCore> core;
  ZEL_DBI_RETURN_IF_ERROR(Core(&core, true));
  core->Modify(parameters);
  return Status::Ok();
}

}  // namespace Zel::DBI

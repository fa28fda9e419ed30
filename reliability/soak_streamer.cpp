// The soak's streamers: their checks and their random steering.
#include "reliability/soak_streamer.h"

#include <algorithm>
#include <utility>

#include "foundation/orlib_date_time.h"
#include "reliability/picture_check.h"

namespace Zel::Reliability {
namespace {

// Problems kept per streamer; the count goes on beyond.
constexpr std::size_t kMostProblems = 20;

// Formats codes as "{0,2,5}". The text starts as one character, so a length above 1 means a code
// is already in and a comma is due. An empty list gives "{}".
std::string Codes(const std::vector<uint32_t>& codes) {
  std::string text = "{";
  for (uint32_t code : codes) text += (text.size() > 1 ? "," : "") + std::to_string(code);
  return text + "}";
}

// `values` must not be empty: size() - 1 would wrap round. The result refers into `values`, so a
// temporary vector serves only within the same expression. An entry listed twice is picked twice
// as often.
template <class T>
const T& Pick(std::mt19937& random, const std::vector<T>& values) {
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  return values[pick(random)];
}

// Both ends are included, so Between(random, 0, 2) == 0 holds one time in three. `low` must not
// exceed `high`.
int Between(std::mt19937& random, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(random);
}

std::u16string PositionText(uint64_t time, bool atOrBefore) {
  return (atOrBefore ? u"UTC(Samples.Time)<=" : u"UTC(Samples.Time)>=") +
         Orlib::SqlTimeText(Orlib::TOrlibDateTime{time});
}

}  // namespace

void SoakFigures::Add(const SoakFigures& other) {
  pictures += other.pictures;
  jpegPictures += other.jpegPictures;
  bytes += other.bytes;
  peekPictures += other.peekPictures;
  statuses += other.statuses;
  actions += other.actions;
  playRequests += other.playRequests;
  stops += other.stops;
  transfers += other.transfers;
  peeks += other.peeks;
  for (std::size_t i = 0; i < requestsByMode.size(); ++i) {
    requestsByMode[i] += other.requestsByMode[i];
  }
}

// --- Client ---------------------------------------------------------------------------------

void SoakClient::CheckPicture(const SampleHeader* header, const PictureInfo* picture,
                              uint32_t payloadLength, const char* receiver) {
  // Returns before PictureProblem, which takes both by reference. OnFrame goes on after this
  // return, which is why it tests the two pointers again further down.
  if (header == nullptr || picture == nullptr) {
    Problem(std::string(receiver) + ": a picture without header or description");
    return;
  }
  const std::string problem = PictureProblem(*header, *picture, payloadLength);
  if (!problem.empty()) Problem(std::string(receiver) + ": malformed picture: " + problem);
}

HRESULT SoakClient::OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                            const uint8_t* payload, uint32_t payloadLength,
                            const DeliveryInfo* info) {
  // The checks down to the lock report through Problem, which takes mutex_ itself. Under the lock
  // only ProblemLocked may be called, or the thread would wait for itself.
  CheckPicture(header, picture, payloadLength, "OnFrame");
  if (payload == nullptr && payloadLength != 0) Problem("OnFrame: a payload length without data");
  if (info == nullptr) Problem("OnFrame: no delivery record");
  buffered_.fetch_add(1);
  std::lock_guard lock(mutex_);
  // The exchange clears the flag whatever the picture is, so just the first picture after
  // ExpectKeyFrame is judged; later differential pictures are normal.
  if (std::exchange(keyFrameDue_, false) && picture != nullptr && picture->differentialType != 0) {
    ProblemLocked(std::string("the first picture of ") + keyFrameFor_ +
                  " is a differential picture (codec " +
                  std::to_string(header != nullptr ? header->codecType : 0) + ")");
  }
  ++figures_.pictures;
  figures_.bytes += payloadLength;
  if (header != nullptr && header->codecType == 6) ++figures_.jpegPictures;
  return S_OK;
}

void SoakClient::PeekPicture(const SampleHeader* header, const PictureInfo* picture,
                             uint32_t payloadLength) {
  CheckPicture(header, picture, payloadLength, "peek");
  // Stricter than OnFrame: no peeked picture may be differential, not just the first, since
  // whoever peeks gets no earlier picture to decode it from.
  if (picture != nullptr && picture->differentialType != 0) {
    Problem(std::string(peekName_.load()) + ": a differential picture was handed on (codec " +
            std::to_string(header != nullptr ? header->codecType : 0) + ")");
  }
  std::lock_guard lock(mutex_);
  ++figures_.peekPictures;
}

HRESULT SoakClient::OnStatus(uint32_t status) {
  std::lock_guard lock(mutex_);
  ++figures_.statuses;
  // Collects the statuses since the last Enter, EndStop or EndPeekRecorded. The tests below judge
  // a status by the phase alone; its place in the order is judged once the control call has
  // returned.
  window_.push_back(status);
  if (status > PlayStatus::Ended) {
    ProblemLocked("status " + std::to_string(status) + " does not exist");
  } else if (phase_ == Phase::kStopped) {
    ProblemLocked("status " + std::to_string(status) + " while no worker could run");
  } else if (phase_ == Phase::kRunning && status == PlayStatus::Stopped) {
    ProblemLocked("Stopped without a stop");
  }
  return S_OK;
}

// Call it before the control call whose statuses are to be judged. A status arriving ahead of it
// would be measured against the old phase and then wiped from the window.
void SoakClient::Enter(Phase phase) {
  std::lock_guard lock(mutex_);
  phase_ = phase;
  window_.clear();
}

// Judges the statuses since Enter(kStopping), after the stopping call has returned. {Stopped}
// alone passes, and so does {EndOfData, Paused, Ended, Stopped}, because a running worker may
// still report something before it closes. {Ended, Stopped} fails: two entries are neither a lone
// Stopped nor a full closing.
void SoakClient::EndStop(const char* how) {
  std::lock_guard lock(mutex_);
  const std::vector<uint32_t>& got = window_;
  const bool endsWithStopped = !got.empty() && got.back() == PlayStatus::Stopped &&
                               std::count(got.begin(), got.end(), PlayStatus::Stopped) == 1;
  // With a worker running its closing Paused and Ended come right before Stopped.
  const bool closed =
      got.size() == 1 || (got.size() >= 3 && got[got.size() - 3] == PlayStatus::Paused &&
                          got[got.size() - 2] == PlayStatus::Ended);
  // `got` is a reference to window_, so the text has to be made before the window is cleared
  // below.
  if (!endsWithStopped || !closed) {
    ProblemLocked(std::string(how) + ": statuses " + Codes(got) + " out of order");
  }
  phase_ = Phase::kStopped;
  window_.clear();
}

// Compares the whole window, unlike EndStop, which looks at its tail: a missing, repeated or
// additional status fails too. Leaves the phase at kStopped, so a status that comes late is
// reported by OnStatus.
void SoakClient::EndPeekRecorded() {
  std::lock_guard lock(mutex_);
  const std::vector<uint32_t> expected = {PlayStatus::Paused, PlayStatus::EndOfData,
                                          PlayStatus::Ended};
  if (window_ != expected) {
    ProblemLocked("PeekRecordedIFrame: statuses " + Codes(window_) + ", not {0,2,5}");
  }
  phase_ = Phase::kStopped;
  window_.clear();
}

// Null disarms the check. Without that, a transfer that delivered nothing would leave it armed,
// and the first picture of a later play request would be judged in its place.
void SoakClient::ExpectKeyFrame(const char* what) {
  std::lock_guard lock(mutex_);
  keyFrameDue_ = what != nullptr;
  keyFrameFor_ = what != nullptr ? what : "";
}

// Lowers the level by `count`, not below zero, and returns what is left: 50 less 20 gives 30, 10
// less 64 gives 0. OnFrame may add a picture meanwhile; the exchange then fails, reloads `level`
// and tries again, so no picture is lost from the count.
int32_t SoakClient::TakeFromBuffer(int32_t count) {
  int32_t level = buffered_.load();
  while (!buffered_.compare_exchange_weak(level, std::max(0, level - count))) {
  }
  return std::max(0, level - count);
}

std::vector<std::string> SoakClient::problems() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all = problems_;
  // With 25 problems found, the result holds the 20 kept texts and a last one saying "5 more
  // problems".
  if (problemCount_ > problems_.size()) {
    all.push_back(std::to_string(problemCount_ - problems_.size()) + " more problems");
  }
  return all;
}

SoakFigures SoakClient::figures() const {
  std::lock_guard lock(mutex_);
  return figures_;
}

void SoakClient::Problem(std::string text) {
  std::lock_guard lock(mutex_);
  ProblemLocked(std::move(text));
}

// The caller holds mutex_. The count rises even when the text is dropped, which is what lets
// problems() tell how many are not shown.
void SoakClient::ProblemLocked(std::string text) {
  ++problemCount_;
  if (problems_.size() < kMostProblems) problems_.push_back(std::move(text));
}

// COM rules: the result is null on refusal, and a pointer handed out carries a reference that the
// caller must release. Both interfaces yield the same pointer.
HRESULT SoakPeekReceiver::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IZelMediaStreamerCallbackEx)) {
    return E_NOINTERFACE;
  }
  *object = static_cast<IZelMediaStreamerCallbackEx*>(this);
  AddRef();
  return S_OK;
}

HRESULT SoakPeekReceiver::OnFrame(int64_t, const SampleHeader* header, const PictureInfo* picture,
                                  const uint8_t*, uint32_t payloadLength, const DeliveryInfo*) {
  client_.PeekPicture(header, picture, payloadLength);
  return S_OK;
}

// Statuses belong to the client even during a peek; EndPeekRecorded looks for them there. One
// arriving here went to the wrong receiver.
HRESULT SoakPeekReceiver::OnStatus(uint32_t status) {
  client_.Problem("the peek callback got status " + std::to_string(status));
  return S_OK;
}

// --- Controller -----------------------------------------------------------------------------

SoakStreamer::SoakStreamer(uint64_t server, const SoakRecorder& recorder, unsigned seed)
    : server_(server), recorder_(recorder), random_(seed) {}

// Finish may already have been called to read the results. By then the thread is joined and
// streamer_ is null, so neither is ended twice.
SoakStreamer::~SoakStreamer() { Finish(); }

// The first streamer is made on the caller's thread, before the new thread exists, so streamer_
// and running_ need no lock. If the factory fails, Run tries again.
void SoakStreamer::Start() {
  Make();
  thread_ = std::thread([this] { Run(); });
}

// The order matters. The thread uses streamer_ without a lock, so it is joined first, after its
// current action and rest. The references are counted last, because the streamer may rightly hold
// some until its release.
void SoakStreamer::Finish() {
  finish_.store(true);
  if (thread_.joinable()) thread_.join();
  if (streamer_ != nullptr) ReleaseStreamer("the last release");
  if (client_.references() != 0) {
    client_.Problem(std::to_string(client_.references()) + " client references were kept");
  }
  if (peek_.references() != 0) {
    client_.Problem(std::to_string(peek_.references()) + " peek callback references were kept");
  }
}

std::string SoakStreamer::CurrentAction() const {
  std::lock_guard lock(actionMutex_);
  return action_;
}

std::chrono::steady_clock::duration SoakStreamer::InAction() const {
  std::lock_guard lock(actionMutex_);
  return std::chrono::steady_clock::now() - actionStart_;
}

// Pictures, bytes and statuses come from the client, which counts under its lock. The control
// counts are the thread's own and unguarded, so call this after Finish.
SoakFigures SoakStreamer::figures() const {
  SoakFigures sum = client_.figures();
  sum.actions = figures_.actions;
  sum.playRequests = figures_.playRequests;
  sum.stops = figures_.stops;
  sum.transfers = figures_.transfers;
  sum.peeks = figures_.peeks;
  sum.requestsByMode = figures_.requestsByMode;
  return sum;
}

// Restarts the clock that the soak's hang check reads. Steps that could each block get a Begin of
// their own, so that a hang is named precisely. Rests are counted as actions too.
void SoakStreamer::Begin(const char* action) {
  ++figures_.actions;
  std::lock_guard lock(actionMutex_);
  action_ = action;
  actionStart_ = std::chrono::steady_clock::now();
}

void SoakStreamer::Make() {
  Begin("CreateZelMediaStreamerObject");
  if (CreateZelMediaStreamerObject(&streamer_, server_, recorder_.channel()) != S_OK) {
    streamer_ = nullptr;
    client_.Problem("the factory made no streamer");
    return;
  }
  streamer_->SetCallback(&client_);
  running_ = false;
}

// Needs a streamer. The statuses of the stop are expected before Release returns, so the phase is
// entered ahead of it and judged right after. streamer_ becomes null, and Run makes a new one in
// its next round.
void SoakStreamer::ReleaseStreamer(const char* how) {
  Begin(how);
  ++figures_.stops;
  client_.Enter(SoakClient::Phase::kStopping);
  std::exchange(streamer_, nullptr)->Release();
  client_.EndStop(how);
  running_ = false;
}

void SoakStreamer::Run() {
  while (!finish_.load()) {
    if (streamer_ == nullptr) Make();
    if (streamer_ != nullptr) Act();
    Begin("resting");
    std::this_thread::sleep_for(std::chrono::milliseconds(Between(random_, 2, 120)));
  }
}

// The dice give thousandths, and each bound ends the band begun by the one before: 300 to 379 is
// SetOutputSize, 8 in 100. Without a worker, 15 in 100 are transfers, 10 recorded peeks and 75
// play requests.
void SoakStreamer::Act() {
  const int dice = Between(random_, 0, 999);
  if (!running_) {
    // While no worker runs: now and then a transfer or a recorded peek, else play.
    if (dice < 150) return Transfer();
    if (dice < 250) return PeekRecorded();
    return Play();
  }
  if (dice < 300) return Play();
  if (dice < 380) {
    Begin("SetOutputSize");
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{0, 0},     {160, 120}, {80, 60},
                                                              {320, 240}, {176, 144}, {64, 48}};
    const auto& [width, height] = Pick(random_, sizes);
    return streamer_->SetOutputSize(width, height);
  }
  if (dice < 440) {
    Begin("SetZoom");
    if (Between(random_, 0, 2) == 0) return streamer_->SetZoom(0, 0, 0, 0);
    const auto left = static_cast<uint16_t>(Between(random_, 0, 100));
    const auto top = static_cast<uint16_t>(Between(random_, 0, 80));
    // Right and bottom are built from left and top, so the rectangle is at least 8 by 8 and never
    // inverted. Its furthest corner is 100 + 60 = 160 by 80 + 40 = 120.
    return streamer_->SetZoom(left, top, static_cast<uint16_t>(left + Between(random_, 8, 60)),
                              static_cast<uint16_t>(top + Between(random_, 8, 40)));
  }
  if (dice < 490) {
    Begin("SetEncoderFlags");
    return streamer_->SetEncoderFlags(static_cast<uint32_t>(Between(random_, 0, 1)));
  }
  if (dice < 510) {
    Begin("SetTargetBitrate");
    if (Between(random_, 0, 1) == 0) {
      return streamer_->SetTargetBitrate(static_cast<uint32_t>(Between(random_, 50, 4000)));
    }
    // The ranges meet at 2000, so the first rate never exceeds the second.
    return streamer_->SetTargetBitrateEx(static_cast<uint32_t>(Between(random_, 50, 2000)),
                                         static_cast<uint32_t>(Between(random_, 2000, 8000)));
  }
  if (dice < 530) {
    Begin("SetFrameInterval");
    return streamer_->SetFrameInterval(
        static_cast<uint32_t>(Pick(random_, std::vector<int>{0, 40, 80, 200})));
  }
  if (dice < 700) {
    // The player takes some pictures and reports its level, or a level of its own.
    Begin("SetBufferLevel");
    const int32_t level = Between(random_, 0, 9) == 0
                              ? Between(random_, 0, 200)
                              : client_.TakeFromBuffer(Between(random_, 0, 64));
    return streamer_->SetBufferLevel(0, 0, level);
  }
  if (dice < 730) {
    Begin("PeekLiveIFrame");
    ++figures_.peeks;
    const uint8_t force = static_cast<uint8_t>(Between(random_, 0, 1));
    // Named before the call, because PeekPicture puts the name into its problem text when a
    // picture arrives.
    client_.NamePeek(force != 0 ? "PeekLiveIFrame forced" : "PeekLiveIFrame");
    const int32_t result = streamer_->PeekLiveIFrame(&force, &peek_, 200);
    if (result < -1 || result > 1) client_.Problem("PeekLiveIFrame gave " + std::to_string(result));
    return;
  }
  if (dice < 750) {
    Begin("SetStreamParameter");
    return streamer_->SetStreamParameter(static_cast<uint32_t>(Between(random_, 0, 1000)),
                                         static_cast<uint32_t>(Between(random_, 0, 1000)));
  }
  if (dice < 770) {
    Begin("GetStreamInfo");
    StreamInfo info{};
    streamer_->GetStreamInfo(&info);
    return;
  }
  if (dice < 830) {
    // Ends the worker but keeps the streamer: the next round finds running_ false and may
    // transfer, peek or play on the same object.
    Begin("SetPlayMode(Terminate)");
    ++figures_.stops;
    client_.Enter(SoakClient::Phase::kStopping);
    streamer_->SetPlayMode(PlayMode::Terminate, 1.0, u"", 0);
    client_.EndStop("SetPlayMode(Terminate)");
    running_ = false;
    return;
  }
  if (dice < 845) {
    // Stop gives back the server and the callback: the streamer is done with.
    Begin("Stop");
    ++figures_.stops;
    client_.Enter(SoakClient::Phase::kStopping);
    streamer_->Stop();
    client_.EndStop("Stop");
    running_ = false;
    // The phase is already kStopped here, so a status sent during this Release is reported; Stop
    // must have sent them all.
    Begin("Release after Stop");
    std::exchange(streamer_, nullptr)->Release();
    return;
  }
  if (dice < 860) return ReleaseStreamer("Release");
  Play();
}

void SoakStreamer::Play() {
  // Mode numbers a client sends, with an unlisted one now and then.
  static const std::vector<int32_t> kModes = {PlayMode::Forward,      PlayMode::Forward,
                                              PlayMode::Backward,     PlayMode::FastForward,
                                              PlayMode::FastBackward, PlayMode::Pause,
                                              PlayMode::BeginOfData,  PlayMode::EndOfData,
                                              PlayMode::Refresh,      PlayMode::Live,
                                              PlayMode::Live,         PlayMode::Ignored,
                                              PlayMode::None,         7};
  static const std::vector<double> kSpeeds = {0.25, 0.5, 1.0, 1.0, 2.0, 4.0, 8.0, 16.0};
  const int32_t mode = Pick(random_, kModes);
  const double speed = Pick(random_, kSpeeds);
  std::u16string text;
  // One request in three carries a position text, and one in five a sample id, drawn
  // independently: a request may have both or neither.
  if (Between(random_, 0, 2) == 0) {
    text = PositionText(recorder_.RandomTime(random_), Between(random_, 0, 1) == 0);
  }
  const int64_t locate = Between(random_, 0, 4) == 0 ? recorder_.RandomSampleId(random_) : 0;
  Begin("SetPlayMode");
  ++figures_.playRequests;
  // The clamp keeps an odd mode number inside the table: 7 counts at 7, a negative one would count
  // at 0.
  ++figures_.requestsByMode[static_cast<std::size_t>(std::clamp(mode, 0, 31))];
  // None and Ignored are taken to start no worker, so the phase stays as it is and a status after
  // them is a problem. The phase changes before SetPlayMode because a new worker may report at
  // once. With a worker already running nothing is entered again.
  if (mode != PlayMode::None && mode != PlayMode::Ignored && !running_) {
    client_.Enter(SoakClient::Phase::kRunning);
    running_ = true;
  }
  streamer_->SetPlayMode(mode, speed, text.c_str(), locate);
}

// Enters no phase: after a stop it stays kStopped, so a status during the transfer is reported as
// a problem.
void SoakStreamer::Transfer() {
  Begin("BeginTransfer");
  ++figures_.transfers;
  const uint64_t start = recorder_.RandomTime(random_);
  const uint64_t end = start + static_cast<uint64_t>(Between(random_, 1, 20)) * 1000;
  const bool bounded = Between(random_, 0, 1) == 0;
  const auto interval = static_cast<uint32_t>(Between(random_, 0, 3));
  const auto chunk = static_cast<uint32_t>(Between(random_, 0, 40));
  // Nothing else reaches the client while no worker runs: the transfer's first picture comes
  // next, and a client that starts a file with it must be able to decode it alone.
  client_.ExpectKeyFrame("a transfer");
  uint32_t more = streamer_->BeginTransfer(&start, bounded ? &end : nullptr, interval, chunk, 0);
  Begin("TransferNext");
  // Goes on while the streamer answers 1, for at most 20 calls. A longer transfer is thus broken
  // off midway, which puts EndTransfer to the test on unfinished ones as well.
  for (int calls = 0; more == 1 && calls < 20; ++calls) more = streamer_->TransferNext(interval);
  Begin("EndTransfer");
  streamer_->EndTransfer();
  client_.ExpectKeyFrame(nullptr);
  // Takes over a million, far more than a transfer of this size brings, so the level drops to zero
  // and the next SetBufferLevel does not count these pictures.
  client_.TakeFromBuffer(1 << 20);
}

void SoakStreamer::PeekRecorded() {
  Begin("PeekRecordedIFrame");
  ++figures_.peeks;
  const uint64_t time = recorder_.RandomTime(random_);
  client_.Enter(SoakClient::Phase::kPeekingRecorded);
  client_.NamePeek("PeekRecordedIFrame");
  // The picture goes to peek_, the statuses to client_. They are compared as soon as the call
  // returns, so they must all have arrived by then.
  streamer_->PeekRecordedIFrame(&time, &peek_, 500);
  client_.EndPeekRecorded();
}

}  // namespace Zel::Reliability

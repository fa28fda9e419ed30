// Reading a channel's rows through the store library.
#include "reliability/stored_rows.h"

#include <utility>

#include "outside/zel_dbi.h"

namespace Zel::Reliability {
namespace {

// A channel with more rows than this is read in several batches, joined by a bookmark.
constexpr uint32_t kBatchRecords = 256;
// The longest one batch may take to come.
constexpr uint32_t kAcceptTimeoutMs = 30000;

// The calling thread's last failure of the store library, as text.
std::string LastFailure(const char* call) {
  // Call it straight after the failed call and on the same thread, before another library call can
  // replace the error. Without a description the text is just the call's name.
  std::string text = call;
  ZelDBIError error{};
  if (ZelDBIGetLastError(&error) != 0 && error.description != nullptr) {
    text += ": ";
    for (const char16_t* c = error.description; *c != 0; ++c) {
      // Characters outside ASCII become question marks, one for each 16-bit unit, so that the
      // message stays plain text.
      text += *c < 0x80 ? static_cast<char>(*c) : '?';
    }
  }
  return text;
}

// Owns one handle and destroys it once.
template <uint8_t (*Destroy)(uint64_t)>
class Owned {
 public:
  Owned() = default;
  ~Owned() {
    // Zero means nothing was created, so an early return after a failed create destroys just what
    // exists.
    if (handle_ != 0) Destroy(handle_);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  uint64_t* receive() { return &handle_; }
  uint64_t get() const { return handle_; }

 private:
  uint64_t handle_ = 0;
};

// Has the form of the library's bookmark callback; `target` must be the vector given along with
// it. The bytes are copied, and the former bookmark is replaced.
void KeepBookmark(void* target, const void* bytes, uint32_t length) {
  const auto* first = static_cast<const uint8_t*>(bytes);
  static_cast<std::vector<uint8_t>*>(target)->assign(first, first + length);
}

// Reads one record of the accepted batch.
bool ReadRow(uint64_t packet, uint32_t index, const FieldDescriptor (&fields)[5], StoredRow* row,
             std::string* problem) {
  // Each call below overwrites this flag, so the test after the blob call speaks of the picture
  // data alone.
  uint8_t present = 0;
  if (ZelDataPacket_AsInt64(packet, index, fields[0].columnNumber, &row->sampleId, &present) == 0) {
    *problem = LastFailure("ZelDataPacket_AsInt64 (SampleId)");
    return false;
  }
  if (ZelDataPacket_AsInt64(packet, index, fields[1].columnNumber, &row->backLink, &present) == 0) {
    *problem = LastFailure("ZelDataPacket_AsInt64 (BackLink)");
    return false;
  }
  if (ZelDataPacket_AsDWord(packet, index, fields[2].columnNumber, &row->differentialType,
                            &present) == 0) {
    *problem = LastFailure("ZelDataPacket_AsDWord (DifferentialType)");
    return false;
  }
  if (ZelDataPacket_AsDateTime(packet, index, fields[3].columnNumber, &row->time, &present) == 0) {
    *problem = LastFailure("ZelDataPacket_AsDateTime (Time)");
    return false;
  }
  ZelBlob blob{};
  if (ZelDataPacket_AsBlob(packet, index, fields[4].columnNumber, 1, &blob, &present) == 0) {
    *problem = LastFailure("ZelDataPacket_AsBlob (SampleData)");
    return false;
  }
  // The bytes are copied before the reference is given back, as the pointer must not be used after
  // that. A row without data keeps the empty vector it started with.
  if (present != 0 && blob.data != nullptr) {
    row->data.assign(blob.data, blob.data + blob.length);
    ZelDBI_ReleaseReference(blob.data);
  }
  return true;
}

}  // namespace

bool ReadChannelRows(uint64_t server, int64_t channel, std::vector<StoredRow>* rows,
                     std::string* problem) {
  // Earlier contents are dropped even if the read then fails. After a failure `rows` may hold the
  // rows read up to that point, so callers must go by the result.
  rows->clear();
  Owned<&ZelDataSet_Destroy> dataSet;
  // Declared after the data set and therefore destroyed before it, on every return path.
  Owned<&ZelDataPacket_Destroy> packet;
  if (ZelServer_CreateDataSet(server, dataSet.receive()) == 0 ||
      ZelServer_CreateDataPacket(server, packet.receive()) == 0) {
    *problem = LastFailure("creating a data set and a packet");
    return false;
  }
  const std::string digits = std::to_string(channel);
  const std::u16string query = u"select * from Samples with Samples.ChannelID=" +
                               std::u16string(digits.begin(), digits.end()) +
                               u" and Samples.Mediaclass=0";
  if (ZelDataSet_OpenSqlW(dataSet.get(), query.c_str(), 0) == 0) {
    *problem = LastFailure("ZelDataSet_OpenSqlW");
    return false;
  }
  FieldDescriptor fields[5]{};
  // ReadRow picks its fields by position, so this order must match the indexes 0 to 4 used there.
  const char16_t* const columns[5] = {u"SampleId", u"BackLink", u"DifferentialType", u"Time",
                                      u"SampleData"};
  for (int i = 0; i < 5; ++i) {
    // The size is filled in before the call so that the library can tell which layout it is given.
    fields[i].structSize = sizeof(FieldDescriptor);
    if (ZelDataSet_FindField(dataSet.get(), &fields[i], u"Samples", columns[i], 0) == 0) {
      *problem = LastFailure("ZelDataSet_FindField");
      return false;
    }
  }
  FetchRequest request{sizeof(FetchRequest), kBatchRecords, 0, {0, 0, 0}, 0, 1};
  std::vector<uint8_t> bookmark;
  int32_t kind = kZelFetchFirst;
  // Each round requests a batch, waits for it, copies its rows and bookmarks its end for the next
  // request. The first round has no bookmark and passes a null pointer with length 0.
  for (;;) {
    HANDLE ready = nullptr;
    if (ZelDataPacket_FetchA(packet.get(), dataSet.get(), &ready, nullptr, kind, &request,
                             static_cast<uint32_t>(bookmark.size()),
                             bookmark.empty() ? nullptr : bookmark.data()) == 0) {
      *problem = LastFailure("ZelDataPacket_FetchA");
      return false;
    }
    ZelAcceptResult result{};
    uint32_t nothingTaken = 0;
    if (ZelDataPacket_AcceptEx(packet.get(), &result, &nothingTaken, 0xFFFFFFFF,
                               kAcceptTimeoutMs) == 0) {
      *problem = LastFailure("ZelDataPacket_AcceptEx");
      return false;
    }
    // A timeout is not a failed call: AcceptEx succeeds and sets this flag, so it needs a test and
    // a message of its own.
    if (nothingTaken != 0) {
      *problem = "no batch came within " + std::to_string(kAcceptTimeoutMs) + " ms";
      return false;
    }
    for (uint32_t i = 0; i < result.count; ++i) {
      StoredRow row;
      if (!ReadRow(packet.get(), i, fields, &row, problem)) return false;
      rows->push_back(std::move(row));
    }
    // Either sign ends the read. 600 rows in full batches come as 256, 256 and 88; if the last
    // does not carry the end status, one more request brings an empty batch and ends the loop.
    if (result.count == 0 || result.status == kZelAcceptEndOfData) return true;
    // Taken while the packet still holds this batch, since the next fetch reuses the packet. The
    // onward fetch needs the bookmark, so `kind` changes after it is stored.
    if (ZelDataPacket_Bookmark(packet.get(), kZelBatchBookmark, &KeepBookmark, &bookmark) == 0) {
      *problem = LastFailure("ZelDataPacket_Bookmark");
      return false;
    }
    kind = kZelFetchOnward;
  }
}

}  // namespace Zel::Reliability

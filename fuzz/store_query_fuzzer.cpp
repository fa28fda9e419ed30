// Fuzz target: query texts, fetch conditions and bookmarks sent to a real store through the C
// interface, against a model of the store's rows. An open or fetch succeeds exactly when its
// text parses (and its bookmark is one of the store's); the batch, its order and its accept
// status are those the model computes; every column reads back as stored; an abort, a clear or
// the data set's destruction while the fetch runs ends it as the interface says; a referenced
// block stays readable after its packet is gone; and no handle or data block is left behind.
//
// Input: byte 0 the fetch kind (bits 0-1) and flags, byte 1 maxRecords, byte 2 more flags (the
// constants below say which bit does what), then the select text, a NUL, the fetch condition,
// a NUL, and the bookmark bytes. An empty select stands for the component's channel query of
// channel 12.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/bookmark.h"
#include "dbi/fetch_plan.h"
#include "dbi/query_lexer.h"
#include "dbi/query_parser.h"
#include "dbi/test_sample.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/store_model.h"
#include "fuzz/store_support.h"
#include "outside/sample_records.h"
#include "outside/zel_dbi.h"

namespace {

using namespace Zel::DBI;
using namespace Zel::Fuzz;

constexpr uint8_t kWideCondition = 0x04;  // FetchW instead of FetchA
constexpr uint8_t kContinue = 0x08;       // a second fetch from the batch's bookmark
constexpr uint8_t kExecuteSql = 0x10;     // ExecuteSqlW on the select instead of a data set
constexpr uint8_t kReferenced = 0x20;     // read SampleData as referenced blocks
// Byte 2: what happens to a fetch right after it starts (bits 0-1), then flags.
enum class Disturbance : uint8_t { kNone, kAbort, kClear, kDestroyDataSet };
constexpr uint8_t kHoldBlocks = 0x04;  // referenced blocks kept until the packet is destroyed
constexpr int kWaitShift = 3;          // bits 3-4: the fetch's minTransferTimeout
constexpr uint32_t kWaits[] = {0, 0, 1, 10};
constexpr uint8_t kTypedReads = 0x20;  // Time by AsDateTime, DifferentialType by AsDWord

constexpr uint32_t kExecuteRecords = 32;
constexpr uint32_t kAcceptTimeoutMs = 5000;
constexpr std::string_view kDefaultSelect =
    "select * from Samples with Samples.ChannelID=12 and Samples.Mediaclass=0";
constexpr uint64_t kBaseTime = 13259307967089ull;  // 2021/03/04 05:06:07,089

constexpr const char16_t* kColumnNames[kColumnCount] = {
    u"sampleid",         u"CHANNELID", u"MediaClass", u"time",
    u"Differentialtype", u"Backlink",  u"sampledata"};

struct Store {
  uint64_t server = 0;
  std::vector<ModelRow> rows;                 // ascending by SampleId
  std::vector<std::vector<uint8_t>> samples;  // the bytes written, by row
  StoreCounts baseline;
};

std::vector<uint8_t> MakeSample(uint64_t time, uint8_t differentialType, uint8_t fill) {
  return Zel::DBI::Testing::MakeSample(time, differentialType, 16 + fill % 8, fill, 64, 48);
}

// Four channels, interleaved, times never going back within a channel (two equal ones in
// channel 12, so that time order and SampleId order differ across channels), a key frame every
// third picture of a channel.
Store BuildStore() {
  Store made;
  made.server = OpenStore(ProcessTempDir() / "query.db");
  const int64_t channels[] = {12, 0, -1, 7, 12, 12};
  int perChannel[6] = {};
  for (int i = 0; i < 48; ++i) {
    const int c = i % 6;
    const int64_t channel = channels[c];
    int& n = perChannel[channel == 12 ? 0 : c];
    const uint64_t time = kBaseTime + static_cast<uint64_t>(i == 16 ? 12 : i) * 40;
    const uint8_t differential = n % 3 == 0 ? 0 : 1;
    ++n;
    uint64_t recorder = 0;
    ZEL_FUZZ_CHECK(ZelRecorder_Create(made.server, channel, &recorder), LastStoreError());
    std::vector<uint8_t> sample = MakeSample(time, differential, static_cast<uint8_t>(i));
    int64_t id = 0;
    ZEL_FUZZ_CHECK(
        ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(sample.size()), &id),
        LastStoreError());
    ZEL_FUZZ_CHECK(ZelRecorder_Destroy(recorder), LastStoreError());
    made.samples.push_back(std::move(sample));
  }
  // The model is what the store says it holds.
  uint64_t set = 0;
  uint64_t packet = 0;
  ZEL_FUZZ_CHECK(ZelServer_CreateDataSet(made.server, &set), LastStoreError());
  ZEL_FUZZ_CHECK(ZelServer_CreateDataPacket(made.server, &packet), LastStoreError());
  ZEL_FUZZ_CHECK(ZelDataSet_OpenSqlW(set, u"select * from Samples", 0), LastStoreError());
  const FetchRequest request{32, 1000, 0, {0, 0, 0}, 0, 1};
  ZEL_FUZZ_CHECK(ZelDataPacket_FetchA(packet, set, nullptr, nullptr, 2, &request, 0, nullptr),
                 LastStoreError());
  ZelAcceptResult result{};
  uint32_t nothing = 1;
  ZEL_FUZZ_CHECK(ZelDataPacket_AcceptEx(packet, &result, &nothing, 0xFFFFFFFF, kAcceptTimeoutMs) &&
                     nothing == 0 && result.count == 48,
                 "the model's rows: " + LastStoreError());
  for (uint32_t r = 0; r < result.count; ++r) {
    ModelRow row;
    for (uint32_t c = 0; c < kIntegerColumnCount; ++c) {
      uint8_t present = 0;
      ZEL_FUZZ_CHECK(ZelDataPacket_AsInt64(packet, r, c, &row.columns[c], &present) && present,
                     LastStoreError());
    }
    made.rows.push_back(row);
  }
  ZelDataPacket_Destroy(packet);
  ZelDataSet_Destroy(set);
  made.baseline = CurrentStoreCounts();
  return made;
}

// Made at the first input; the server stays open until the process ends.
Store& TheStore() {
  static Store store = BuildStore();
  return store;
}

struct Input {
  int32_t kind = 0;
  uint8_t flags = 0;
  uint32_t maxRecords = 0;
  Disturbance disturbance = Disturbance::kNone;
  uint8_t more = 0;  // byte 2
  uint32_t minTransferTimeout = 0;
  std::string select;
  std::string condition;
  std::string bookmark;
};

std::optional<Input> Split(const uint8_t* data, size_t size) {
  if (size < 3) return std::nullopt;
  Input input;
  input.kind = data[0] & 3;
  input.flags = data[0];
  input.maxRecords = data[1];
  input.disturbance = static_cast<Disturbance>(data[2] & 3);
  input.more = data[2];
  input.minTransferTimeout = kWaits[(data[2] >> kWaitShift) & 3];
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t first = rest.find('\0');
  input.select = std::string(rest.substr(0, first));
  if (first != std::string_view::npos) {
    const size_t second = rest.find('\0', first + 1);
    input.condition = std::string(rest.substr(first + 1, second - first - 1));
    if (second != std::string_view::npos) input.bookmark = std::string(rest.substr(second + 1));
  }
  if (input.select.empty()) input.select = kDefaultSelect;
  return input;
}

const ModelRow* RowWithId(const Store& store, int64_t id) {
  for (const ModelRow& row : store.rows) {
    if (row.sampleId() == id) return &row;
  }
  return nullptr;
}

// What one accepted batch held.
struct Batch {
  uint32_t status = 0;
  uint32_t count = 0;
  std::vector<int64_t> ids;  // when the select names SampleId
};

Batch AcceptBatch(uint64_t packet, const std::string& what) {
  ZelAcceptResult result{};
  uint32_t nothing = 1;
  ZEL_FUZZ_CHECK(ZelDataPacket_AcceptEx(packet, &result, &nothing, 0xFFFFFFFF, kAcceptTimeoutMs),
                 what + ": accept failed: " + LastStoreError());
  ZEL_FUZZ_CHECK(nothing == 0, what + ": the fetch did not finish within 5 s");
  return Batch{result.status, result.count, {}};
}

// A referenced block kept past its packet, with the bytes it must still hold.
struct HeldBlock {
  const uint8_t* data;
  const std::vector<uint8_t>* written;
};

// How records are read.
struct ReadOptions {
  bool referenced = false;                 // SampleData as referenced blocks
  bool typed = false;                      // AsDateTime and AsDWord where the component uses them
  std::vector<HeldBlock>* held = nullptr;  // not null: referenced blocks are kept here
};

// Reads every column of every record and checks it against the model row of its SampleId.
void ReadRecords(const Store& store, uint64_t packet, const std::vector<Column>& columns,
                 const ReadOptions& options, Batch* batch, const std::string& what) {
  const bool referenced = options.referenced || options.held != nullptr;
  const auto idAt = std::find(columns.begin(), columns.end(), Column::kSampleId);
  for (uint32_t r = 0; r < batch->count; ++r) {
    const ModelRow* row = nullptr;
    if (idAt != columns.end()) {
      int64_t id = 0;
      uint8_t present = 0;
      ZEL_FUZZ_CHECK(ZelDataPacket_AsInt64(packet, r, static_cast<uint32_t>(idAt - columns.begin()),
                                           &id, &present) &&
                         present,
                     what + ": SampleId unreadable: " + LastStoreError());
      row = RowWithId(store, id);
      ZEL_FUZZ_CHECK(row != nullptr, what + ": a SampleId the store does not hold");
      batch->ids.push_back(id);
    }
    for (uint32_t c = 0; c < columns.size(); ++c) {
      uint8_t present = 0;
      if (columns[c] == Column::kSampleData) {
        ZelBlob blob{};
        ZEL_FUZZ_CHECK(ZelDataPacket_AsBlob(packet, r, c, referenced ? 1 : 0, &blob, &present) &&
                           present && blob.data != nullptr && blob.length >= 64,
                       what + ": SampleData unreadable: " + LastStoreError());
        const std::vector<uint8_t>* written =
            row != nullptr ? &store.samples[static_cast<size_t>(row - store.rows.data())] : nullptr;
        if (written != nullptr) {
          ZEL_FUZZ_CHECK(blob.length == written->size() &&
                             std::memcmp(blob.data, written->data(), written->size()) == 0,
                         what + ": SampleData differs from the sample written");
        }
        if (options.held != nullptr) {
          options.held->push_back({blob.data, written});
        } else if (referenced) {
          ZEL_FUZZ_CHECK(ZelDBI_ReleaseReference(blob.data), what + ": " + LastStoreError());
        }
        continue;
      }
      int64_t value = 0;
      if (options.typed && columns[c] == Column::kTime) {
        uint64_t time = 0;
        ZEL_FUZZ_CHECK(ZelDataPacket_AsDateTime(packet, r, c, &time, &present) && present,
                       what + ": Time unreadable: " + LastStoreError());
        value = static_cast<int64_t>(time);
      } else if (options.typed && columns[c] == Column::kDifferentialType) {
        uint32_t type = 0;
        ZEL_FUZZ_CHECK(ZelDataPacket_AsDWord(packet, r, c, &type, &present) && present,
                       what + ": DifferentialType unreadable: " + LastStoreError());
        value = type;
      } else {
        ZEL_FUZZ_CHECK(ZelDataPacket_AsInt64(packet, r, c, &value, &present) && present,
                       what + ": column unreadable: " + LastStoreError());
      }
      if (row != nullptr) {
        ZEL_FUZZ_CHECK(value == row->columns[static_cast<size_t>(columns[c])],
                       what + ": a column differs from the stored row");
      }
    }
  }
  // Past the last record: refused, never read.
  int64_t value = 0;
  uint8_t present = 0;
  ZEL_FUZZ_CHECK(!ZelDataPacket_AsInt64(packet, batch->count, 0, &value, &present),
                 what + ": a record past the batch was read");
}

std::string Ids(const std::vector<int64_t>& ids) {
  std::string text = "[";
  for (int64_t id : ids) text += std::to_string(id) + " ";
  return text + "]";
}

// The batch against the model: exactly when the bookmark names a stored row as the store made
// it, else within the model's rows, in order, on the bookmark's side.
void CheckBatch(const Batch& batch, const std::vector<ModelRow>& matching, int32_t kind,
                uint32_t wanted, const std::optional<RowPosition>& mark, bool exact, bool haveIds,
                const std::string& what) {
  const ModelBatch expected = ExpectedBatch(
      matching, kind, wanted, mark ? std::optional<int64_t>(mark->sampleId) : std::nullopt);
  if (exact) {
    ZEL_FUZZ_CHECK(
        batch.count == expected.ids.size(),
        what + ": " + std::to_string(batch.count) + " records, the model has " + Ids(expected.ids));
    ZEL_FUZZ_CHECK(batch.status == expected.status,
                   what + ": accept status " + std::to_string(batch.status) + ", the model's " +
                       std::to_string(expected.status) + " for " + Ids(expected.ids));
    if (haveIds) {
      ZEL_FUZZ_CHECK(batch.ids == expected.ids, what + ": delivered " + Ids(batch.ids) +
                                                    ", the model has " + Ids(expected.ids));
    }
    return;
  }
  ZEL_FUZZ_CHECK(batch.count <= wanted, what + ": more records than asked for");
  if (!haveIds) return;
  const bool descending = kind == kZelFetchBackward || kind == kZelFetchLast;
  for (size_t i = 0; i < batch.ids.size(); ++i) {
    const int64_t id = batch.ids[i];
    const bool known = std::any_of(matching.begin(), matching.end(),
                                   [id](const ModelRow& row) { return row.sampleId() == id; });
    ZEL_FUZZ_CHECK(known, what + ": delivered a row that does not match: " + Ids(batch.ids));
    if (i > 0) {
      ZEL_FUZZ_CHECK(descending ? batch.ids[i - 1] > id : batch.ids[i - 1] < id,
                     what + ": out of order: " + Ids(batch.ids));
    }
    if (mark && kind == kZelFetchOnward) ZEL_FUZZ_CHECK(id > mark->sampleId, what);
    if (mark && kind == kZelFetchBackward) ZEL_FUZZ_CHECK(id < mark->sampleId, what);
  }
}

std::vector<ModelRow> MatchingRows(const Store& store, const Condition& a, const Condition& b) {
  std::vector<ModelRow> matching;
  for (const ModelRow& row : store.rows) {
    if (Matches(row, a) && Matches(row, b)) matching.push_back(row);
  }
  return matching;
}

// Every column lookup answers by the select's numbering, whatever the name's case.
void CheckFindField(uint64_t set, const std::vector<Column>& columns) {
  for (size_t c = 0; c < kColumnCount; ++c) {
    FieldDescriptor field{};
    field.structSize = sizeof field;
    const bool found = ZelDataSet_FindField(set, &field, u"SAMPLES", kColumnNames[c], 0) != 0;
    const auto at = std::find(columns.begin(), columns.end(), static_cast<Column>(c));
    ZEL_FUZZ_CHECK(found == (at != columns.end()), "FindField and the select disagree");
    if (found) {
      ZEL_FUZZ_CHECK(field.columnNumber == static_cast<uint32_t>(at - columns.begin()),
                     "FindField numbers a column unlike the select");
    }
  }
}

ReadOptions OptionsOf(const Input& input, std::vector<HeldBlock>* held) {
  ReadOptions options;
  options.referenced = (input.flags & kReferenced) != 0;
  options.typed = (input.more & kTypedReads) != 0;
  if ((input.more & kHoldBlocks) != 0) options.held = held;
  return options;
}

bool Names(const std::vector<Column>& columns, Column column) {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

void RunExecuteSql(const Store& store, uint64_t packet, const Input& input, bool selectParses,
                   const SelectQuery& query, std::vector<HeldBlock>* held) {
  const std::u16string sql = Widen(input.select);
  const bool started = ZelDataPacket_ExecuteSqlW(packet, nullptr, sql.c_str(), 0, 2, 0, 0) != 0;
  ZEL_FUZZ_CHECK(started == selectParses,
                 std::string("ExecuteSqlW ") + (started ? "took" : "refused") + " a select that " +
                     (selectParses ? "parses: " : "does not parse: ") + LastStoreError());
  if (!started) return;
  Batch batch = AcceptBatch(packet, "ExecuteSqlW");
  ReadRecords(store, packet, query.columns, OptionsOf(input, held), &batch, "ExecuteSqlW");
  CheckBatch(batch, MatchingRows(store, query.condition, Condition{}), kZelFetchFirst,
             kExecuteRecords, std::nullopt, true, Names(query.columns, Column::kSampleId),
             "ExecuteSqlW");
}

// Runs the input's fetch on `set` (which it may destroy: *set becomes 0) and, when asked, the
// fetch that continues from its batch's bookmark.
void RunFetches(const Store& store, uint64_t* set, uint64_t packet, const Input& input,
                const SelectQuery& query, std::vector<HeldBlock>* held) {
  Condition condition;
  const bool conditionParses = ParseFetchCondition(input.condition, &condition).ok();
  std::optional<RowPosition> mark;
  bool bookmarkValid = true;
  const bool usesBookmark =
      (input.kind == kZelFetchOnward || input.kind == kZelFetchBackward) && !input.bookmark.empty();
  if (usesBookmark) {
    RowPosition position;
    bookmarkValid = DecodeBookmark(input.bookmark.data(),
                                   static_cast<uint32_t>(input.bookmark.size()), &position)
                        .ok();
    if (bookmarkValid) mark = position;
  }
  const FetchRequest request{32, input.maxRecords, 0, {0, 0, 0}, input.minTransferTimeout, 1};
  const void* bookmark = input.bookmark.empty() ? nullptr : input.bookmark.data();
  const auto bookmarkLength = static_cast<uint32_t>(input.bookmark.size());
  bool started = false;
  if ((input.flags & kWideCondition) != 0) {
    const std::u16string wide = Widen(input.condition);
    started = ZelDataPacket_FetchW(packet, *set, nullptr, wide.c_str(), input.kind, &request,
                                   bookmarkLength, bookmark) != 0;
  } else {
    started = ZelDataPacket_FetchA(packet, *set, nullptr, input.condition.c_str(), input.kind,
                                   &request, bookmarkLength, bookmark) != 0;
  }
  const bool shouldStart = conditionParses && bookmarkValid;
  ZEL_FUZZ_CHECK(started == shouldStart,
                 std::string("the fetch ") + (started ? "started" : "was refused") +
                     " (condition parses: " + (conditionParses ? "yes" : "no") +
                     ", bookmark valid: " + (bookmarkValid ? "yes" : "no") +
                     "): " + LastStoreError());
  if (!started) return;

  // Each way of ending a running fetch, and what the accept must then say.
  switch (input.disturbance) {
    case Disturbance::kNone:
      break;
    case Disturbance::kAbort: {
      ZEL_FUZZ_CHECK(ZelDataPacket_AbortEx(packet, 3), LastStoreError());
      const Batch aborted = AcceptBatch(packet, "aborted fetch");
      ZEL_FUZZ_CHECK(aborted.status == kZelAcceptAborted && aborted.count == 0,
                     "an aborted fetch was accepted with status " + std::to_string(aborted.status));
      return;
    }
    case Disturbance::kClear: {
      ZEL_FUZZ_CHECK(ZelDataPacket_Clear(packet), LastStoreError());
      const Batch cleared = AcceptBatch(packet, "cleared fetch");
      ZEL_FUZZ_CHECK(cleared.status == kZelAcceptEndOfData && cleared.count == 0,
                     "a cleared packet was accepted with status " + std::to_string(cleared.status));
      return;
    }
    case Disturbance::kDestroyDataSet:
      ZEL_FUZZ_CHECK(ZelDataSet_Destroy(*set), LastStoreError());
      *set = 0;
      break;
  }

  const uint32_t wanted =
      input.maxRecords == 0 ? kDefaultFetchRecords : std::min(input.maxRecords, kMaxFetchRecords);
  const std::vector<ModelRow> matching = MatchingRows(store, query.condition, condition);
  const bool haveIds = Names(query.columns, Column::kSampleId);
  // A bookmark the store made names a stored row with its channel and time.
  bool exact = true;
  if (mark) {
    const ModelRow* row = RowWithId(store, mark->sampleId);
    exact = row != nullptr && row->columns[1] == mark->channelId && row->columns[3] == mark->time;
  }
  Batch batch = AcceptBatch(packet, "fetch");
  if (*set == 0 && batch.status == kZelAcceptAborted) {
    // The data set went while the fetch ran: abandoned, nothing delivered.
    ZEL_FUZZ_CHECK(batch.count == 0, "an abandoned fetch delivered records");
    return;
  }
  const ReadOptions options = OptionsOf(input, held);
  ReadRecords(store, packet, query.columns, options, &batch, "fetch");
  CheckBatch(batch, matching, input.kind, wanted, mark, exact, haveIds, "fetch");

  if ((input.flags & kContinue) == 0 || batch.count == 0 || *set == 0) return;
  std::string next;
  ZEL_FUZZ_CHECK(
      ZelDataPacket_Bookmark(packet, kZelBatchBookmark, StoreBookmarkBytes, &next) && !next.empty(),
      "no batch bookmark: " + LastStoreError());
  RowPosition position;
  ZEL_FUZZ_CHECK(DecodeBookmark(next.data(), static_cast<uint32_t>(next.size()), &position).ok(),
                 "the store's own batch bookmark does not decode");
  const int32_t onward = input.kind == kZelFetchOnward || input.kind == kZelFetchFirst
                             ? kZelFetchOnward
                             : kZelFetchBackward;
  ZEL_FUZZ_CHECK(ZelDataPacket_FetchA(packet, *set, nullptr, input.condition.c_str(), onward,
                                      &request, static_cast<uint32_t>(next.size()), next.data()),
                 "the continuing fetch was refused: " + LastStoreError());
  Batch second = AcceptBatch(packet, "continuing fetch");
  ReadRecords(store, packet, query.columns, options, &second, "continuing fetch");
  ZEL_FUZZ_CHECK(RowWithId(store, position.sampleId) != nullptr,
                 "the batch bookmark names no stored row");
  CheckBatch(second, matching, onward, wanted, position, true, haveIds, "continuing fetch");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<Input> input = Split(data, size);
  if (!input) return 0;
  Store& store = TheStore();

  SelectQuery query;
  const bool selectParses = ParseSelectQuery(NarrowForParsing(Widen(input->select)), &query).ok();
  uint64_t set = 0;
  uint64_t packet = 0;
  std::vector<HeldBlock> held;
  ZEL_FUZZ_CHECK(ZelServer_CreateDataSet(store.server, &set), LastStoreError());
  ZEL_FUZZ_CHECK(ZelServer_CreateDataPacket(store.server, &packet), LastStoreError());
  if ((input->flags & kExecuteSql) != 0) {
    RunExecuteSql(store, packet, *input, selectParses, query, &held);
  } else {
    const std::u16string sql = Widen(input->select);
    const bool opened = ZelDataSet_OpenSqlW(set, sql.c_str(), 0) != 0;
    ZEL_FUZZ_CHECK(opened == selectParses,
                   std::string("OpenSqlW ") + (opened ? "took" : "refused") + " a select that " +
                       (selectParses ? "parses: " : "does not parse: ") + LastStoreError());
    if (opened) {
      CheckFindField(set, query.columns);
      RunFetches(store, &set, packet, *input, query, &held);
    }
  }
  // With no fetch outstanding an accept answers at once: an empty batch, end of data.
  ZelAcceptResult result{};
  uint32_t nothing = 1;
  ZEL_FUZZ_CHECK(ZelDataPacket_AcceptEx(packet, &result, &nothing, 0xFFFFFFFF, 0) && nothing == 0 &&
                     result.count == 0 && result.status == kZelAcceptEndOfData,
                 "an accept with no fetch outstanding: " + LastStoreError());
  ZEL_FUZZ_CHECK(ZelDataPacket_Destroy(packet), LastStoreError());
  if (set != 0) ZEL_FUZZ_CHECK(ZelDataSet_Destroy(set), LastStoreError());
  // A referenced block is the client's until it gives it back, whatever became of its packet.
  for (const HeldBlock& block : held) {
    if (block.written != nullptr) {
      ZEL_FUZZ_CHECK(std::memcmp(block.data, block.written->data(), block.written->size()) == 0,
                     "a referenced block changed after its packet went");
    }
    ZEL_FUZZ_CHECK(ZelDBI_ReleaseReference(block.data), LastStoreError());
    ZEL_FUZZ_CHECK(!ZelDBI_ReleaseReference(block.data), "a block was given back twice");
  }
  ZEL_FUZZ_CHECK(
      CurrentStoreCounts() == store.baseline,
      "left behind: " + Describe(CurrentStoreCounts()) + " instead of " + Describe(store.baseline));
  return 0;
}

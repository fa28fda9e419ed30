// The C interface of the recording database library libZelDBI: server, data set, data packet
// and live stream handles, the recorder that writes samples, and the hooks for tests.
//
// Handles are uint64_t values, 0 meaning none. Every function returns a status byte, non-zero
// for success; a failing function sets the calling thread's error record (ZelDBIGetLastError).
// Wait handles (HANDLE) are platform events owned by the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "outside/sample_records.h"
#include "platform/export.h"
#include "platform/win_types.h"

// The error record of the last failure on this thread (40 bytes). The texts stay valid until
// the thread's next failing call; callers copy them at once.
struct ZelDBIError {
  uint32_t errorClass;          // error class
  uint32_t errorCode;           // error code within the class
  const char* className;        // narrow class name of the error
  uint64_t reserved;            // not read
  const char16_t* description;  // wide description
  const char* detail;           // narrow second text
};

// One column of a data set, filled by ZelDataSet_FindField (112 bytes).
struct FieldDescriptor {
  uint32_t structSize;    // 112
  uint32_t dataType;      // the library's column type number
  uint32_t dataSize;      // bytes of a fixed-size value, 0 for blobs
  uint32_t columnNumber;  // column argument of the row reads
  char16_t name[48];      // the column's name as the store spells it, NUL-terminated
};

// A fetch request (32 bytes).
struct FetchRequest {
  uint32_t structSize;          // 32
  uint32_t maxRecords;          // most records one fetch delivers; 0 lets the library choose
  uint32_t option;              // passed through by the transfer; 0 in playback
  uint32_t reserved[3];         // 0
  uint32_t minTransferTimeout;  // ms an empty fetch waits for new rows to be recorded
  uint32_t version;             // 1
};

// Fetch kinds of ZelDataPacket_FetchW/FetchA.
enum ZelFetchKind : int32_t {
  kZelFetchOnward = 0,    // rows after the bookmark, ascending
  kZelFetchBackward = 1,  // rows before the bookmark, descending
  kZelFetchFirst = 2,     // the first rows that match, ascending
  kZelFetchLast = 3,      // the last match and those before it, descending
};

// Accept statuses.
inline constexpr uint32_t kZelAcceptBeginOfData = 1;
inline constexpr uint32_t kZelAcceptEndOfData = 2;
inline constexpr uint32_t kZelAcceptAborted = 0x7FFFFFFF;

// What ZelDataPacket_Accept/AcceptEx fill.
struct ZelAcceptResult {
  uint32_t status;  // 1 begin of data, 2 end of data, 0x7FFFFFFF aborted, other: plain batch
  uint32_t count;   // records in the packet
};

// A data block of one column (16 bytes). With a reference the block is a private, writable
// copy, valid until ZelDBI_ReleaseReference(data).
struct ZelBlob {
  uint32_t length;  // bytes
  uint32_t padding;
  uint8_t* data;
};

// Receives a bookmark's bytes, synchronously, during ZelDataPacket_Bookmark.
typedef void (*ZelBookmarkCallback)(void* target, const void* bytes, uint32_t length);

// Record index naming a packet's whole batch in ZelDataPacket_Bookmark.
inline constexpr uint32_t kZelBatchBookmark = 0xFFFFFFFF;

// Names what a live stream carries (24 bytes).
struct LiveOpenRequest {
  uint64_t structSize;  // 24
  uint64_t kind;        // 1: the pictures of one channel
  int64_t channelId;    // the channel
};

// Parameters of a live stream (24 bytes), at open and for later changes.
struct StreamParameters {
  uint32_t structSize;     // 24
  uint32_t value1;         // client value, passed on to the recorder
  uint32_t value2;         // client value, passed on to the recorder
  uint32_t reserved0;      // 0
  uint8_t flag1;           // 1
  uint8_t flag2;           // 1 continuous stream, 0 one peek
  uint16_t reserved1;      // 0
  uint32_t frameInterval;  // ms between pictures the viewer wants; 0 in a change: unchanged
};

// One live picture (64 bytes), filled by ZelLiveStream_GetData, valid until DoneData.
struct LiveDataRecord {
  uint32_t structSize;   // set to 64 by the caller before every fetch
  uint32_t streamFlags;  // filled by the library
  int64_t sampleId;      // filled by the library: the sample's id in the store
  uint64_t timeStamp;    // filled by the library: the picture's time
  uint64_t requestKind;  // set to 8 by the caller before every fetch
  FrameRef frame;        // the picture; null pointers when the record carries none
};

static_assert(sizeof(ZelDBIError) == 40);
static_assert(offsetof(ZelDBIError, className) == 8);
static_assert(offsetof(ZelDBIError, description) == 24);
static_assert(offsetof(ZelDBIError, detail) == 32);
static_assert(sizeof(FieldDescriptor) == 112);
static_assert(offsetof(FieldDescriptor, columnNumber) == 12);
static_assert(sizeof(FetchRequest) == 32);
static_assert(offsetof(FetchRequest, minTransferTimeout) == 24);
static_assert(sizeof(ZelAcceptResult) == 8);
static_assert(sizeof(ZelBlob) == 16);
static_assert(offsetof(ZelBlob, data) == 8);
static_assert(sizeof(LiveOpenRequest) == 24);
static_assert(sizeof(StreamParameters) == 24);
static_assert(offsetof(StreamParameters, flag1) == 16);
static_assert(offsetof(StreamParameters, flag2) == 17);
static_assert(offsetof(StreamParameters, frameInterval) == 20);
static_assert(sizeof(LiveDataRecord) == 64);
static_assert(offsetof(LiveDataRecord, requestKind) == 24);
static_assert(offsetof(LiveDataRecord, frame) == 32);

extern "C" {

// --- Errors and blocks -------------------------------------------------------------------

// Fills `error` with this thread's last failure; 0 when there is no record (or error is null).
ZEL_EXPORT uint8_t ZelDBIGetLastError(ZelDBIError* error);

// Gives back one reference on a data block from ZelDataPacket_AsBlob (its data address).
ZEL_EXPORT uint8_t ZelDBI_ReleaseReference(const void* block);

// --- Server ------------------------------------------------------------------------------

// Opens a store: a file path or "sqlite:PATH" (existing store), "sqlite:PATH?create" (made when
// missing), "postgresql://..." (libpq). The server holds one reference.
ZEL_EXPORT uint8_t ZelServer_Open(const char* connection, uint64_t* server);

// Takes and gives back a reference on the server; the last one closes the store.
ZEL_EXPORT uint8_t ZelServer_AddRef(uint64_t server);
ZEL_EXPORT uint8_t ZelServer_Destroy(uint64_t server);

// Connection state. With `changeEvent` non-null it receives a fresh manual-reset event, owned
// by the library until the server is destroyed, set at the next change of the state.
ZEL_EXPORT uint8_t ZelServer_Connected(uint64_t server, uint8_t* connected, HANDLE* changeEvent);

// New handles of each kind on the server.
ZEL_EXPORT uint8_t ZelServer_CreateDataSet(uint64_t server, uint64_t* dataSet);
ZEL_EXPORT uint8_t ZelServer_CreateDataPacket(uint64_t server, uint64_t* dataPacket);
ZEL_EXPORT uint8_t ZelServer_CreateLiveStream(uint64_t server, uint64_t* liveStream);

// --- Data set ----------------------------------------------------------------------------

// The data set now describes the rows of `sql` ("select ... from Samples [with condition]").
// `options` is 0.
ZEL_EXPORT uint8_t ZelDataSet_OpenSqlW(uint64_t dataSet, const char16_t* sql, uint32_t options);

// Describes column `column` of table `table` (names matched whatever their case). `options` 0.
ZEL_EXPORT uint8_t ZelDataSet_FindField(uint64_t dataSet, FieldDescriptor* descriptor,
                                        const char16_t* table, const char16_t* column,
                                        uint32_t options);

// End of use: Close forgets the query; Destroy frees the handle (abandoning fetches on it).
ZEL_EXPORT uint8_t ZelDataSet_Close(uint64_t dataSet);
ZEL_EXPORT uint8_t ZelDataSet_Destroy(uint64_t dataSet);

// --- Data packet -------------------------------------------------------------------------

// Runs a select into the packet asynchronously; `waitHandle` receives the packet's fetch
// handle, set when the rows are ready. The component passes (0, 2, 0, 0): fetch kind 2, at
// most 32 rows, columns numbered in the order the select names them.
ZEL_EXPORT uint8_t ZelDataPacket_ExecuteSqlW(uint64_t dataPacket, HANDLE* waitHandle,
                                             const char16_t* sql, uint32_t options, int32_t kind,
                                             uint32_t reserved1, uint32_t reserved2);

// Fetches rows of `dataSet` that match `condition` (null or empty: all) by `kind`, starting at
// the bookmark (length 0 and null: none), asynchronously. `waitHandle` receives the packet's
// fetch handle, set when the batch is ready.
ZEL_EXPORT uint8_t ZelDataPacket_FetchW(uint64_t dataPacket, uint64_t dataSet, HANDLE* waitHandle,
                                        const char16_t* condition, int32_t kind,
                                        const FetchRequest* request, uint32_t bookmarkLength,
                                        const void* bookmark);
ZEL_EXPORT uint8_t ZelDataPacket_FetchA(uint64_t dataPacket, uint64_t dataSet, HANDLE* waitHandle,
                                        const char* condition, int32_t kind,
                                        const FetchRequest* request, uint32_t bookmarkLength,
                                        const void* bookmark);

// Takes the fetched batch, waiting up to `timeoutMs` (0xFFFFFFFF: no limit) for the
// outstanding fetch; with none outstanding answers at once with an empty batch of status 2.
// Accept: *accepted non-zero when a batch was taken. AcceptEx: *nothingTaken non-zero when
// nothing was taken; `reserved` is all bits set. A time-out is not a failure.
ZEL_EXPORT uint8_t ZelDataPacket_Accept(uint64_t dataPacket, ZelAcceptResult* result,
                                        uint8_t* accepted, uint32_t timeoutMs);
ZEL_EXPORT uint8_t ZelDataPacket_AcceptEx(uint64_t dataPacket, ZelAcceptResult* result,
                                          uint32_t* nothingTaken, uint32_t reserved,
                                          uint32_t timeoutMs);

// Gives up the outstanding fetch (its accept then reports status 0x7FFFFFFF); `mode` is 3.
ZEL_EXPORT uint8_t ZelDataPacket_AbortEx(uint64_t dataPacket, uint32_t mode);
// Empties the packet (and gives up any outstanding fetch).
ZEL_EXPORT uint8_t ZelDataPacket_Clear(uint64_t dataPacket);

// Hands the position of record `recordIndex`, or of the whole batch (kZelBatchBookmark), to
// `callback(target, bytes, length)` before it returns.
ZEL_EXPORT uint8_t ZelDataPacket_Bookmark(uint64_t dataPacket, uint32_t recordIndex,
                                          ZelBookmarkCallback callback, void* target);

// One column of one record. *present is non-zero when the row has a value; a missing value
// zeroes the output.
ZEL_EXPORT uint8_t ZelDataPacket_AsDateTime(uint64_t dataPacket, uint32_t recordIndex,
                                            uint32_t column, uint64_t* value, uint8_t* present);
ZEL_EXPORT uint8_t ZelDataPacket_AsDWord(uint64_t dataPacket, uint32_t recordIndex, uint32_t column,
                                         uint32_t* value, uint8_t* present);
ZEL_EXPORT uint8_t ZelDataPacket_AsInt64(uint64_t dataPacket, uint32_t recordIndex, uint32_t column,
                                         int64_t* value, uint8_t* present);

// A data block of one column. `referenced` 1: a counted private copy, given back with
// ZelDBI_ReleaseReference(block->data).
ZEL_EXPORT uint8_t ZelDataPacket_AsBlob(uint64_t dataPacket, uint32_t recordIndex, uint32_t column,
                                        uint32_t referenced, ZelBlob* block, uint8_t* present);

// End of use of a packet; an outstanding fetch is abandoned and its blocks released.
ZEL_EXPORT uint8_t ZelDataPacket_Destroy(uint64_t dataPacket);

// --- Live stream -------------------------------------------------------------------------

// Opens the stream of `request->channelId`; `dataEvent` receives a manual-reset event, set
// while pictures are queued. `reserved` is null; *openMode is 3.
ZEL_EXPORT uint8_t ZelLiveStream_Open(uint64_t liveStream, const LiveOpenRequest* request,
                                      const void* reserved, HANDLE* dataEvent,
                                      const uint32_t* openMode, const StreamParameters* params);
// Pictures start flowing / stop flowing.
ZEL_EXPORT uint8_t ZelLiveStream_Start(uint64_t liveStream);
ZEL_EXPORT uint8_t ZelLiveStream_Stop(uint64_t liveStream);
// Ends the stream's use of the channel; `discard` non-zero drops queued pictures.
ZEL_EXPORT uint8_t ZelLiveStream_Close(uint64_t liveStream, uint8_t discard);
ZEL_EXPORT uint8_t ZelLiveStream_Destroy(uint64_t liveStream);
// Queues the channel's newest stored key frame once (nothing when there is none).
ZEL_EXPORT uint8_t ZelLiveStream_PeekPicture(uint64_t liveStream);
// Takes the oldest queued picture: *gotData 0 when none; otherwise `record` holds it until
// ZelLiveStream_DoneData.
ZEL_EXPORT uint8_t ZelLiveStream_GetData(uint64_t liveStream, uint8_t* gotData,
                                         LiveDataRecord* record);
// Gives a fetched picture back. The component passes (record, 1, 0, 0).
ZEL_EXPORT uint8_t ZelLiveStream_DoneData(uint64_t liveStream, LiveDataRecord* record,
                                          uint8_t release, uint32_t reserved1, uint32_t reserved2);
// Changes the parameters of a running stream (kept per stream, visible to the recorder).
ZEL_EXPORT uint8_t ZelLiveStream_ModifyStreamParameter(uint64_t liveStream,
                                                       const StreamParameters* params);

// --- Recorder (writes samples) -----------------------------------------------------------

ZEL_EXPORT uint8_t ZelRecorder_Create(uint64_t server, int64_t channelId, uint64_t* recorder);
// Writes one whole sample (SampleHeader, PictureInfo, payload). Time comes from the picture's
// time stamp, DifferentialType from the PictureInfo, BackLink from the channel's last key
// frame. Refused with nothing written: a malformed sample, a differential picture before any
// key frame, a time earlier than the channel's newest sample.
ZEL_EXPORT uint8_t ZelRecorder_Write(uint64_t recorder, const void* sample, uint32_t length,
                                     int64_t* sampleId);
// The parameters of the channel's live streams that receive pictures (started, or asked for a
// peek), as viewers last set them: up to `capacity` records into `params`, their number into
// *count. A stream that is only open receives nothing yet and is not counted.
ZEL_EXPORT uint8_t ZelRecorder_GetStreamParameters(uint64_t recorder, StreamParameters* params,
                                                   uint32_t capacity, uint32_t* count);
ZEL_EXPORT uint8_t ZelRecorder_Destroy(uint64_t recorder);

// --- For tests ---------------------------------------------------------------------------

// Makes the nth next call of `function` (its exported name) fail; nth 0 clears the hook.
ZEL_EXPORT void ZelDBITest_FailCall(const char* function, uint32_t nth);
// Reports the handles and data blocks alive in the process.
ZEL_EXPORT void ZelDBITest_Counts(uint64_t* openHandles, uint64_t* outstandingBlocks);
// Stores opened from now on keep a clock that runs with the steady clock and that
// ZelDBITest_AdvanceClock moves on (driven 1), or the steady clock (driven 0). A store keeps
// the clock it was opened with.
ZEL_EXPORT void ZelDBITest_DriveClock(uint8_t driven);
// Moves that clock on by `milliseconds`: the stores' time-outs that it reaches (waits for new
// rows, accept time-outs, idle fetch workers, the monitor's period) end as if the time had passed.
ZEL_EXPORT void ZelDBITest_AdvanceClock(uint32_t milliseconds);

}  // extern "C"

// --- Our additions: channel summaries for hosts --------------------------------------------

// What the store holds of one channel's pictures (media class 0), 112 bytes. Times are store
// time values (UTC milliseconds since 1601 in the low 48 bits).
struct ZelChannelSummary {
  int64_t channelId;
  uint64_t firstTime;               // time of the channel's oldest sample
  uint64_t lastTime;                // time of its newest sample
  uint64_t samples;                 // samples of the channel
  uint64_t keyFrames;               // of which key frames (DifferentialType 0)
  uint64_t bytes;                   // bytes of SampleData, headers included
  int64_t firstSampleId;            // smallest SampleId of the channel
  int64_t lastSampleId;             // largest SampleId
  int64_t firstKeyFrameId;          // SampleId of the oldest key frame, 0 when there is none
  int64_t lastKeyFrameId;           // SampleId of the newest key frame, 0 when there is none
  uint64_t gaps;                    // pauses between consecutive samples above the threshold
  uint64_t gapMilliseconds;         // their total length
  uint64_t longestGapMilliseconds;  // the longest pause, 0 when there is none
  uint64_t longestGapStart;         // time of the sample before the longest pause
};

static_assert(sizeof(ZelChannelSummary) == 112);
// Pauses longer than this are kept in the store's summary table as they are recorded.
inline constexpr uint32_t kZelSummaryGapThresholdMs = 2000;
static_assert(offsetof(ZelChannelSummary, firstTime) == 8);
static_assert(offsetof(ZelChannelSummary, bytes) == 40);
static_assert(offsetof(ZelChannelSummary, firstSampleId) == 48);
static_assert(offsetof(ZelChannelSummary, gaps) == 80);
static_assert(offsetof(ZelChannelSummary, longestGapStart) == 104);

extern "C" {

// Summaries of every channel in the store, in ascending channel order: up to `capacity`
// records into `summaries` (null allowed when capacity is 0), the number of channels into
// *count. A gap is a pause between two consecutive samples of a channel (ordered by time)
// longer than `gapThresholdMs`. The figures come from the store's channel summary table and the
// ends of its indexes, touching no sample row, with a gap threshold of at least
// kZelSummaryGapThresholdMs; a channel whose table row is missing or stale (and a smaller
// threshold) is counted from its rows. The store is not changed.
ZEL_EXPORT uint8_t ZelServer_GetChannelSummaries(uint64_t server, uint32_t gapThresholdMs,
                                                 ZelChannelSummary* summaries, uint32_t capacity,
                                                 uint32_t* count);
// The summary of one channel, as ZelServer_GetChannelSummaries gives it; *found 0 (and the
// summary untouched) when the channel holds no picture.
ZEL_EXPORT uint8_t ZelServer_GetChannelSummary(uint64_t server, int64_t channelId,
                                               uint32_t gapThresholdMs, ZelChannelSummary* summary,
                                               uint8_t* found);

}  // extern "C"

// --- Our additions: retention -------------------------------------------------------------

// What to delete: the oldest whole groups of pictures (a key frame and the differential
// pictures up to the next one) of a channel, or of every channel, 48 bytes.
struct ZelPruneRequest {
  int64_t channelId;              // one channel; 0: every channel
  uint64_t olderThan;             // groups that begin before this store time go; 0: no age limit
  uint64_t maxBytes;              // the oldest groups go while a channel holds more; 0: no limit
  uint64_t bytesToFree;           // the oldest groups of the store go until this many bytes
                                  // went (oldest first over the channels); 0: none
  uint32_t groupsPerTransaction;  // groups deleted in one transaction at most; 0: 16
  uint8_t dryRun;                 // non-zero: report what would go, delete nothing
  uint8_t reserved[11];           // 0
};

// What went (or, in a dry run, would go), 48 bytes.
struct ZelPruneReport {
  uint64_t samples;       // pictures deleted
  uint64_t keyFrames;     // of which key frames: the groups deleted
  uint64_t bytes;         // bytes of SampleData deleted
  uint64_t transactions;  // write transactions committed
  uint64_t oldestLeft;    // store time of the oldest picture left in the channels touched, 0: none
  uint64_t channels;      // channels that lost pictures
};

static_assert(sizeof(ZelPruneRequest) == 48);
static_assert(offsetof(ZelPruneRequest, groupsPerTransaction) == 32);
static_assert(sizeof(ZelPruneReport) == 48);

extern "C" {

// Deletes the oldest whole groups of pictures that `request` names, in small transactions that
// take turns with recorders. A differential picture never loses its key frame; the newest group
// of a channel goes only by age, and never while it holds the store's newest sample. The channel
// summary tables are kept true in each transaction.
ZEL_EXPORT uint8_t ZelServer_Prune(uint64_t server, const ZelPruneRequest* request,
                                   ZelPruneReport* report);
// Bytes the store holds free for new samples without growing on disk (an SQLite store's free
// pages); 0 for a store whose disk is not visible from here (PostgreSQL).
ZEL_EXPORT uint8_t ZelServer_GetReusableBytes(uint64_t server, uint64_t* bytes);

}  // extern "C"

// Writes the seed corpus of every fuzz target into a directory, one folder per target: the
// query texts the component sends and some the parser refuses, fetch inputs with bookmarks of
// the store query target's rows, whole samples, settings files, time values with their modes
// and texts, and real encoded pictures of each codec type.
//
// Usage: fuzz_make_corpus OUTPUT_DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "database/sample_query.h"
#include "dbi/bookmark.h"
#include "foundation/orlib_date_time.h"
#include "media/tools/test_pattern.h"
#include "outside/sample_records.h"
#include "outside/zel_media.h"
#include "platform/time.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::string;

// Milliseconds counted from 1601/01/01 00:00. The decoder target stamps its pictures with the same
// number, 40 ms apart.
constexpr uint64_t kBaseTime = 13259307967089ull;  // 2021/03/04 05:06:07,089

// Writes the seeds of one target into a folder named after it and numbers them from 0 in the order
// of the Add calls. A rerun overwrites files of the same number, but files with higher numbers
// from a longer earlier run stay.
class CorpusWriter {
 public:
  CorpusWriter(const fs::path& root, const std::string& target) : dir_(root / target) {
    // Makes missing parent folders too and accepts a folder that already exists. A failure throws,
    // and no caller here catches it.
    fs::create_directories(dir_);
  }
  void Add(const Bytes& bytes) {
    char name[32];
    // The number has at least three digits and grows past 999, and 32 characters hold it for any
    // int.
    std::snprintf(name, sizeof name, "seed-%03d", count_++);
    std::ofstream file(dir_ / name, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      std::fprintf(stderr, "fuzz_make_corpus: cannot write %s\n", (dir_ / name).c_str());
      std::exit(1);
    }
  }
  int count() const { return count_; }

 private:
  fs::path dir_;
  int count_ = 0;
};

// Keeps only the low byte of each code unit, so the text survives unchanged only where every unit
// is below 256.
std::string Ascii(std::u16string_view text) {
  std::string narrow;
  for (char16_t c : text) narrow += static_cast<char>(c);
  return narrow;
}

// Turns each byte into one little-endian code unit by putting a zero byte after it: "S" becomes 53
// 00. With withMark the byte order mark FF FE goes first.
Bytes Utf16Le(std::string_view text, bool withMark) {
  Bytes bytes = withMark ? "\xFF\xFE" : "";
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// Appends the value's own memory, in the byte order of this machine and with any padding the type
// has. T must therefore be trivially copyable, and a target reading the seed must expect the same
// layout.
template <class T>
void Put(Bytes& bytes, const T& value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

Orlib::TOrlibDateTime At(uint64_t ms) {
  Orlib::TOrlibDateTime time;
  time.value = ms;
  return time;
}

// The select queries and fetch conditions of playback and transfer, exactly as the component
// builds them.
std::vector<std::string> ComponentSelects() {
  // Lies 200 ms after the start time used below. Both transfer queries are built once with null
  // and once with this time, so that each form has a seed.
  const Orlib::TOrlibDateTime until = At(kBaseTime + 280);
  return {
      Ascii(Zel::ChannelSampleQuery(12)),
      Ascii(Zel::ChannelSampleQuery(0)),
      Ascii(Zel::ChannelSampleQuery(-1)),
      Ascii(Zel::TransferIdQuery(12, At(kBaseTime + 80), nullptr)),
      Ascii(Zel::TransferIdQuery(12, At(kBaseTime + 80), &until)),
      Ascii(Zel::TransferSampleQuery(12, 5, nullptr)),
      Ascii(Zel::TransferSampleQuery(12, 5, &until)),
      "select * from Samples",
      "select time,SAMPLEDATA , sampleid from Samples",
  };
}

// StoreQueryCorpus picks flags and bookmarks by running position, so inserting a condition
// anywhere but at the end changes the seeds of all conditions after it.
std::vector<std::string> ComponentConditions() {
  const std::u16string filter(Zel::SampleSql::kKeyFrameFilter);
  return {
      "",
      Ascii(filter),
      Ascii(Zel::TimeStepText(filter, true, At(kBaseTime + 200))),
      Ascii(Zel::TimeStepText(filter, false, At(kBaseTime + 1000))),
      Ascii(Zel::LocateCondition(7)),
      Ascii(Zel::BackLinkRangeCondition(5, 11)),
      Ascii(Zel::TransferKeyFrameCondition(At(kBaseTime + 40))),
  };
}

void QueryParserCorpus(const fs::path& root) {
  CorpusWriter out(root, "fuzz_query_parser");
  for (const std::string& text : ComponentSelects()) out.Add(text);
  for (const std::string& text : ComponentConditions()) out.Add(text);
  // Texts the language refuses, each for its own reason.
  for (const char* text : {
           "WITH samples.CHANNELID <> -3",
           "Time<5 AND BackLink <= 7 and Mediaclass>0 And UTC ( Time ) > 1",
           "\tSampleId\n=\r\n-9223372036854775808",
           "SampleId between [ 9 , -2 ]",
           "Time = \"1601/01/01 00:00:00,000\"",
           "Samples.Foo=1",
           "UTC(SampleId)>=1",
           "SampleData=1",
           "Time>=\"2021/02/29 05:06:07,089\"",
           "Time>=\"2021/03/04 05:06:07.089\"",
           "SampleId=9223372036854775808",
           "SampleId=12abc",
           "select * from Samples; drop table Samples",
           "select * from Samples where SampleId=1",
       }) {
    // Some texts sit right at a limit: 9223372036854775808 is one more than a signed 64-bit
    // integer holds, -9223372036854775808 is the least it holds, and 2021 has no 29 February.
    out.Add(text);
  }
  // The wide interface's form of two of them.
  out.Add(Utf16Le(Ascii(Zel::ChannelSampleQuery(12)), false));
  // The byte E4 becomes the code unit 00E4, which puts a letter outside ASCII into a column name.
  out.Add(Utf16Le("SampleId=1 and Zeit\xE4=2", false));
  std::printf("fuzz_query_parser: %d seeds\n", out.count());
}

// Inputs of the store query target: kind and flags, maxRecords, more flags, select, condition,
// bookmark.
Bytes FetchInput(uint8_t flags, uint8_t maxRecords, uint8_t more, const std::string& select,
                 const std::string& condition, const Bytes& bookmark) {
  Bytes bytes;
  bytes += static_cast<char>(flags);
  bytes += static_cast<char>(maxRecords);
  bytes += static_cast<char>(more);
  bytes += select;
  bytes += '\0';
  bytes += condition;
  // The zero byte that ends the condition is written only when a bookmark follows. Select and
  // condition must hold no zero byte themselves, while the bookmark may, because it runs to the
  // end of the input. With all three empty the input is 4 bytes long.
  if (!bookmark.empty()) {
    bytes += '\0';
    bytes += bookmark;
  }
  return bytes;
}

// Uses the component's own encoder, so the seeds follow any change of the bookmark format when the
// corpus is made again.
Bytes Bookmark(int64_t sampleId, int64_t channel, uint64_t time) {
  const std::vector<uint8_t> bytes =
      Zel::DBI::EncodeBookmark({sampleId, channel, static_cast<int64_t>(time)});
  return Bytes(bytes.begin(), bytes.end());
}

void StoreQueryCorpus(const fs::path& root) {
  CorpusWriter out(root, "fuzz_store_query");
  const std::vector<std::string> selects = ComponentSelects();
  const std::vector<std::string> conditions = ComponentConditions();
  // The store holds 48 rows; rows 1, 5 and 6 are channel 12's first three, row 2 channel 0's.
  const Bytes marks[] = {Bytes(), Bookmark(5, 12, kBaseTime + 160), Bookmark(2, 0, kBaseTime + 40),
                         Bookmark(40, 12, kBaseTime + 1)};
  // Counts the pairs of condition and kind. The inner loop runs four times, so n % 4 always equals
  // kind: the row limit and the bookmark go with the kind, while the tests by 3, 5, 6, 7 and 9
  // drift across the conditions.
  int n = 0;
  for (const std::string& condition : conditions) {
    for (uint8_t kind = 0; kind < 4; ++kind) {
      const uint8_t flags = static_cast<uint8_t>(
          kind | ((n % 3 == 0) ? 0x08 : 0) | ((n % 4 == 1) ? 0x20 : 0) | ((n % 5 == 2) ? 0x04 : 0));
      const uint8_t maxRecords = static_cast<uint8_t>(n % 4 == 0 ? 1 : n % 4 == 1 ? 0 : 3);
      // No disturbance mostly; an abort, a clear, a destroyed data set, held blocks, waits
      // and typed reads now and then.
      const uint8_t more = static_cast<uint8_t>((n % 7 == 3 ? n % 4 : 0) | (n % 6 == 1 ? 0x04 : 0) |
                                                (n % 9 == 4 ? 0x18 : 0) | (n % 2 ? 0x20 : 0));
      // For n = 13 this is the fourth condition with kind 1: flags 0x21, since only n % 4 == 1
      // holds, maxRecords 0, more 0x3C (0x04, 0x18 and 0x20) and the bookmark of row 5.
      out.Add(FetchInput(flags, maxRecords, more, "", condition, marks[n % 4]));
      ++n;
    }
  }
  for (const std::string& select : selects) {
    out.Add(FetchInput(0x02, 4, 0x00, select, "", Bytes()));
    // The low two bits of 0x30 are 0, so this is kind 0. Bit 0x10 of the flags is set in none of
    // the seeds of the loop above.
    out.Add(FetchInput(0x30, 0, 0x24, select, "", Bytes()));
  }
  std::printf("fuzz_store_query: %d seeds\n", out.count());
}

// The two lengths are only what the header claims, while bytes is the real size, so a seed can
// contradict itself. Claiming 96 in a block of 128 leaves 32 bytes of filler after the stated end.
Bytes RawSample(uint8_t kind, uint16_t headerLength, uint32_t sampleLength, size_t bytes,
                uint8_t differentialType) {
  Bytes sample(bytes, '\x5A');
  SampleHeader header{};
  header.headerKind = kind;
  header.codecType = kCodecH264;
  header.headerLength = headerLength;
  header.sampleLength = sampleLength;
  PictureInfo picture{};
  picture.timeStamp = kBaseTime;
  picture.width = 96;
  picture.height = 64;
  picture.differentialType = differentialType;
  // Cuts the header short when the block is smaller than it, so the copy stays inside the block.
  std::memcpy(sample.data(), &header, std::min(sample.size(), sizeof header));
  // The description goes to offset 24 and is left out of blocks under 64 bytes. It must fit the 40
  // bytes between 24 and 64.
  if (sample.size() >= 64) std::memcpy(sample.data() + 24, &picture, sizeof picture);
  return sample;
}

// Encodes a short test sequence, three pictures at a key interval of 2, so it reaches past the
// first interval. The size of 96 by 64 is the one the decoder target writes into its picture
// descriptions, so the two should change together. A codec that yields no pictures ends the
// program instead of leaving its seeds out unnoticed.
std::vector<Zel::Media::Sample> Pictures(uint8_t codecType) {
  Zel::Media::TestPattern::Options options;
  options.width = 96;
  options.height = 64;
  options.codecType = codecType;
  options.frames = 3;
  options.keyInterval = 2;
  options.startTime = kBaseTime;
  std::vector<Zel::Media::Sample> samples;
  const Zel::Media::Status status = Zel::Media::TestPattern::Generate(options, &samples);
  if (!status.ok()) {
    std::fprintf(stderr, "fuzz_make_corpus: no pictures of codec type %u: %s\n", codecType,
                 status.message().c_str());
    std::exit(1);
  }
  return samples;
}

void SampleReaderCorpus(const fs::path& root) {
  CorpusWriter out(root, "fuzz_sample_reader");
  for (Zel::Media::Sample& sample : Pictures(kCodecH264)) {
    // The whole sample goes in, header included, whereas the decoder seeds take only the payload.
    out.Add(Bytes(sample.bytes().begin(), sample.bytes().end()));
  }
  out.Add(RawSample(0, 64, 64, 64, 0));   // header only, payload empty
  out.Add(RawSample(1, 56, 80, 80, 0));   // the short header kind
  out.Add(RawSample(0, 64, 96, 128, 0));  // shorter than its block: the reader takes it
  out.Add(RawSample(0, 64, 96, 96, 1));   // a differential picture
  out.Add(RawSample(0, 64, 64, 24, 0));   // a header without its picture description
  out.Add(RawSample(2, 64, 96, 96, 0));   // an unknown header kind
  out.Add(RawSample(0, 200, 96, 96, 0));  // a header longer than the sample
  std::printf("fuzz_sample_reader: %d seeds\n", out.count());
}

void RegistryCorpus(const fs::path& root) {
  CorpusWriter out(root, "fuzz_registry_file");
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer]\r\n";
  // These are the streamer's built-in defaults in hexadecimal: 20 is 32, 3e8 is 1000, 19 is 25 and
  // 7d is 125.
  const std::string settings = header + "; settings of the playback component\r\n" + key +
                               "\"NumRecords\"=dword:00000020\r\n"
                               "\"tWaitLocationCommand\"=dword:000003e8\r\n"
                               "\"tSQlMinTransferTimeout\"=dword:000003e8\r\n"
                               "\"PresendMinLvl\"=dword:00000019\r\n"
                               "\"PresendMaxLvl\"=dword:0000007d\r\n";
  out.Add(settings);
  // The same settings twice more, behind a UTF-8 byte order mark and then as UTF-16 with its own
  // mark, to reach each way of detecting the encoding.
  out.Add("\xEF\xBB\xBF" + settings);
  out.Add(Utf16Le(settings, true));
  // Gives the settings in other value types: a string with leading blanks, an expandable string, a
  // 64-bit number, a big-endian number, whose 19 therefore comes last, and plain binary. The @
  // line is the key's default value, with escaped quotes and backslashes.
  out.Add(header + key +
          "\"NumRecords\"=\"  48\"\r\n"
          "\"tWaitLocationCommand\"=hex(2):25,00,5a,00,45,00,4c,00,5f,00,46,00,55,00,5a,00,5a,00,"
          "5f,00,4e,00,55,00,4d,00,42,00,45,00,52,00,25,00,00,00\r\n"
          "\"tSQlMinTransferTimeout\"=hex(b):e8,03,00,00,00,00,00,00\r\n"
          "\"PresendMinLvl\"=hex(5):00,00,00,19\r\n"
          "\"PresendMaxLvl\"=hex:7d,00,00,00\r\n"
          "@=\"default \\\"quoted\\\" \\\\ value\"\r\n");
  // The backslash at the line end carries the hex list on to the next line. A lone minus after the
  // equals sign deletes a value, and hex(7) is a list of strings.
  out.Add(header + key +
          "\"NumRecords\"=hex(2):25,00,5a,00,45,00,4c,00,5f,00,46,00,55,00,5a,00,5a,00,5f,00,\\\r\n"
          "  4c,00,4f,00,4e,00,47,00,25,00,00,00\r\n"
          "\"PresendMinLvl\"=-\r\n"
          "\"PresendMaxLvl\"=hex(7):31,00,00,00,32,00,00,00,00,00\r\n");
  // A dword of fewer than eight digits, then a key with a leading minus, which deletes an ancestor
  // of the settings key just written, then a value without bytes under another root.
  out.Add(header + key +
          "\"NumRecords\"=dword:40\r\n\r\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik]\r\n" +
          "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"x\"=hex:\r\n");
  // The key ends in a backslash, and fffffffb is -5 as a signed 32-bit number, below the minimum
  // of 1 that the streamer accepts for NumRecords.
  out.Add(header +
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik\\Zel\\ZelTCServer\\]\r\n"
          "\"NumRecords\"=dword:fffffffb ; a comment\r\n");
  out.Add("Windows Registry Editor Version 4.00\r\n" + key);
  // Nine digits are one more than a dword holds, and zz is no hexadecimal type number.
  out.Add(header + key + "\"NumRecords\"=dword:123456789\r\n\"bad\"=hex(zz):00\r\n");
  std::printf("fuzz_registry_file: %d seeds\n", out.count());
}

// Puts the fields one by one so that no padding comes between them: 8 + 4 + 16 + 1 + 8 = 37 bytes,
// after which the text runs to the end without a terminator.
Bytes TimeInput(uint64_t value, uint32_t mode, const SYSTEMTIME& fields, uint8_t capacity,
                int64_t step, const std::string& text) {
  Bytes bytes;
  Put(bytes, value);
  Put(bytes, mode);
  Put(bytes, fields);
  Put(bytes, capacity);
  Put(bytes, step);
  return bytes + text;
}

void TimeTextCorpus(const fs::path& root) {
  CorpusWriter out(root, "fuzz_time_text");
  // SYSTEMTIME has the weekday third, before the day, so this is Thursday 7 March 2024,
  // 08:05:09,042.
  const SYSTEMTIME march{2024, 3, 4, 7, 8, 5, 9, 42};
  const SYSTEMTIME noon{2021, 3, 4, 4, 12, 30, 0, 0};
  // Month, day, hour, minute, second and millisecond are all out of range here.
  const SYSTEMTIME bad{2021, 13, 0, 40, 24, 60, 60, 1000};
  const SYSTEMTIME first{1601, 1, 1, 1, 0, 0, 0, 0};
  struct Seed {
    uint64_t value;
    uint32_t mode;
    SYSTEMTIME fields;
    uint8_t capacity;
    int64_t step;
    const char* text;
  };
  // Several values and steps are paired to cross a limit when added: 0 with -1, and the base time
  // with its own negative less 1, which gives -1. The base time needs fewer than 48 bits, so
  // 0xBEEF shifted by 48 fills the upper 16 without touching it. The step 86400000 is one day in
  // milliseconds.
  const Seed seeds[] = {
      {kBaseTime, 0x2000, march, 64, 40, "\"2021/03/04 05:06:07,089\""},
      {0, 0x12000, first, 32, -1, "\"1601/01/01 00:00:00,000\""},
      {0xFFFFFFFFFFFFull, 0x1000, noon, 10, 1, "\"9999/12/31 23:59:59,999\""},
      {kBaseTime | (0xBEEFull << 48), 0x0201, march, 0, -static_cast<int64_t>(kBaseTime) - 1,
       "ddd"},
      {kBaseTime, 0x0002, bad, 200, INT64_MAX, "dddd', 'd'. 'MMMM yyyy"},
      {kBaseTime, 3, noon, 64, INT64_MIN, "HH:mm:ss tt"},
      {kBaseTime, 0x0800, march, 64, 0, "h:m:s t 'quoted'' text'"},
      {kBaseTime, 0x0200 | 0x0100 | 0x0400, noon, 64, 86400000, "\"2021/02/29 05:06:07,089\""},
  };
  for (const Seed& seed : seeds) {
    out.Add(TimeInput(seed.value, seed.mode, seed.fields, seed.capacity, seed.step, seed.text));
  }
  std::printf("fuzz_time_text: %d seeds\n", out.count());
}

// Decoder input: codec selector, flags, zoom, then (differential type, 24-bit length, payload).
Bytes DecoderInput(uint8_t selector, uint8_t flags, std::vector<Zel::Media::Sample>& pictures) {
  // The ten bytes before the pictures, 1 + 1 + 4 * 2, must agree with kFixedBytes in the decoder
  // target, which reads each zoom value low byte first.
  Bytes bytes;
  bytes += static_cast<char>(selector);
  bytes += static_cast<char>(flags);
  const int16_t zoom[4] = {-8, 4, 72, 60};  // {-left, top, right, bottom}
  for (int16_t value : zoom) Put(bytes, value);
  for (Zel::Media::Sample& sample : pictures) {
    const auto payload = sample.payload();
    bytes += static_cast<char>(sample.keyFrame() ? 0 : 1);
    // Only 24 bits are stored, low byte first: 70000 is 0x011170 and gives 70 11 01. A payload
    // must stay below 16 MiB, or the target would split the pictures at the wrong places.
    const auto length = static_cast<uint32_t>(payload.size());
    bytes += static_cast<char>(length & 0xFF);
    bytes += static_cast<char>((length >> 8) & 0xFF);
    bytes += static_cast<char>((length >> 16) & 0xFF);
    bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
  return bytes;
}

void DecoderCorpus(const fs::path& root) {
  CorpusWriter out(root, "fuzz_decoder");
  // The order must match kCodecs in the decoder target, because the index itself is written as the
  // selector.
  const uint8_t codecs[] = {kCodecH264, kCodecH265, kCodecJpeg, kCodecMpeg4Part2};
  for (uint8_t index = 0; index < 4; ++index) {
    std::vector<Zel::Media::Sample> pictures = Pictures(codecs[index]);
    // The next codec in the list, with the last wrapping to the first. For index 1 the selector is
    // 1 | 2 << 2 = 9, from which the target takes codec 1 and, for a codec change, codec 2.
    const auto other = static_cast<uint8_t>((index + 1) % 4);
    out.Add(DecoderInput(index, 0x00, pictures));
    // Bits 4-5 of the flags pick the output size, so these three seeds draw at 48x32, 160x120 and
    // 2x2. They add zoom with callback, then the reset, then the codec change, which of the three
    // pictures affects only the second.
    out.Add(DecoderInput(static_cast<uint8_t>(index | other << 2), 0x01 | 0x02 | 0x10, pictures));
    out.Add(DecoderInput(index, 0x04 | 0x20, pictures));
    out.Add(DecoderInput(static_cast<uint8_t>(index | other << 2), 0x08 | 0x30, pictures));
    // Into three planes, zoomed, with the callback, as the component draws.
    out.Add(DecoderInput(index, 0x40 | 0x01 | 0x02, pictures));
  }
  std::printf("fuzz_decoder: %d seeds\n", out.count());
}

}  // namespace

// libx265 leaks a few parameter strings each time an encoder opens; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_corpus OUTPUT_DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The writers share only the root folder, so their order is free. A failed write or encoding
  // ends the program with status 1 and keeps the folders already written.
  QueryParserCorpus(root);
  StoreQueryCorpus(root);
  SampleReaderCorpus(root);
  RegistryCorpus(root);
  TimeTextCorpus(root);
  DecoderCorpus(root);
  return 0;
}

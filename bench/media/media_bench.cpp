// The transcoding pipeline of one picture (decode 1080p H.264, scale to 640x360 bicubic, encode
// JPEG) through libZelMediaProcessor, against the ffmpeg command doing the same on the same
// clip, single-threaded, side by side; and the encoders on their own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/camera_clip.h"
#include "bench/support/transcode_loop.h"
#include "media/tools/mp4_writer.h"
#include "media/tools/test_pattern.h"
#include "outside/zel_media.h"

namespace {

using Zel::Media::Sample;
using Zel::Media::Status;
using Zel::Media::TestPattern;

constexpr uint16_t kSourceWidth = Zel::Bench::kCameraClipWidth;
constexpr uint16_t kSourceHeight = Zel::Bench::kCameraClipHeight;
constexpr uint32_t kOutputWidth = 640;
constexpr uint32_t kOutputHeight = 360;
constexpr uint32_t kPictures = Zel::Bench::kCameraClipPictures;
constexpr uint32_t kSourceKbps = Zel::Bench::kCameraClipKbps;
constexpr int kFfmpegJpegQscale = 5;  // ffmpeg's mjpeg quantiser, near our default quality

// The clip and the folder it lives in, made once for all benchmarks and removed at exit.
struct Clip {
  std::filesystem::path folder;
  std::string mp4;
  std::string rawNv12;  // a few decoded pictures, for the encoder comparison
  uint32_t rawPictures = 0;
  std::vector<Sample> samples;
  std::vector<std::vector<uint8_t>> decodedNv12;  // full-size pictures for the encoders
  uint32_t pitch = 0;
  std::vector<std::vector<uint8_t>> smallNv12;  // the same at the output size
  uint32_t smallPitch = 0;
  bool ok = false;

  ~Clip() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

Clip& TheClip() {
  static Clip clip;
  if (clip.ok || !clip.folder.empty()) return clip;
  clip.folder = std::filesystem::temp_directory_path() /
                ("zel_media_bench_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(clip.folder);
  TestPattern::Options options = Zel::Bench::CameraClipOptions();
  Status status = TestPattern::Generate(options, &clip.samples);
  if (!status.ok()) {
    std::fprintf(stderr, "clip: %s\n", status.message().c_str());
    return clip;
  }
  clip.mp4 = (clip.folder / "clip.mp4").string();
  Zel::Media::Mp4Writer writer;
  status = writer.Open(clip.mp4);
  for (const Sample& sample : clip.samples) {
    if (status.ok()) status = writer.Write(sample);
  }
  if (status.ok()) status = writer.Close();
  if (!status.ok()) {
    std::fprintf(stderr, "mp4: %s\n", status.message().c_str());
    return clip;
  }

  // Decoded full-size pictures, as the pipeline's buffer holds them, for the encoder runs.
  clip.pitch = (kSourceWidth + 31) / 32 * 32;
  uint64_t decoder = 0;
  VideoDecoder_Create(&decoder);
  std::vector<uint8_t> buffer(size_t{clip.pitch} * kSourceHeight * 3 / 2);
  uint8_t* const planes[3] = {buffer.data(), buffer.data() + size_t{clip.pitch} * kSourceHeight,
                              buffer.data() + size_t{clip.pitch} * kSourceHeight};
  const uint32_t pitches[3] = {clip.pitch, clip.pitch, clip.pitch};
  VideoDecoder_AssignBuffer(decoder, planes, pitches, kSourceHeight);
  VideoDecoder_SetOutputSize(decoder, kSourceWidth, kSourceHeight);
  std::ofstream raw((clip.folder / "pictures.nv12").string(), std::ios::binary);
  for (uint32_t i = 0; i < 25; ++i) {
    const FrameRef frame = clip.samples[i].Ref();
    int32_t width = 0;
    int32_t height = 0;
    VideoDecoder_DecompressImage(decoder, &frame);
    VideoDecoder_RenderImage(decoder, &frame, &width, &height);
    clip.decodedNv12.push_back(buffer);
    // ffmpeg reads packed rows: the luma rows, then the chroma rows, without padding.
    for (uint32_t row = 0; row < kSourceHeight * 3 / 2; ++row) {
      raw.write(reinterpret_cast<const char*>(buffer.data() + size_t{row} * clip.pitch),
                kSourceWidth);
    }
  }
  VideoDecoder_Destroy(decoder);

  clip.smallPitch = (kOutputWidth + 31) / 32 * 32;
  VideoDecoder_Create(&decoder);
  std::vector<uint8_t> small(size_t{clip.smallPitch} * kOutputHeight * 3 / 2);
  uint8_t* const smallPlanes[3] = {small.data(),
                                   small.data() + size_t{clip.smallPitch} * kOutputHeight,
                                   small.data() + size_t{clip.smallPitch} * kOutputHeight};
  const uint32_t smallPitches[3] = {clip.smallPitch, clip.smallPitch, clip.smallPitch};
  VideoDecoder_AssignBuffer(decoder, smallPlanes, smallPitches, kOutputHeight);
  VideoDecoder_SetOutputSize(decoder, kOutputWidth, kOutputHeight);
  for (uint32_t i = 0; i < 25; ++i) {
    const FrameRef frame = clip.samples[i].Ref();
    int32_t width = 0;
    int32_t height = 0;
    VideoDecoder_DecompressImage(decoder, &frame);
    VideoDecoder_RenderImage(decoder, &frame, &width, &height);
    clip.smallNv12.push_back(small);
  }
  VideoDecoder_Destroy(decoder);
  clip.rawNv12 = (clip.folder / "pictures.nv12").string();
  clip.rawPictures = 25;
  clip.ok = true;
  return clip;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void SetRate(benchmark::State& state, double pictures, double seconds, double bytes) {
  state.SetIterationTime(seconds);
  state.counters["pictures/s"] = pictures / seconds;
  state.counters["bytes/picture"] = bytes / pictures;
}

struct PassResult {
  bool ok = false;
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double bytes = 0;
};

// Decode, scale and JPEG-encode every picture of the clip through the library, one thread.
PassResult LibraryPipelinePass(Clip& clip) {
  const Zel::Bench::TranscodeResult pass =
      Zel::Bench::TranscodeToJpeg(clip.samples, kOutputWidth, kOutputHeight);
  return PassResult{pass.ok, pass.wallSeconds, pass.cpuSeconds, pass.bytes};
}

// Decoding alone, for the split of the pipeline's time.
void BM_LibraryDecodeOnly(benchmark::State& state) {
  Clip& clip = TheClip();
  if (!clip.ok) return state.SkipWithError("no clip");
  for (auto _ : state) {
    uint64_t decoder = 0;
    VideoDecoder_Create(&decoder);
    const auto start = std::chrono::steady_clock::now();
    for (Sample& sample : clip.samples) {
      const FrameRef frame = sample.Ref();
      if (VideoDecoder_DecompressImage(decoder, &frame) != 0) {
        state.SkipWithError("decode failed");
        break;
      }
    }
    SetRate(state, clip.samples.size(), Seconds(start), 0);
    VideoDecoder_Destroy(decoder);
  }
}

// Runs a shell command and measures it; the output goes to a file whose size is reported.
bool RunTimed(const std::string& command, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  const int result = std::system(command.c_str());
  *seconds = Seconds(start);
  return result == 0;
}

// The same pipeline as one ffmpeg command: one decoding thread, one filter thread, the same
// bicubic scaler, ffmpeg's own JPEG encoder. ffmpeg's -benchmark line gives its CPU time.
PassResult FfmpegPipelinePass(Clip& clip) {
  PassResult result;
  const std::string out = (clip.folder / "ffmpeg.mjpeg").string();
  const std::string log = (clip.folder / "ffmpeg.log").string();
  const std::string command =
      "ffmpeg -hide_banner -nostats -loglevel info -benchmark -nostdin -y -threads 1 -i " +
      clip.mp4 +
      " -threads 1 -filter_threads 1 -sws_flags bicubic -vf scale=" + std::to_string(kOutputWidth) +
      ":" + std::to_string(kOutputHeight) + ":flags=bicubic -c:v mjpeg -q:v " +
      std::to_string(kFfmpegJpegQscale) + " -f mjpeg " + out + " 2> " + log;
  if (!RunTimed(command, &result.wallSeconds)) return result;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    double user = 0;
    double system = 0;
    if (std::sscanf(line.c_str(), "bench: utime=%lfs stime=%lfs", &user, &system) == 2) {
      result.cpuSeconds = user + system;
    }
  }
  result.bytes = double(std::filesystem::file_size(out));
  result.ok = true;
  return result;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Both sides in turns, so that a change in the machine's load hits both alike. Reported: the
// median of the per-turn ratios of wall-clock time, and the ratio of each side's best turn in
// wall-clock and in CPU time (the best turn is the one least disturbed by other work).
void BM_PipelineSideBySide(benchmark::State& state) {
  Clip& clip = TheClip();
  if (!clip.ok) return state.SkipWithError("no clip");
  std::vector<double> wallRatios;
  double bestOurs = 1e9, bestTheirs = 1e9, bestOursCpu = 1e9, bestTheirsCpu = 1e9;
  for (auto _ : state) {
    const PassResult library = LibraryPipelinePass(clip);
    const PassResult ffmpeg = FfmpegPipelinePass(clip);
    if (!library.ok || !ffmpeg.ok) return state.SkipWithError("a pass failed");
    wallRatios.push_back(ffmpeg.wallSeconds / library.wallSeconds);
    bestOurs = std::min(bestOurs, library.wallSeconds);
    bestTheirs = std::min(bestTheirs, ffmpeg.wallSeconds);
    bestOursCpu = std::min(bestOursCpu, library.cpuSeconds);
    if (ffmpeg.cpuSeconds > 0) bestTheirsCpu = std::min(bestTheirsCpu, ffmpeg.cpuSeconds);
    state.SetIterationTime(library.wallSeconds + ffmpeg.wallSeconds);
  }
  const double pictures = double(clip.samples.size());
  state.counters["ours best pictures/s"] = pictures / bestOurs;
  state.counters["ffmpeg best pictures/s"] = pictures / bestTheirs;
  state.counters["median ratio"] = Median(wallRatios);
  state.counters["best ratio"] = bestTheirs / bestOurs;
  state.counters["best cpu ratio"] = bestTheirsCpu / bestOursCpu;
}

// One encoder kind over decoded pictures, again and again.
void EncodePictures(benchmark::State& state, uint32_t kind, uint32_t rounds, bool full,
                    uint32_t kbps) {
  Clip& clip = TheClip();
  if (!clip.ok) return state.SkipWithError("no clip");
  const auto& pictures = full ? clip.decodedNv12 : clip.smallNv12;
  const uint32_t width = full ? kSourceWidth : kOutputWidth;
  const uint32_t height = full ? kSourceHeight : kOutputHeight;
  const uint32_t pitch = full ? clip.pitch : clip.smallPitch;
  for (auto _ : state) {
    uint64_t encoder = 0;
    VideoEncoder_Create(&encoder, kind);
    if (kbps > 0) VideoEncoder_SetTargetBitrate(encoder, 1, kbps, 0);
    double bytes = 0;
    uint32_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t round = 0; round < rounds; ++round) {
      for (const std::vector<uint8_t>& picture : pictures) {
        const uint8_t* encoded = nullptr;
        int32_t size = 0;
        uint8_t key = count == 0 ? 1 : 0;
        if (VideoEncoder_Encode(encoder, picture.data(), picture.data() + size_t{pitch} * height,
                                width, height, pitch, &encoded, &size, &key) != 0) {
          return state.SkipWithError("encode failed");
        }
        bytes += size;
        ++count;
      }
    }
    SetRate(state, count, Seconds(start), bytes);
    VideoEncoder_Destroy(encoder);
  }
}

void BM_LibraryJpegFullSize(benchmark::State& state) {
  EncodePictures(state, kVideoEncoderJpeg, 8, true, 0);
}

void BM_LibraryJpegOutputSize(benchmark::State& state) {
  EncodePictures(state, kVideoEncoderJpeg, 40, false, 0);
}

void BM_LibraryH264FullSize(benchmark::State& state) {
  EncodePictures(state, kVideoEncoderDefault, 4, true, 4000);
}

void BM_LibraryH264OutputSize(benchmark::State& state) {
  EncodePictures(state, kVideoEncoderDefault, 16, false, 1000);
}

// libavcodec's JPEG encoder on the same pictures, through the ffmpeg command (raw input, so no
// decoding): the other candidate for the "JPEG" encoder.
void BM_FfmpegJpegFullSize(benchmark::State& state) {
  Clip& clip = TheClip();
  if (!clip.ok) return state.SkipWithError("no clip");
  constexpr int kLoops = 8;
  const std::string out = (clip.folder / "ffmpeg_full.mjpeg").string();
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -threads 1 -stream_loop " +
      std::to_string(kLoops - 1) + " -f rawvideo -pix_fmt nv12 -s " + std::to_string(kSourceWidth) +
      "x" + std::to_string(kSourceHeight) + " -i " + clip.rawNv12 +
      " -threads 1 -filter_threads 1 -sws_flags bicubic -c:v mjpeg -q:v " +
      std::to_string(kFfmpegJpegQscale) + " -f mjpeg " + out;
  for (auto _ : state) {
    double seconds = 0;
    if (!RunTimed(command, &seconds)) return state.SkipWithError("ffmpeg failed");
    SetRate(state, double(clip.rawPictures) * kLoops, seconds,
            double(std::filesystem::file_size(out)));
  }
}

constexpr int kRepetitions = 3;
constexpr int kTurns = 7;

BENCHMARK(BM_PipelineSideBySide)
    ->UseManualTime()
    ->Iterations(kTurns)
    ->Unit(benchmark::kMillisecond);
// The parts on their own: one pass a run, the median of kRepetitions runs.
const bool kPartsRegistered = [] {
  const std::pair<const char*, void (*)(benchmark::State&)> parts[] = {
      {"BM_LibraryDecodeOnly", BM_LibraryDecodeOnly},
      {"BM_LibraryJpegFullSize", BM_LibraryJpegFullSize},
      {"BM_LibraryJpegOutputSize", BM_LibraryJpegOutputSize},
      {"BM_FfmpegJpegFullSize", BM_FfmpegJpegFullSize},
      {"BM_LibraryH264FullSize", BM_LibraryH264FullSize},
      {"BM_LibraryH264OutputSize", BM_LibraryH264OutputSize},
  };
  for (const auto& [name, part] : parts) {
    benchmark::RegisterBenchmark(name, part)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// Prints as the console does and keeps each benchmark's median pictures per second.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Tables without colour codes, so that the output can go into files.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_name.function_name == "BM_PipelineSideBySide") {
        for (const auto& [name, counter] : run.counters) sideBySide[name] = counter.value;
      }
      if (run.aggregate_name == "median") {
        const auto it = run.counters.find("pictures/s");
        if (it != run.counters.end()) medians[run.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
  std::map<std::string, double> sideBySide;
};

void PrintRatio(const RatioReporter& reporter, const char* what, const char* ours,
                const char* theirs) {
  const auto a = reporter.medians.find(ours);
  const auto b = reporter.medians.find(theirs);
  if (a == reporter.medians.end() || b == reporter.medians.end() || b->second == 0) return;
  std::printf("%-44s %8.1f vs %8.1f pictures/s   ratio %.2f\n", what, a->second, b->second,
              a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf(
      "cores (nproc): %u; clip: %u pictures of %ux%u H.264 at %u kbit/s (test pattern "
      "with texture); output %ux%u, bicubic on both sides\n",
      std::thread::hardware_concurrency(), kPictures, kSourceWidth, kSourceHeight, kSourceKbps,
      kOutputWidth, kOutputHeight);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!reporter.sideBySide.empty()) {
    auto value = [&reporter](const char* name) { return reporter.sideBySide.at(name); };
    std::printf(
        "\ndecode+scale+JPEG in %d turns: best library %.1f vs best ffmpeg %.1f "
        "pictures/s; ratio of bests %.2f (CPU time %.2f), median ratio %.2f\n",
        kTurns, value("ours best pictures/s"), value("ffmpeg best pictures/s"), value("best ratio"),
        value("best cpu ratio"), value("median ratio"));
  }
  std::printf("\nmedians of %d runs:\n", kRepetitions);
  PrintRatio(reporter, "1080p JPEG encode, libjpeg-turbo vs mjpeg", "BM_LibraryJpegFullSize",
             "BM_FfmpegJpegFullSize");
  const std::pair<const char*, const char*> alone[] = {
      {"decode alone, 1080p H.264", "BM_LibraryDecodeOnly"},
      {"JPEG encode 640x360", "BM_LibraryJpegOutputSize"},
      {"H.264 encode 1920x1080, 4000 kbit/s", "BM_LibraryH264FullSize"},
      {"H.264 encode 640x360, 1000 kbit/s", "BM_LibraryH264OutputSize"}};
  for (const auto& [what, name] : alone) {
    const auto it = reporter.medians.find(name);
    if (it != reporter.medians.end()) std::printf("%-44s %8.1f pictures/s\n", what, it->second);
  }
  benchmark::Shutdown();
  return 0;
}

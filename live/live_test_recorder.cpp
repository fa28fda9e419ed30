// A recorder in a process of its own, for the live tests: writes the samples of a file (whole
// samples back to back) into a channel of a store, one after another.
//
//   live_test_recorder CONNECTION CHANNEL SAMPLES_FILE PAUSE_MICROSECONDS
//
// Exit code 0 when every sample was written, 1 when one was refused, 2 on bad usage.
#include <chrono>

#include "reliability/samples_file_recorder.h"

int main(int argc, char** argv) {
  Zel::LiveTesting::RecorderArguments arguments;
  if (!Zel::LiveTesting::ReadRecorderArguments(argc, argv, "PAUSE_MICROSECONDS", &arguments)) {
    return 2;
  }
  return Zel::LiveTesting::WriteSamples(argv[0], arguments.connection, arguments.channel,
                                        arguments.samples,
                                        std::chrono::microseconds(arguments.number));
}

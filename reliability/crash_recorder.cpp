// A recorder that dies by SIGKILL while it writes, for the crash test of the store: reads whole
// samples from a file (back to back), opens the store and writes them into one channel one
// after another, without pause, until a timer thread kills the process with SIGKILL.
//
//   zel_crash_recorder CONNECTION CHANNEL SAMPLES_FILE KILL_AFTER_MS
//
// The time runs from just before the store is opened, so that a kill may land while the store
// is being opened or made as well as anywhere in the writing. Exit code 0 when every sample was
// written before the kill came, 1 when the store refused something, 2 on bad usage.
#include <chrono>
#include <csignal>
#include <thread>

#include "reliability/samples_file_recorder.h"

int main(int argc, char** argv) {
  Zel::LiveTesting::RecorderArguments arguments;
  if (!Zel::LiveTesting::ReadRecorderArguments(argc, argv, "KILL_AFTER_MS", &arguments)) {
    return 2;
  }
  const auto killAfter = std::chrono::milliseconds(arguments.number);
  std::thread([killAfter] {
    std::this_thread::sleep_for(killAfter);
    std::raise(SIGKILL);
  }).detach();
  return Zel::LiveTesting::WriteSamples(argv[0], arguments.connection, arguments.channel,
                                        arguments.samples, std::chrono::microseconds{0});
}

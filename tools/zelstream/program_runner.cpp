// Running the program through the shell, with its outputs in files and a time limit.
#include "tools/zelstream/program_runner.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace Zelstream::Testing {
namespace {

// A file that cannot be opened reads as empty text, the same as one that holds nothing.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TempFolder::TempFolder() {
  // The counter is shared by the whole process, so two folders made in one run differ even if the
  // random numbers repeat.
  static std::atomic<int> counter{0};
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() /
          ("zelstream_test_" + std::to_string(random()) + "_" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code form of remove_all reports failure without throwing, since an exception leaving
  // a destructor would end the process.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new quote opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string ProgramPath() { return ZELSTREAM_PROGRAM; }

ProgramResult RunShell(const std::string& command, const std::filesystem::path& folder,
                       int limitSeconds) {
  // The captured outputs live apart from `folder`, whose contents the tests look at.
  static TempFolder scratch;
  static std::atomic<int> counter{0};
  const std::string tag = std::to_string(counter++);
  const std::filesystem::path out = scratch.path() / (tag + ".out");
  const std::filesystem::path err = scratch.path() / (tag + ".err");
  const std::filesystem::path code = scratch.path() / (tag + ".code");
  // The redirections belong to timeout alone; when cd fails, no output files appear and the code
  // file holds cd's status.
  const std::string line = "cd " + ShellQuote(folder.string()) + " && timeout -k 5 " +
                           std::to_string(limitSeconds) + " sh -c " + ShellQuote(command) + " >" +
                           ShellQuote(out.string()) + " 2>" + ShellQuote(err.string()) +
                           "; echo $? >" + ShellQuote(code.string());
  ProgramResult result;
  // This is the status of the final echo, not of the command, whose own failure arrives through
  // the code file. On failure here exitCode stays -1.
  if (std::system(line.c_str()) != 0) return result;
  result.out = ReadWhole(out);
  result.err = ReadWhole(err);
  result.exitCode = std::atoi(ReadWhole(code).c_str());
  std::error_code error;
  std::filesystem::remove(out, error);
  std::filesystem::remove(err, error);
  std::filesystem::remove(code, error);
  return result;
}

ProgramResult RunProgram(const std::vector<std::string>& args, const std::filesystem::path& folder,
                         int limitSeconds) {
  // Each word is quoted here for the inner sh, and RunShell quotes the finished line again for the
  // outer shell.
  std::string command = ShellQuote(ProgramPath());
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  return RunShell(command, folder, limitSeconds);
}

}  // namespace Zelstream::Testing

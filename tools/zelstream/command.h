// What every zelstream command shares: the options each one takes, and the interface through
// which the program sets a command up and runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/zelstream/output_target.h"
#include "tools/zelstream/summary.h"

namespace CLI {
class App;
}

namespace Zelstream {

// Options of every command.
struct CommonOptions {
  std::string store = "./zelstream.db";  // a file path, sqlite:PATH or postgresql://...
  std::string settings;                  // a .reg file for the component (ZEL_REGISTRY_FILE)
  std::string trace;                     // where the component's trace goes; empty: nowhere
  bool json = false;                     // the summary as JSON
  bool verbose = false;                  // the component's debugger output on standard error
  bool force = false;                    // existing output files may be replaced
  bool strict = false;                   // a warning fails the command
  bool quiet = false;                    // no progress on standard error
  std::string storeFile;                 // a file that holds the --store text
};

class Command {
 public:
  virtual ~Command() = default;
  // The subcommand's name, one-line description and options (the common ones are added by the
  // program).
  virtual const char* name() const = 0;
  virtual const char* description() const = 0;
  virtual void Configure(CLI::App& app) = 0;
  // Checks what the parser cannot (combinations, ranges), throwing a CommandError with
  // kExitUsage; runs before anything is opened.
  virtual void Validate() {}
  // Checks the files the command will write against the output rule (the program checks
  // --trace); runs before anything is opened.
  virtual void CheckOutputs(const OutputRule& /*rule*/) const {}
  // Does the work and fills the summary; failures are CommandErrors.
  virtual void Run(const CommonOptions& common, Summary& summary) = 0;
};

std::unique_ptr<Command> MakeRecordCommand();
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeLiveCommand();
std::unique_ptr<Command> MakePlayCommand();
std::unique_ptr<Command> MakeExportCommand();
std::unique_ptr<Command> MakeSnapshotCommand();
std::unique_ptr<Command> MakePruneCommand();

// Runs the program: parses the command line, runs the chosen command, prints its summary on
// standard output and a failure as one line on standard error. Returns the exit code. `more`
// are commands of libraries that stand on this one (the server).
int RunZelstream(int argc, char** argv, std::vector<std::unique_ptr<Command>> more = {});

}  // namespace Zelstream

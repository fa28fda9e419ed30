// The program's frame: the subcommands and their common options, the parse, the exit codes,
// the environment for the component, and the one place where failures become messages.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/interrupt.h"
#include "tools/zelstream/progress_bar.h"
#include "tools/zelstream/settings_file.h"
#include "tools/zelstream/standard_output.h"

namespace Zelstream {
namespace {

constexpr const char* kVersion = "1.0";

constexpr const char* kProgramDescription =
    "zelstream records camera video into a recording store and plays it back through the "
    "ZelMediaStream component, as a transcoding and streaming server would.\n"
    "Exit codes: 0 ok, 1 the command failed, 2 the command line is wrong.";

// Runs once per subcommand, each with its own options object. CLI11 keeps references to the fields
// and writes them during the parse, so the object must stay at its address until then.
void AddCommonOptions(CLI::App& app, CommonOptions& options) {
  app.add_option("--store", options.store,
                 "the recording store: a file path or sqlite:PATH (embedded SQLite; a path is "
                 "always a path), or a PostgreSQL server as a URI, "
                 "postgresql://USER@HOST:PORT/DATABASE?create, or as keyword pairs, "
                 "'postgresql:host=HOST dbname=DATABASE user=USER create' (create: record makes "
                 "the store's schema when it is missing). Give a password through PGPASSWORD, "
                 "~/.pgpass or --store-file, never on the command line, where ps shows it")
      ->capture_default_str();
  app.add_option("--store-file", options.storeFile,
                 "read the --store text from the first line of this file (for a connection "
                 "text with a password)");
  app.add_option("--settings", options.settings,
                 "the component's settings, a .reg file of at most 1 MiB (given to it as "
                 "ZEL_REGISTRY_FILE); a line that does not parse is an error");
  app.add_option("--trace", options.trace,
                 "write the component's progress trace to this file (default: nowhere)");
  app.add_flag("--json", options.json, "print the summary as one JSON object");
  app.add_flag("--verbose", options.verbose,
               "show the component's debugger output on standard error");
  app.add_flag("--strict", options.strict,
               "fail (exit 1) when the command warns, for example of pictures that could not be "
               "decoded");
  app.add_flag("--quiet", options.quiet, "no progress on standard error");
  app.add_flag("--force", options.force,
               "replace output files that exist (never the store or its own files)");
}

// The component reads its settings file and its debugger output target from the environment
// when it makes a streamer; both are set before any is made.
void PrepareEnvironment(const CommonOptions& options) {
  // The last argument replaces a value inherited from the shell. Without --settings an inherited
  // ZEL_REGISTRY_FILE stays in force.
  if (!options.settings.empty()) setenv("ZEL_REGISTRY_FILE", options.settings.c_str(), 1);
  if (options.verbose) {
    // Removes an inherited value as well, so a "none" set in the calling shell does not silence
    // --verbose.
    unsetenv("ZEL_DEBUG_OUTPUT");
  } else {
    setenv("ZEL_DEBUG_OUTPUT", "none", 1);
  }
}

void PrintError(const std::string& command, const std::string& message) {
  // Gives "zelstream play: " for a known command, and plain "zelstream: " when the parse failed
  // before one was recognised.
  const std::string prefix = command.empty() ? "zelstream: " : "zelstream " + command + ": ";
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
}

// A failure as the one line on standard error and, when the summary was asked for as JSON,
// as a JSON object on standard output; gives back the exit code.
int Failed(const std::string& command, const std::string& message, int exitCode, bool json) {
  PrintError(command, message);
  if (json) {
    const Json failure = {{"error", message}, {"exitCode", exitCode}};
    std::fprintf(stdout, "%s\n", failure.dump(2).c_str());
    std::fflush(stdout);
  }
  return exitCode;
}

// Looks at the raw arguments because a failed parse may leave the options unfilled, yet its error
// must still come out in the form asked for. Index 0 is the program's name.
bool AskedForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--json") return true;
  }
  return false;
}

// The --store text from the first line of `path`: a regular file of at most 64 KiB.
std::string ReadStoreFile(const std::string& path) {
  std::error_code error;
  // With an error code the call does not throw: a missing path gives a type other than regular and
  // is refused below. Links are followed, so a link to a regular file passes. The checks count on
  // BadUsage not returning, as nothing after them tests the path again.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() != std::filesystem::file_type::regular) {
    BadUsage("--store-file '" + path + "' is not a regular file");
  }
  // Exactly 65536 bytes still pass. If the size cannot be read, file_size returns the largest
  // unsigned value, so the file is refused here too.
  if (std::filesystem::file_size(path, error) > 65536) {
    BadUsage("--store-file '" + path + "' is larger than 64 KiB");
  }
  std::ifstream in(path);
  std::string line;
  // Reads up to the first newline; in a file with CRLF line ends the '\r' stays on the line, and
  // the loop below strips it along with trailing spaces.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Tested after the trimming, so a line of nothing but spaces counts as empty.
  if (line.empty()) BadUsage("--store-file '" + path + "' holds no store text on its first line");
  return line;
}

}  // namespace

int RunZelstream(int argc, char** argv, std::vector<std::unique_ptr<Command>> more) {
  CLI::App app(kProgramDescription, "zelstream");
  // At least one and at most one: a command line without a subcommand is a parse error, and the
  // loop at the end can rely on finding a single parsed command.
  app.require_subcommand(1, 1);

  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(MakeRecordCommand());
  commands.push_back(MakeInfoCommand());
  commands.push_back(MakeLiveCommand());
  commands.push_back(MakePlayCommand());
  commands.push_back(MakeExportCommand());
  commands.push_back(MakeSnapshotCommand());
  commands.push_back(MakePruneCommand());
  for (std::unique_ptr<Command>& command : more) commands.push_back(std::move(command));
  // Sized once, before the options are added: the parser holds references into these elements, and
  // growing the vector later would leave them dangling. Entry i here, in commands and in
  // subcommands belongs to the same command.
  std::vector<CommonOptions> common(commands.size());
  std::vector<CLI::App*> subcommands;
  for (size_t i = 0; i < commands.size(); ++i) {
    CLI::App* sub = app.add_subcommand(commands[i]->name(), commands[i]->description());
    AddCommonOptions(*sub, common[i]);
    commands[i]->Configure(*sub);
    subcommands.push_back(sub);
  }
  app.set_help_all_flag("--help-all", "print the help of every command");
  app.set_version_flag("--version", std::string("zelstream ") + kVersion);
  // Worked out before the parse, since the handler below needs it when the options were never
  // filled in.
  const bool json = AskedForJson(argc, argv);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 also throws for --help, --help-all and --version; the exit code Success tells these
    // from real errors.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error);  // --help: prints the help of the command asked about
      return kExitOk;
    }
    // Holds the subcommands the parser had reached when it failed, so an error in a command's own
    // options can name that command.
    const std::vector<CLI::App*> seen = app.get_subcommands();
    const std::string command = seen.empty() ? std::string() : seen.front()->get_name();
    // No command was recognised and the first argument is not an option, so it is taken for a
    // mistyped command: "zelstream plya" is answered with the list of known names.
    if (command.empty() && argc > 1 && argv[1][0] != '-') {
      std::string names;
      for (const auto& known : commands)
        names += std::string(names.empty() ? "" : ", ") + known->name();
      return Failed("", "unknown command '" + std::string(argv[1]) + "' (commands: " + names + ")",
                    kExitUsage, json);
    }
    // The hint points to "zelstream play --help" when the command is known and to "zelstream
    // --help" when it is not.
    return Failed(command,
                  std::string(error.what()) + " (see zelstream " +
                      (command.empty() ? "" : command + " ") + "--help)",
                  kExitUsage, json);
  }

  for (size_t i = 0; i < commands.size(); ++i) {
    if (!subcommands[i]->parsed()) continue;
    Command& command = *commands[i];
    try {
      if (!common[i].storeFile.empty()) {
        // The count tells whether the user typed --store; the text itself cannot, because the
        // option has a default.
        if (subcommands[i]->count("--store") > 0)
          BadUsage("give --store or --store-file, not both");
        common[i].store = ReadStoreFile(common[i].storeFile);
      }
      SetProgressShown(!common[i].quiet);
      // The checks from here to the trace file come before the environment is changed and before
      // Run, so a refused command line has not started the command's work. The store text is
      // already final, which matters because the output rule is built from these options.
      command.Validate();
      if (!common[i].settings.empty()) CheckSettingsFile(common[i].settings);
      const OutputRule rule = OutputRule::For(common[i]);
      command.CheckOutputs(rule);
      if (!common[i].trace.empty()) rule.CheckFile("--trace", common[i].trace);
      PrepareEnvironment(common[i]);
      InstallInterruptHandler();
      StandardOutputSplit output(common[i].trace);
      Summary summary;
      command.Run(common[i], summary);
      // Reached only when Run returns. If it throws, no summary is written and the handlers below
      // report the failure instead.
      output.WriteSummary(summary.Render(common[i].json));
      for (const std::string& warning : summary.warnings()) {
        PrintError(command.name(), "warning: " + warning);
      }
      // The summary and the warnings are already out, so --strict changes only the exit code and
      // adds a line on standard error. Returning directly, not through Failed, keeps a second JSON
      // object off standard output.
      if (common[i].strict && !summary.warnings().empty()) {
        PrintError(command.name(), "--strict: the warning above fails the command");
        return kExitFailure;
      }
      return kExitOk;
    } catch (const CommandError& error) {
      // Keeps the exit code the thrower chose; other standard exceptions end below as kExitFailure
      // with the "unexpected failure" prefix.
      return Failed(command.name(), error.what(), error.exitCode(), common[i].json);
    } catch (const std::exception& error) {
      return Failed(command.name(), std::string("unexpected failure: ") + error.what(),
                    kExitFailure, common[i].json);
    }
  }
  return kExitUsage;  // not reached: the parser asks for exactly one command
}

}  // namespace Zelstream

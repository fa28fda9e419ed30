// The program's frame: the subcommands and their common options, the parse, the exit codes,
// the environment for the component, and the one place where failures become messages.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/zelstream/command.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/interrupt.h"
#include "tools/zelstream/settings_file.h"
#include "tools/zelstream/standard_output.h"

namespace Zelstream {
namespace {

constexpr const char* kProgramDescription =
    "zelstream records camera video into a recording store and plays it back through the "
    "ZelMediaStream component, as a transcoding and streaming server would.\n"
    "Exit codes: 0 ok, 1 the command failed, 2 the command line is wrong.";

void AddCommonOptions(CLI::App& app, CommonOptions& options) {
  app.add_option("--store", options.store,
                 "the recording store: a file path (embedded SQLite) or sqlite:PATH")
      ->capture_default_str();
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
  app.add_flag("--force", options.force,
               "replace output files that exist (never the store or its own files)");
}

// The component reads its settings file and its debugger output target from the environment
// when it makes a streamer; both are set before any is made.
void PrepareEnvironment(const CommonOptions& options) {
  if (!options.settings.empty()) setenv("ZEL_REGISTRY_FILE", options.settings.c_str(), 1);
  if (options.verbose) {
    unsetenv("ZEL_DEBUG_OUTPUT");
  } else {
    setenv("ZEL_DEBUG_OUTPUT", "none", 1);
  }
}

void PrintError(const std::string& command, const std::string& message) {
  const std::string prefix = command.empty() ? "zelstream: " : "zelstream " + command + ": ";
  std::fprintf(stderr, "%s%s\n", prefix.c_str(), message.c_str());
}

}  // namespace

int RunZelstream(int argc, char** argv, std::vector<std::unique_ptr<Command>> more) {
  CLI::App app(kProgramDescription, "zelstream");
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
  std::vector<CommonOptions> common(commands.size());
  std::vector<CLI::App*> subcommands;
  for (size_t i = 0; i < commands.size(); ++i) {
    CLI::App* sub = app.add_subcommand(commands[i]->name(), commands[i]->description());
    AddCommonOptions(*sub, common[i]);
    commands[i]->Configure(*sub);
    subcommands.push_back(sub);
  }
  app.set_help_all_flag("--help-all", "print the help of every command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(error);  // --help: prints the help of the command asked about
      return kExitOk;
    }
    const std::vector<CLI::App*> seen = app.get_subcommands();
    const std::string command = seen.empty() ? std::string() : seen.front()->get_name();
    if (command.empty() && argc > 1 && argv[1][0] != '-') {
      std::string names;
      for (const auto& known : commands)
        names += std::string(names.empty() ? "" : ", ") + known->name();
      PrintError("", "unknown command '" + std::string(argv[1]) + "' (commands: " + names + ")");
      return kExitUsage;
    }
    PrintError(command, std::string(error.what()) + " (see zelstream " +
                            (command.empty() ? "" : command + " ") + "--help)");
    return kExitUsage;
  }

  for (size_t i = 0; i < commands.size(); ++i) {
    if (!subcommands[i]->parsed()) continue;
    Command& command = *commands[i];
    try {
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
      output.WriteSummary(summary.Render(common[i].json));
      for (const std::string& warning : summary.warnings()) {
        PrintError(command.name(), "warning: " + warning);
      }
      if (common[i].strict && !summary.warnings().empty()) {
        PrintError(command.name(), "--strict: the warning above fails the command");
        return kExitFailure;
      }
      return kExitOk;
    } catch (const CommandError& error) {
      PrintError(command.name(), error.what());
      return error.exitCode();
    } catch (const std::exception& error) {
      PrintError(command.name(), std::string("unexpected failure: ") + error.what());
      return kExitFailure;
    }
  }
  return kExitUsage;  // not reached: the parser asks for exactly one command
}

}  // namespace Zelstream

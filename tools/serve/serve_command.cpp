// zelstream serve: options, the address to open, serving until a signal, the summary.
#include "tools/serve/serve_command.h"

#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/serve/access_control.h"
#include "tools/serve/server.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/record_cameras.h"

namespace ZelServe {
namespace {

class ServeCommand final : public Zelstream::Command {
 public:
  const char* name() const override { return "serve"; }
  const char* description() const override {
    return "serve the store's channels to browsers and other viewers over HTTP and WebSocket "
           "until SIGINT or SIGTERM";
  }

  void Configure(CLI::App& app) override {
    app.add_option("--listen", listen_,
                   "ADDR:PORT to listen on; an address other than loopback needs --token-file")
        ->capture_default_str();
    app.add_option("--token-file", tokenFile_,
                   "a file whose first line is the access token (16 characters or more) that "
                   "API requests carry as a bearer token or through the cookie /login sets");
    app.add_option("--web", web_, "serve the static files of this folder (the viewer)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--max-sessions", maxSessions_, "viewer sessions of the whole server")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    app.add_option("--max-sessions-per-client", maxPerClient_,
                   "viewer sessions of one client address")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    app.add_option("--config", config_,
                   "record the cameras of this TOML file while serving, as record --config does")
        ->check(CLI::ExistingFile);
  }

  void Validate() override {
    const size_t colon = listen_.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == listen_.size()) {
      Zelstream::BadUsage("--listen takes ADDR:PORT, for example 127.0.0.1:8080");
    }
    address_ = listen_.substr(0, colon);
    if (address_.size() > 2 && address_.front() == '[' && address_.back() == ']') {
      address_ = address_.substr(1, address_.size() - 2);
    }
    const std::string port = listen_.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        std::stoul(port) > 65535) {
      Zelstream::BadUsage("--listen: the port must be a number from 0 to 65535");
    }
    port_ = static_cast<uint16_t>(std::stoul(port));
    if (!IsLoopback(address_) && tokenFile_.empty()) {
      Zelstream::BadUsage("--listen " + listen_ +
                          " is not a loopback address: give --token-file so that only holders "
                          "of the token can watch");
    }
  }

  void Run(const Zelstream::CommonOptions& common, Zelstream::Summary& summary) override {
    ServeSettings settings;
    settings.store = common.store;
    settings.address = address_;
    settings.port = port_;
    settings.webDir = web_;
    settings.maxSessions = maxSessions_;
    settings.maxSessionsPerClient = maxPerClient_;
    try {
      if (!tokenFile_.empty()) settings.token = ReadTokenFile(tokenFile_);
      std::unique_ptr<Zelstream::BackgroundRecording> cameras;
      if (!config_.empty()) {
        cameras =
            std::make_unique<Zelstream::BackgroundRecording>(config_, common, "zelstream serve: ");
      }
      Server server(settings);
      server.Start();
      // The address goes to standard error at once (standard output carries the summary).
      std::fprintf(stderr, "zelstream serve: open %s%s (Ctrl-C or SIGTERM stops)\n",
                   server.url().c_str(), web_.empty() ? "api/channels" : "");
      std::fflush(stderr);
      server.WaitForSignal();
      std::fprintf(stderr, "zelstream serve: stopping: closing %zu sessions\n", server.sessions());
      server.Stop();
      cameras.reset();
      summary.Field("command", "serve", "command");
      summary.Field("url", server.url(), "served at");
    } catch (const Zelstream::CommandError&) {
      throw;
    } catch (const std::exception& error) {
      Zelstream::Fail(error.what());
    }
  }

 private:
  std::string listen_ = "127.0.0.1:8080";
  std::string address_;
  uint16_t port_ = 8080;
  std::string tokenFile_;
  std::string web_;
  std::string config_;
  size_t maxSessions_ = 256;
  size_t maxPerClient_ = 64;
};

}  // namespace

std::unique_ptr<Zelstream::Command> MakeServeCommand() { return std::make_unique<ServeCommand>(); }

}  // namespace ZelServe

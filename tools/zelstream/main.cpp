// zelstream: the command-line host of the ZelMediaStream component, with its server.
#include "tools/serve/serve_command.h"
#include "tools/zelstream/command.h"

int main(int argc, char** argv) {
  std::vector<std::unique_ptr<Zelstream::Command>> more;
  more.push_back(ZelServe::MakeServeCommand());
  return Zelstream::RunZelstream(argc, argv, std::move(more));
}

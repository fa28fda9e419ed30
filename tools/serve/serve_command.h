// zelstream serve: the command that runs the server until SIGINT or SIGTERM.
#pragma once

#include <memory>

#include "tools/zelstream/command.h"

namespace ZelServe {

std::unique_ptr<Zelstream::Command> MakeServeCommand();

}  // namespace ZelServe

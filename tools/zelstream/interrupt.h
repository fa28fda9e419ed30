// Ctrl-C as a request to finish: long-running commands stop at their next step and still
// write their summary and files.
#pragma once

namespace Zelstream {

// Installs the handler of SIGINT and SIGTERM; a second signal ends the process as usual.
void InstallInterruptHandler();
// True once an interrupt has been asked for.
bool Interrupted();
// What asked for it, as summaries say it: "Ctrl-C" (SIGINT) or "SIGTERM".
const char* InterruptName();

}  // namespace Zelstream

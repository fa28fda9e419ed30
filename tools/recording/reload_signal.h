// SIGHUP as a request to read the service's configuration again, taken by the service's loop.
#pragma once

namespace Zel::Recording {

void InstallReloadHandler();
// True once for each SIGHUP (several before a call count as one).
bool TakeReloadRequest();

}  // namespace Zel::Recording

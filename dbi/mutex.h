// The library's lock types: the platform layer's annotated mutex, its scoped lock and the
// condition variable that waits on it (platform/annotated_mutex.h), under the library's names.
#pragma once

#include "platform/annotated_mutex.h"

namespace Zel::DBI {

using Platform::CondVar;
using Platform::Mutex;
using Platform::MutexLock;

}  // namespace Zel::DBI

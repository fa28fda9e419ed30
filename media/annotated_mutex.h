// The media library's lock types: the platform layer's annotated mutexes and their scoped locks
// (platform/annotated_mutex.h), under the library's names.
#pragma once

#include "platform/annotated_mutex.h"

namespace Zel::Media {

using Platform::Mutex;
using Platform::MutexLock;
using Platform::RecursiveMutex;
using Platform::RecursiveMutexLock;

}  // namespace Zel::Media

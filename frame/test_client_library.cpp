// Loads the built libZelMediaStream.so the way a client process does and finds its factory.
#include <dlfcn.h>

#include <cstdio>

#include "frame/test_client.h"

namespace Zel::Testing {

Factory LoadFactory() {
  static const Factory factory = [] {
    void* library = dlopen(ZEL_MEDIA_STREAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
      return Factory{};
    }
    return reinterpret_cast<Factory>(dlsym(library, "CreateZelMediaStreamerObject"));
  }();
  return factory;
}

}  // namespace Zel::Testing

// ZelServer_Prune and ZelServer_GetReusableBytes: retention for hosts.
#include <memory>

#include "dbi/api_guard.h"
#include "dbi/handle_table.h"
#include "dbi/retention.h"
#include "dbi/server.h"
#include "dbi/store.h"
#include "outside/zel_dbi.h"

using namespace Zel::DBI;

extern "C" {

ZEL_EXPORT uint8_t ZelServer_Prune(uint64_t server, const ZelPruneRequest* request,
                                   ZelPruneReport* report) {
  return RunExported("ZelServer_Prune", [&] {
    if (request == nullptr) return NullArgument("request");
    if (report == nullptr) return NullArgument("report");
    if (request->channelId < 0) return Status::InvalidArgument("channel below 0");
    for (const uint8_t byte : request->reserved) {
      if (byte != 0) return Status::InvalidArgument("reserved bytes of the request not 0");
    }
    std::shared_ptr<Store> store;
    ZEL_DBI_RETURN_IF_ERROR(StoreOfServer(server, &store));
    ZelPruneReport made{};
    ZEL_DBI_RETURN_IF_ERROR(Prune(store->backend(), *request, &made));
    *report = made;
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelServer_GetReusableBytes(uint64_t server, uint64_t* bytes) {
  return RunExported("ZelServer_GetReusableBytes", [&] {
    if (bytes == nullptr) return NullArgument("bytes");
    std::shared_ptr<Store> store;
    ZEL_DBI_RETURN_IF_ERROR(StoreOfServer(server, &store));
    return store->backend().ReusableBytes(bytes);
  });
}

}  // extern "C"

// The store helpers of the fuzz targets.
#include "fuzz/store_support.h"

#include "fuzz/fuzz_support.h"
#include "outside/zel_dbi.h"
#include "platform/code_page.h"

namespace Zel::Fuzz {

std::string LastStoreError() {
  ZelDBIError error{};
  if (!ZelDBIGetLastError(&error)) return "no error record";
  std::string text = std::to_string(error.errorClass) + " " + std::to_string(error.errorCode);
  // A record without a description yields just the two numbers, so class 3 with code 7 reads "3
  // 7".
  if (error.description != nullptr) text += ": " + Platform::ToUtf8(error.description);
  return text;
}

uint64_t OpenStore(const std::filesystem::path& file) {
  uint64_t server = 0;
  const std::string connection = "sqlite:" + file.string() + "?create";
  // A zero handle counts as failure even when the call succeeds; the returned handle stays open
  // until the caller closes it.
  ZEL_FUZZ_CHECK(ZelServer_Open(connection.c_str(), &server) && server != 0,
                 "cannot open " + connection + ": " + LastStoreError());
  return server;
}

void StoreBookmarkBytes(void* target, const void* bytes, uint32_t length) {
  // The explicit length keeps zero bytes inside a bookmark, and the copy does not depend on
  // `bytes` afterwards.
  static_cast<std::string*>(target)->assign(static_cast<const char*>(bytes), length);
}

StoreCounts CurrentStoreCounts() {
  StoreCounts counts;
  // Handles still open on purpose, such as the server's, may be included, so compare against a
  // baseline, not zero.
  ZelDBITest_Counts(&counts.handles, &counts.blocks);
  return counts;
}

std::string Describe(const StoreCounts& counts) {
  return std::to_string(counts.handles) + " handles, " + std::to_string(counts.blocks) + " blocks";
}

}  // namespace Zel::Fuzz

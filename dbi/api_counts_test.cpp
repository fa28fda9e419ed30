// The test program holds one store engine: blocks and handles made through the engine itself
// are the ones the exported functions count and give back, so a leak check over
// ZelDBITest_Counts sees every object a test makes, whichever way it made it.
#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "dbi/data_block.h"
#include "dbi/handle_table.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {
namespace {

struct Counts {
  uint64_t handles = 0;
  uint64_t blocks = 0;
};

Counts Current() {
  Counts counts;
  ZelDBITest_Counts(&counts.handles, &counts.blocks);
  return counts;
}

// A handle object of a kind no exported function is called on here.
class CountedObject : public HandleObject {
 public:
  static constexpr HandleKind kKind = HandleKind::kRecorder;
  HandleKind kind() const override { return kKind; }
};

TEST(OneEngine, ABlockMadeThroughTheEngineIsCountedAndGivenBackThroughTheExportedFunctions) {
  const Counts before = Current();
  const uint8_t bytes[] = {1, 2, 3};
  uint8_t* block = BlockRegistry::Instance().Create(bytes, BlockOwner::kClient);
  EXPECT_EQ(Current().blocks, before.blocks + 1);
  EXPECT_EQ(ZelDBI_ReleaseReference(block), 1);
  EXPECT_EQ(Current().blocks, before.blocks);
}

TEST(OneEngine, AHandleMadeThroughTheEngineIsCountedByTheExportedFunctions) {
  const Counts before = Current();
  HandleTable& table = HandleTable::Instance();
  const uint64_t handle = table.Add(std::make_shared<CountedObject>());
  EXPECT_EQ(Current().handles, before.handles + 1);
  std::shared_ptr<HandleObject> removed;
  ASSERT_TRUE(table.Remove(handle, CountedObject::kKind, &removed).ok());
  EXPECT_EQ(Current().handles, before.handles);
}

}  // namespace
}  // namespace Zel::DBI

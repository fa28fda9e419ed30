// A model of the store's fetches for the store query target: the rows of a small store as
// plain values, conditions evaluated on them, and the batch and accept status that a fetch of
// each kind must deliver.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "dbi/query_ast.h"

namespace Zel::Fuzz {

// One row of Samples, its integer columns in table order (SampleId ... BackLink).
struct ModelRow {
  int64_t columns[DBI::kIntegerColumnCount] = {};
  int64_t sampleId() const { return columns[0]; }
};

// True when `row` satisfies every term of `condition`.
bool Matches(const ModelRow& row, const DBI::Condition& condition);

struct ModelBatch {
  std::vector<int64_t> ids;  // in delivery order
  uint32_t status = 0;       // the accept status
};

// The batch of a fetch of `kind` (0 onward, 1 backward, 2 first, 3 last) of at most `wanted`
// rows among `matching` (ascending by SampleId), from the bookmark's SampleId for kinds 0 and
// 1 (none: from the beginning or the end).
ModelBatch ExpectedBatch(const std::vector<ModelRow>& matching, int32_t kind, uint32_t wanted,
                         std::optional<int64_t> bookmarkId);

}  // namespace Zel::Fuzz

// The fetch model: the batch and accept status of each fetch kind over plain rows.
#include "fuzz/store_model.h"

#include <algorithm>

#include "outside/zel_dbi.h"

namespace Zel::Fuzz {

// Terms are joined by "and": the first one that fails decides, and a condition without terms
// matches every row.
bool Matches(const ModelRow& row, const DBI::Condition& condition) {
  using DBI::CompareOp;
  for (const DBI::Term& term : condition.terms) {
    // The column's enumerator is the index into the row, so a term must name one of the integer
    // columns.
    const int64_t value = row.columns[static_cast<size_t>(term.column)];
    bool holds = false;
    if (term.kind == DBI::Term::Kind::kBetween) {
      // Both bounds are included; a range such as [5,3] matches nothing.
      holds = term.value <= value && value <= term.high;
    } else {
      switch (term.op) {
        case CompareOp::kEq:
          holds = value == term.value;
          break;
        case CompareOp::kNe:
          holds = value != term.value;
          break;
        case CompareOp::kLt:
          holds = value < term.value;
          break;
        case CompareOp::kLe:
          holds = value <= term.value;
          break;
        case CompareOp::kGt:
          holds = value > term.value;
          break;
        case CompareOp::kGe:
          holds = value >= term.value;
          break;
      }
    }
    if (!holds) return false;
  }
  return true;
}

ModelBatch ExpectedBatch(const std::vector<ModelRow>& matching, int32_t kind, uint32_t wanted,
                         std::optional<int64_t> bookmarkId) {
  ModelBatch batch;
  const size_t count = matching.size();
  switch (kind) {
    case kZelFetchFirst:
      for (size_t i = 0; i < count && batch.ids.size() < wanted; ++i) {
        batch.ids.push_back(matching[i].sampleId());
      }
      // The status depends only on whether rows came, even when the batch holds all of them.
      batch.status = batch.ids.empty() ? kZelAcceptEndOfData : kZelAcceptBeginOfData;
      break;
    case kZelFetchLast:
      for (size_t i = count; i > 0 && batch.ids.size() < wanted; --i) {
        batch.ids.push_back(matching[i - 1].sampleId());
      }
      batch.status = batch.ids.empty() ? kZelAcceptBeginOfData : kZelAcceptEndOfData;
      break;
    case kZelFetchOnward: {
      size_t i = 0;
      // The bookmark's own row is skipped, and it need not be among the matching rows. With ids 3,
      // 5, 9 and one row wanted, bookmark 3 gives 5 and status 0, while bookmark 5 gives 9 and end
      // of data.
      if (bookmarkId) {
        while (i < count && matching[i].sampleId() <= *bookmarkId) ++i;
      }
      for (; i < count && batch.ids.size() < wanted; ++i)
        batch.ids.push_back(matching[i].sampleId());
      // A filled batch implies matching rows, so back() is valid here.
      const bool holdsLast = !batch.ids.empty() && batch.ids.back() == matching.back().sampleId();
      batch.status = batch.ids.empty() || holdsLast ? kZelAcceptEndOfData : 0;
      break;
    }
    case kZelFetchBackward: {
      size_t end = count;
      // Counts the rows below the bookmark, then walks down from there: ids 3, 5, 9 with bookmark
      // 9 and two wanted deliver 5, 3. The last id delivered is the lowest, hence the comparison
      // with front().
      if (bookmarkId) {
        end = 0;
        while (end < count && matching[end].sampleId() < *bookmarkId) ++end;
      }
      for (size_t i = end; i > 0 && batch.ids.size() < wanted; --i) {
        batch.ids.push_back(matching[i - 1].sampleId());
      }
      const bool holdsFirst = !batch.ids.empty() && batch.ids.back() == matching.front().sampleId();
      batch.status = batch.ids.empty() || holdsFirst ? kZelAcceptBeginOfData : 0;
      break;
    }
    // An unknown kind yields no ids and status 0.
    default:
      break;
  }
  return batch;
}

}  // namespace Zel::Fuzz

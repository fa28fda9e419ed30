// Fetch plans and the accept statuses.
#include "dbi/fetch_plan.h"

#include <algorithm>
#include <limits>

#include "dbi/append_number.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {
namespace {

// The largest value that `term` admits for its column, if it bounds it from above.
std::optional<int64_t> UpperBound(const Term& term) {
  // A between term is bounded by its inclusive high end, and its op is not consulted.
  if (term.kind == Term::Kind::kBetween) return term.high;
  switch (term.op) {
    case CompareOp::kEq:
    case CompareOp::kLe:
      return term.value;
    case CompareOp::kLt:
      // Subtracting one from the smallest int64 would overflow, so that value itself serves as the
      // bound, looser by one. Otherwise "< 40" gives 39.
      if (term.value == std::numeric_limits<int64_t>::min()) return term.value;
      return term.value - 1;
    default:
      return std::nullopt;
  }
}

// Lowers the ceiling to the smallest upper bound found for the column: "<= 50" together with "<
// 40" leaves 39. An empty ceiling means unbounded, and it carries over from one condition to the
// next.
void Tighten(const Condition* condition, Column column, std::optional<int64_t>* ceiling) {
  if (condition == nullptr) return;
  for (const Term& term : condition->terms) {
    if (term.column != column) continue;
    if (const std::optional<int64_t> bound = UpperBound(term)) {
      *ceiling = *ceiling ? std::min(**ceiling, *bound) : *bound;
    }
  }
}

}  // namespace

FetchPlan MakeFetchPlan(const FetchInputs& inputs, const SqlDialect& dialect) {
  FetchPlan plan;
  plan.kind = inputs.kind;
  plan.columns = inputs.columns;
  plan.withBlob = std::find(plan.columns.begin(), plan.columns.end(), Column::kSampleData) !=
                  plan.columns.end();
  plan.wanted =
      inputs.maxRecords == 0 ? kDefaultFetchRecords : std::min(inputs.maxRecords, kMaxFetchRecords);
  // Only these two kinds have a status that depends on whether matches remain, so only they pay
  // for the extra row.
  plan.probesPastEnd = inputs.kind == FetchKind::kOnward || inputs.kind == FetchKind::kBackward;
  plan.minTransferTimeoutMs = inputs.minTransferTimeoutMs;

  FetchShape shape;
  shape.dataSetCondition = &inputs.dataSetCondition;
  shape.fetchCondition = &inputs.fetchCondition;
  shape.kind = inputs.kind;
  shape.bookmark = inputs.bookmark;
  // With 64 wanted, an onward select asks for 65 rows; the last one only tells that more matches
  // exist.
  shape.limit = plan.wanted + (plan.probesPastEnd ? 1 : 0);
  shape.withBlob = plan.withBlob;
  plan.query = CompileFetch(shape, dialect);
  // Batches of one record are the fast modes' steps, each with a condition of its own: nothing
  // to read ahead.
  if (plan.probesPastEnd && plan.wanted >= 2) {
    shape.positionsOnly = true;
    // With 64 wanted, skipping 63 rows and reading two gives rows 64 and 65. The shape is reused,
    // so this must come after the main query is compiled.
    shape.limit = 2;
    shape.offset = plan.wanted - 1;
    plan.probe = CompileFetch(shape, dialect);
  }

  // New rows get SampleIds above every existing one, so they never fall before a bookmark.
  plan.newRowsMayMatch = !(inputs.kind == FetchKind::kBackward && inputs.bookmark);
  for (const Condition* condition : {&inputs.dataSetCondition, &inputs.fetchCondition}) {
    Tighten(condition, Column::kSampleId, &plan.sampleIdCeiling);
    Tighten(condition, Column::kTime, &plan.timeCeiling);
  }
  plan.inputs = inputs;
  // The compiled text and its values name the rows; the columns say what is kept of them.
  plan.key.reserve(plan.query.sql.size() + 24 * plan.query.params.size() + plan.columns.size() + 1);
  plan.key = plan.query.sql;
  // The separator keeps the values 1, 23 and 12, 3 from producing the same key.
  for (int64_t value : plan.query.params) AppendNumber('|', value, &plan.key);
  plan.key += '|';
  for (Column column : plan.columns) plan.key += static_cast<char>('0' + static_cast<int>(column));
  // Only the data set's condition goes in, so fetches that differ in bookmark, kind or fetch
  // condition still share an affinity.
  for (const Term& term : inputs.dataSetCondition.terms) {
    AppendNumber(';', static_cast<int>(term.column), &plan.affinity);
    AppendNumber(':', static_cast<int>(term.kind), &plan.affinity);
    AppendNumber(':', static_cast<int>(term.op), &plan.affinity);
    AppendNumber(':', term.value, &plan.affinity);
    AppendNumber(':', term.high, &plan.affinity);
  }
  return plan;
}

FetchPlan NextPlan(const FetchPlan& plan, const RowPosition& last, const SqlDialect& dialect) {
  FetchInputs inputs = plan.inputs;
  inputs.bookmark = last;
  inputs.minTransferTimeoutMs = 0;
  return MakeFetchPlan(inputs, dialect);
}

// Both ceilings must leave room. A SampleId ceiling of 100 with newest row 100 rules out new rows,
// since the next id is above 100, while a time ceiling equal to now still admits one.
bool NewRowsCouldMatch(const FetchPlan& plan, int64_t newestSampleId, uint64_t now) {
  if (!plan.newRowsMayMatch) return false;
  if (plan.sampleIdCeiling && *plan.sampleIdCeiling <= newestSampleId) return false;
  if (plan.timeCeiling && *plan.timeCeiling < static_cast<int64_t>(now)) return false;
  return true;
}

uint32_t BatchStatus(FetchKind kind, size_t count, bool exhausted) {
  const bool forward = kind == FetchKind::kOnward || kind == FetchKind::kFirst;
  // An empty batch reports the end it ran into, so kFirst and kLast answer here the opposite of
  // what they answer with rows.
  if (count == 0) return forward ? kZelAcceptEndOfData : kZelAcceptBeginOfData;
  switch (kind) {
    case FetchKind::kFirst:
      return kZelAcceptBeginOfData;
    case FetchKind::kLast:
      return kZelAcceptEndOfData;
    case FetchKind::kOnward:
      return exhausted ? kZelAcceptEndOfData : 0;
    case FetchKind::kBackward:
      return exhausted ? kZelAcceptBeginOfData : 0;
  }
  return 0;
}

}  // namespace Zel::DBI

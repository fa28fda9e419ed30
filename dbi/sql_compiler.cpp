// The one compiler from condition trees to parameterized SQL.
//
// Ordering: rows are delivered in SampleId order. Within one channel the recorder only appends
// samples whose time is not earlier than the channel's newest, so there (Time, SampleId) order
// equals SampleId order; when a condition pins the channel the select orders by (Time,
// SampleId), which the store's indexes deliver directly, and a bookmark of that channel adds its
// time as a redundant bound so that positioning by time is an index seek. The time index can
// seek by time only: when the conditions bound SampleId where the scan starts and the time
// there is not bounded, or bound SampleId on both sides, the pinned select orders by SampleId
// alone and runs along the primary key instead, which seeks to the bound at once.
#include "dbi/sql_compiler.h"

#include "dbi/append_number.h"

namespace Zel::DBI {
namespace {

class SqlBuilder {
 public:
  SqlBuilder(const SqlDialect& dialect, CompiledQuery* out) : dialect_(dialect), out_(out) {}

  void Text(std::string_view text) { out_->sql.append(text); }
  // Written in place: a fetch is compiled for every batch, so no piece is a string of its own.
  void Name(std::string_view name) { dialect_.AppendQuoted(name, &out_->sql); }
  void Param(int64_t value) {
    out_->params.push_back(value);
    AppendNumber(dialect_.placeholderPrefix, static_cast<int64_t>(out_->params.size()), &out_->sql);
  }
  void Where() {
    Text(first_ ? " WHERE " : " AND ");
    first_ = false;
  }

 private:
  const SqlDialect& dialect_;
  CompiledQuery* out_;
  bool first_ = true;
};

const char* OperatorText(CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return " = ";
    case CompareOp::kNe:
      return " <> ";
    case CompareOp::kLt:
      return " < ";
    case CompareOp::kLe:
      return " <= ";
    case CompareOp::kGt:
      return " > ";
    case CompareOp::kGe:
      return " >= ";
  }
  return " = ";
}

void AddCondition(const Condition* condition, SqlBuilder& sql) {
  if (condition == nullptr) return;
  for (const Term& term : condition->terms) {
    sql.Where();
    sql.Name(InfoOf(term.column).name);
    if (term.kind == Term::Kind::kBetween) {
      sql.Text(" BETWEEN ");
      sql.Param(term.value);
      sql.Text(" AND ");
      sql.Param(term.high);
    } else {
      sql.Text(OperatorText(term.op));
      sql.Param(term.value);
    }
  }
}

// Which sides of one column the terms of a condition bound.
struct Bounds {
  bool below = false;
  bool above = false;
};

void AddBounds(const Condition* condition, Column column, Bounds* bounds) {
  if (condition == nullptr) return;
  for (const Term& term : condition->terms) {
    if (term.column != column) continue;
    if (term.kind == Term::Kind::kBetween) {
      bounds->below = bounds->above = true;
      continue;
    }
    switch (term.op) {
      case CompareOp::kEq:
        bounds->below = bounds->above = true;
        break;
      case CompareOp::kGt:
      case CompareOp::kGe:
        bounds->below = true;
        break;
      case CompareOp::kLt:
      case CompareOp::kLe:
        bounds->above = true;
        break;
      case CompareOp::kNe:
        break;
    }
  }
}

// Whether a select of a pinned channel runs along the primary key. It visits the other
// channels' rows of its SampleId range too, so it is taken when that range is closed (what it
// visits is bounded by the range), or when the time index has nothing to seek to where the scan
// starts (it would walk the channel from its first or last row up to the SampleId bound).
bool RunsAlongPrimaryKey(const FetchShape& shape, bool descending, bool bookmarkBoundsTime) {
  Bounds ids;
  Bounds times;
  for (const Condition* condition : {shape.dataSetCondition, shape.fetchCondition}) {
    AddBounds(condition, Column::kSampleId, &ids);
    AddBounds(condition, Column::kTime, &times);
  }
  const bool idAtStart = descending ? ids.above : ids.below;
  const bool timeAtStart = bookmarkBoundsTime || (descending ? times.above : times.below);
  return idAtStart && ((ids.below && ids.above) || !timeAtStart);
}

std::optional<int64_t> PinnedBy(const Condition* condition) {
  if (condition == nullptr) return std::nullopt;
  for (const Term& term : condition->terms) {
    if (term.column == Column::kChannelID && term.kind == Term::Kind::kCompare &&
        term.op == CompareOp::kEq) {
      return term.value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> PinnedChannel(const Condition* a, const Condition* b) {
  if (std::optional<int64_t> channel = PinnedBy(a)) return channel;
  return PinnedBy(b);
}

CompiledQuery CompileFetch(const FetchShape& shape, const SqlDialect& dialect) {
  CompiledQuery query;
  query.sql.reserve(384);
  query.params.reserve(8);
  SqlBuilder sql(dialect, &query);
  sql.Text("SELECT ");
  if (shape.positionsOnly) {
    sql.Name("SampleId");
    sql.Text(", ");
    sql.Name("ChannelID");
    sql.Text(", ");
    sql.Name("Time");
  }
  const size_t columns =
      shape.positionsOnly ? 0 : (shape.withBlob ? kColumnCount : kIntegerColumnCount);
  for (size_t i = 0; i < columns; ++i) {
    if (i > 0) sql.Text(", ");
    const bool lengthOnly =
        static_cast<Column>(i) == Column::kSampleData && dialect.blobLengthFunction != nullptr;
    if (lengthOnly) {
      sql.Text(dialect.blobLengthFunction);
      sql.Text("(");
    }
    sql.Name(InfoOf(static_cast<Column>(i)).name);
    if (lengthOnly) sql.Text(")");
  }
  const std::optional<int64_t> channel =
      PinnedChannel(shape.dataSetCondition, shape.fetchCondition);
  const bool descending = IsDescending(shape.kind);
  const bool usesBookmark =
      shape.bookmark && (shape.kind == FetchKind::kOnward || shape.kind == FetchKind::kBackward);
  const bool bookmarkBoundsTime = usesBookmark && channel && *channel == shape.bookmark->channelId;
  const bool byTime = channel && !RunsAlongPrimaryKey(shape, descending, bookmarkBoundsTime);

  sql.Text(" FROM ");
  sql.Name("Samples");
  if (channel && !byTime && dialect.primaryKeyOnly != nullptr) sql.Text(dialect.primaryKeyOnly);
  AddCondition(shape.dataSetCondition, sql);
  AddCondition(shape.fetchCondition, sql);

  if (usesBookmark) {
    const RowPosition& mark = *shape.bookmark;
    if (bookmarkBoundsTime) {
      sql.Where();
      sql.Name("Time");
      sql.Text(descending ? " <= " : " >= ");
      sql.Param(mark.time);
    }
    sql.Where();
    sql.Name("SampleId");
    sql.Text(descending ? " < " : " > ");
    sql.Param(mark.sampleId);
  }

  const char* direction = descending ? " DESC" : " ASC";
  sql.Text(" ORDER BY ");
  if (byTime) {
    sql.Name("Time");
    sql.Text(direction);
    sql.Text(", ");
  }
  sql.Name("SampleId");
  sql.Text(direction);
  sql.Text(" LIMIT ");
  sql.Param(shape.limit);
  if (shape.offset > 0) {
    sql.Text(" OFFSET ");
    sql.Param(shape.offset);
  }
  return query;
}

}  // namespace Zel::DBI

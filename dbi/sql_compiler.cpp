// The one compiler from condition trees to parameterized SQL.
//
// Ordering: rows are delivered in SampleId order. Within one channel the recorder only appends
// samples whose time is not earlier than the channel's newest, so there (Time, SampleId) order
// equals SampleId order; when a condition pins the channel the select orders by (Time,
// SampleId), which the store's indexes deliver directly, and a bookmark of that channel adds its
// time as a redundant bound so that positioning by time is an index seek.
#include "dbi/sql_compiler.h"

namespace Zel::DBI {
namespace {

class SqlBuilder {
 public:
  SqlBuilder(const SqlDialect& dialect, CompiledQuery* out) : dialect_(dialect), out_(out) {}

  void Text(std::string_view text) { out_->sql.append(text); }
  void Name(std::string_view name) { out_->sql.append(dialect_.Quote(name)); }
  void Param(int64_t value) {
    out_->params.push_back(value);
    out_->sql.append(dialect_.Placeholder(out_->params.size()));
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
  sql.Text(" FROM ");
  sql.Name("Samples");
  AddCondition(shape.dataSetCondition, sql);
  AddCondition(shape.fetchCondition, sql);

  const std::optional<int64_t> channel =
      PinnedChannel(shape.dataSetCondition, shape.fetchCondition);
  const bool descending = IsDescending(shape.kind);
  const bool usesBookmark =
      shape.bookmark && (shape.kind == FetchKind::kOnward || shape.kind == FetchKind::kBackward);
  if (usesBookmark) {
    const RowPosition& mark = *shape.bookmark;
    if (channel && *channel == mark.channelId) {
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
  if (channel) {
    sql.Name("Time");
    sql.Text(direction);
    sql.Text(", ");
  }
  sql.Name("SampleId");
  sql.Text(direction);
  sql.Text(" LIMIT ");
  sql.Param(shape.limit);
  return query;
}

}  // namespace Zel::DBI

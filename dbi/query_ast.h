// The typed tree of the store's query language: the columns of the table Samples, comparison
// terms, conditions (a conjunction of terms) and select queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Zel::DBI {

// The columns of Samples, in the order the table declares them (the numbering of "select *").
enum class Column : uint8_t {
  kSampleId = 0,
  kChannelID = 1,
  kMediaclass = 2,
  kTime = 3,
  kDifferentialType = 4,
  kBackLink = 5,
  kSampleData = 6,
};
inline constexpr size_t kColumnCount = 7;
// The integer columns come first; SampleData is the one data block column.
inline constexpr size_t kIntegerColumnCount = 6;

// How a column's values are read.
enum class ColumnType : uint32_t {
  kInteger = 1,   // signed 64-bit
  kDateTime = 2,  // store time value (milliseconds since 1601, 48 bits)
  kBlob = 3,      // a data block
};

// Description of one column.
struct ColumnInfo {
  Column column;
  std::string_view name;  // the store's spelling
  ColumnType type;
};

const ColumnInfo& InfoOf(Column column);
// The column whose name equals `name` whatever its case.
std::optional<Column> FindColumn(std::string_view name);

enum class CompareOp : uint8_t { kEq, kNe, kLt, kLe, kGt, kGe };

// One term of a condition: column op value, or column between [low, high] (both inclusive).
struct Term {
  enum class Kind : uint8_t { kCompare, kBetween };
  Kind kind = Kind::kCompare;
  Column column = Column::kSampleId;
  CompareOp op = CompareOp::kEq;  // kCompare only
  int64_t value = 0;              // kCompare: the value; kBetween: the low end
  int64_t high = 0;               // kBetween: the high end
};

// A conjunction of terms; no terms means every row.
struct Condition {
  std::vector<Term> terms;
};

// "select columns from Samples [with condition]".
struct SelectQuery {
  std::vector<Column> columns;  // in the order the text names them ("*": table order)
  Condition condition;
};

}  // namespace Zel::DBI

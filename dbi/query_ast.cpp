// The column table of Samples and the case-insensitive column lookup.
#include "dbi/query_ast.h"

#include <array>

#include "dbi/ascii.h"

namespace Zel::DBI {
namespace {

// Describes each column of Samples in one row, found by enum value through InfoOf or by name
// through FindColumn.
constexpr std::array<ColumnInfo, kColumnCount> kColumns = {{
    {Column::kSampleId, "SampleId", ColumnType::kInteger},
    {Column::kChannelID, "ChannelID", ColumnType::kInteger},
    {Column::kMediaclass, "Mediaclass", ColumnType::kInteger},
    {Column::kTime, "Time", ColumnType::kDateTime},
    {Column::kDifferentialType, "DifferentialType", ColumnType::kInteger},
    {Column::kBackLink, "BackLink", ColumnType::kInteger},
    {Column::kSampleData, "SampleData", ColumnType::kBlob},
}};

}  // namespace

// The enum value is the index, so the rows must keep the order of Column: kTime is 3 and stands in
// the fourth row. Adding a column means changing the enum, kColumnCount and the table together.
const ColumnInfo& InfoOf(Column column) { return kColumns[static_cast<size_t>(column)]; }

std::optional<Column> FindColumn(std::string_view name) {
  for (const ColumnInfo& info : kColumns) {
    if (EqualsIgnoreCase(info.name, name)) return info.column;
  }
  return std::nullopt;
}

}  // namespace Zel::DBI

// Exported functions of data sets.
#include <string>

#include "dbi/api_guard.h"
#include "dbi/data_set.h"
#include "dbi/handle_table.h"
#include "dbi/query_lexer.h"
#include "outside/zel_dbi.h"
#include "platform/code_page.h"

using namespace Zel::DBI;

extern "C" {

// Opening stores the query in the data set; it starts no fetch. Records come later, through a
// packet and a Fetch call that names this data set.
ZEL_EXPORT uint8_t ZelDataSet_OpenSqlW(uint64_t dataSet, const char16_t* sql, uint32_t options) {
  (void)options;
  return RunExported("ZelDataSet_OpenSqlW", [&] {
    if (sql == nullptr) return NullArgument("sql");
    std::shared_ptr<DataSet> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataSet, &object));
    return object->Open(NarrowForParsing(sql));
  });
}

ZEL_EXPORT uint8_t ZelDataSet_FindField(uint64_t dataSet, FieldDescriptor* descriptor,
                                        const char16_t* table, const char16_t* column,
                                        uint32_t options) {
  (void)options;
  return RunExported("ZelDataSet_FindField", [&] {
    if (descriptor == nullptr) return NullArgument("descriptor");
    if (table == nullptr) return NullArgument("table");
    if (column == nullptr) return NullArgument("column");
    std::shared_ptr<DataSet> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataSet, &object));
    // The names are converted to UTF-8, not with NarrowForParsing, since they are compared as
    // names and never go through the query parser.
    return object->FindField(Zel::Platform::ToUtf8(table), Zel::Platform::ToUtf8(column),
                             descriptor);
  });
}

ZEL_EXPORT uint8_t ZelDataSet_Close(uint64_t dataSet) {
  return RunExported("ZelDataSet_Close", [&] {
    std::shared_ptr<DataSet> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(dataSet, &object));
    // The handle stays in the table and must still be destroyed. A fetch being set up with the
    // earlier generation is refused when it tries to register.
    object->Close();
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelDataSet_Destroy(uint64_t dataSet) {
  return RunExported("ZelDataSet_Destroy", [&] {
    // Holds the removed object until the scope ends. A Fetch running on another thread has its own
    // reference, so the data set outlives that call.
    std::shared_ptr<HandleObject> removed;
    return HandleTable::Instance().Remove(dataSet, HandleKind::kDataSet, &removed);
  });
}

}  // extern "C"

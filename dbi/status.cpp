// Class names of the failure codes, as the error record reports them.
#include "dbi/status.h"

namespace Zel::DBI {

const char* StatusClassName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "ZelDBI::Ok";
    case StatusCode::kInvalidArgument:
      return "ZelDBI::InvalidArgument";
    case StatusCode::kInvalidHandle:
      return "ZelDBI::InvalidHandle";
    case StatusCode::kQuerySyntax:
      return "ZelDBI::QuerySyntax";
    case StatusCode::kNotFound:
      return "ZelDBI::NotFound";
    case StatusCode::kStoreFailure:
      return "ZelDBI::StoreFailure";
    case StatusCode::kRefused:
      return "ZelDBI::Refused";
    case StatusCode::kWrongState:
      return "ZelDBI::WrongState";
    case StatusCode::kInjectedFault:
      return "ZelDBI::InjectedFault";
    case StatusCode::kInternal:
      return "ZelDBI::Internal";
  }
  return "ZelDBI::Unknown";
}

}  // namespace Zel::DBI

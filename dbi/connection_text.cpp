// Parsing of connection texts.
#include "dbi/connection_text.h"

#include <filesystem>
#include <system_error>

#include "dbi/ascii.h"

namespace Zel::DBI {
namespace {

// Sorts a connection text by its prefix into a StoreAddress. A PostgreSQL text is kept whole,
// prefix included; any other text ends as an absolute SQLite path, and only one with the "sqlite:"
// prefix can carry a suffix that sets a flag.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

Status ParseConnectionText(std::string_view text, StoreAddress* address) {
  *address = StoreAddress{};
  if (text.empty()) return Status::InvalidArgument("the connection text is empty");
  // A libpq URI (postgresql://...) or libpq keyword pairs after "postgresql:".
  if (StartsWithIgnoreCase(text, "postgresql:") || StartsWithIgnoreCase(text, "postgres:")) {
    address->backend = StoreAddress::Backend::kPostgres;
    address->location = std::string(text);
    return Status::Ok();
  }
  std::string_view path = text;
  if (StartsWithIgnoreCase(path, "sqlite:")) {
    // Seven characters are "sqlite:". At most one suffix is cut after it, so
    // "sqlite:a.db?readonly?create" gives the path "a.db?readonly" with only create set.
    path.remove_prefix(7);
    if (EndsWithIgnoreCase(path, "?create")) {
      path.remove_suffix(7);
      address->create = true;
    } else if (EndsWithIgnoreCase(path, "?readonly")) {
      path.remove_suffix(9);
      address->readOnly = true;
    }
  }
  // Tested after the cuts, so "sqlite:?create" is refused here, with create already set in the
  // address.
  if (path.empty()) {
    return Status::InvalidArgument("the connection text '" + std::string(text) +
                                   "' names no store file");
  }
  std::error_code error;
  // A relative path is resolved against the working directory of this moment; the error_code
  // overload lets a failure become a Status.
  const std::filesystem::path absolute = std::filesystem::absolute(std::string(path), error);
  if (error) {
    return Status::InvalidArgument("the store file '" + std::string(path) +
                                   "' cannot be made an absolute path (" + error.message() + ")");
  }
  address->location = absolute.string();
  return Status::Ok();
}

}  // namespace Zel::DBI

// Parsing of connection texts.
#include "dbi/connection_text.h"

#include "dbi/ascii.h"

namespace Zel::DBI {
namespace {

// Picks the backend by the text's prefix and fills the address for it. PostgreSQL forms are tested
// first and kept whole; everything else is taken as an SQLite path, with or without its prefix.
// The address is reset before any check, so a refused text leaves no earlier location in it.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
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
    path.remove_prefix(7);
    static constexpr std::string_view kCreate = "?create";
    // The length test comes first because a shorter path would wrap the subtraction and make
    // substr throw.
    if (path.size() >= kCreate.size() &&
        EqualsIgnoreCase(path.substr(path.size() - kCreate.size()), kCreate)) {
      path.remove_suffix(kCreate.size());
      address->create = true;
    }
  }
  if (path.empty()) {
    return Status::InvalidArgument("the connection text '" + std::string(text) +
                                   "' names no store file");
  }
  address->location = std::string(path);
  return Status::Ok();
}

}  // namespace Zel::DBI

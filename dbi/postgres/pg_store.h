// The PostgreSQL store backend: the table Samples in a schema of a PostgreSQL database, shared
// by recorders and viewers on many machines. Connection texts are libpq URIs
// (postgresql://user@host:port/db?create) or "postgresql:" and keyword pairs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dbi/status.h"
#include "dbi/store_backend.h"

namespace Zel::DBI::Postgres {

// Opens the store that `connectionText` names; with its create parameter, makes the schema when
// missing. Fails, naming the cause and never the password, when the text does not parse, the
// server cannot be reached within the connect time-out or refuses the login, or the database
// holds no recording store.
Status OpenStore(std::string_view connectionText, std::unique_ptr<StoreBackend>* backend);

// A text equal for connection texts that name the same store (without any password); empty for
// a text that does not parse.
std::string StoreKey(std::string_view connectionText);

}  // namespace Zel::DBI::Postgres

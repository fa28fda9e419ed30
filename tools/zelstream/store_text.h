// The --store text as the host reads and shows it: which backend it names, the store file of an
// embedded store (always a path, made absolute), and the text with every password masked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Zelstream {

// Whether `store` names a PostgreSQL store: it starts with "postgresql:" or "postgres:",
// whatever their case (as the store library reads it).
bool IsPostgresText(const std::string& store);

// The store file of an embedded store, absolute: a plain path as it is, or the path after
// "sqlite:" (any case). Nothing for a PostgreSQL store.
std::optional<std::filesystem::path> StoreFile(const std::string& store);

// `store` with every password value replaced by "*****": the password of a URI's user part
// ("postgresql://user:secret@host"), a "password=" query parameter of a URI, and a
// "password=" keyword pair (plain or single-quoted) of the keyword form. Other texts unchanged.
std::string StoreDisplayText(const std::string& store);

}  // namespace Zelstream

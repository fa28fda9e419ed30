// The --store text as the host shows it: a PostgreSQL connection text may carry a password,
// which never reaches the screen, a summary or an error message.
#pragma once

#include <string>

namespace Zelstream {

// `store` with every password value replaced by "*****": the password of a URI's user part
// ("postgresql://user:secret@host"), a "password=" query parameter of a URI, and a
// "password=" keyword pair (plain or single-quoted) of the keyword form. Other texts unchanged.
std::string StoreDisplayText(const std::string& store);

}  // namespace Zelstream

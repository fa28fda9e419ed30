// Reading PostgreSQL connection texts and keeping their passwords out of every message.
#include "dbi/postgres/pg_connection_text.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <utility>

#include <libpq-fe.h>

#include "dbi/ascii.h"

namespace Zel::DBI::Postgres {
namespace {

// Of fixed length, so that a scrubbed message does not tell how long the password was.
constexpr std::string_view kScrubbed = "*****";

// PQconninfoParse returns one allocated array, which has to go back through PQconninfoFree as a
// whole.
struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using OptionsPtr = std::unique_ptr<PQconninfoOption, OptionsFree>;

// Error texts that libpq allocates are released with PQfreemem, not with free or delete.
struct MessageFree {
  void operator()(char* message) const { PQfreemem(message); }
};
using MessagePtr = std::unique_ptr<char, MessageFree>;

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  // The size is compared first: for a text shorter than the suffix the subtraction would wrap
  // around.
  return text.size() >= suffix.size() &&
         EqualsIgnoreCase(text.substr(text.size() - suffix.size()), suffix);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The %XX escapes of a URI part decoded; a malformed escape is kept as it is.
std::string PercentDecode(std::string_view text) {
  // "p%40ss" becomes "p@ss", while "%4" at the end and "%zz" stay as they are. Decoded characters
  // are not looked at again, so "%2540" gives "%40".
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  return decoded;
}

void AddSecret(std::string secret, std::vector<std::string>* secrets) {
  // An empty secret would match at every position of a text. Duplicates are common, as callers add
  // the raw and the decoded form, which are equal when nothing was escaped.
  if (secret.empty()) return;
  if (std::find(secrets->begin(), secrets->end(), secret) == secrets->end()) {
    secrets->push_back(std::move(secret));
  }
}

// Passwords of a URI, found by reading the text itself, so that even a text libpq refuses is
// scrubbed: the user information's part after ':' and a "password" query parameter.
void FindUriSecrets(std::string_view uri, std::vector<std::string>* secrets) {
  const size_t scheme = uri.find("://");
  std::string_view rest = uri.substr(scheme == std::string_view::npos ? 0 : scheme + 3);
  const size_t queryStart = rest.find('?');
  const std::string_view head = rest.substr(0, queryStart);
  // The last '@' ends the user information, so a password with an unescaped '@' is found whole:
  // "u:p@ss@host" gives "p@ss". The first ':' ends the user name, which leaves later colons in the
  // password.
  const size_t at = head.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userInfo = head.substr(0, at);
    const size_t colon = userInfo.find(':');
    if (colon != std::string_view::npos) {
      // Both forms are kept because a message may quote the text as written, "p%40ss", or the
      // value as understood, "p@ss".
      AddSecret(std::string(userInfo.substr(colon + 1)), secrets);
      AddSecret(PercentDecode(userInfo.substr(colon + 1)), secrets);
    }
  }
  if (queryStart == std::string_view::npos) return;
  std::string_view query = rest.substr(queryStart + 1);
  while (!query.empty()) {
    const size_t end = query.find('&');
    const std::string_view item = query.substr(0, end);
    // The 9 characters of "password=" are skipped below to reach the value.
    if (StartsWithIgnoreCase(item, "password=")) {
      AddSecret(std::string(item.substr(9)), secrets);
      AddSecret(PercentDecode(item.substr(9)), secrets);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
}

// The values of "password" keywords of a keyword/value text, raw and unquoted.
void FindKeywordSecrets(std::string_view text, std::vector<std::string>* secrets) {
  size_t position = 0;
  while (true) {
    size_t found = std::string_view::npos;
    // The word is looked for anywhere, even inside a longer keyword, so the value of
    // "sslpassword=x" is taken as a secret too. Taking too much costs a few stars in a message;
    // missing one would show a password.
    for (size_t i = position; i + 8 <= text.size(); ++i) {
      if (EqualsIgnoreCase(text.substr(i, 8), "password")) {
        found = i;
        break;
      }
    }
    if (found == std::string_view::npos) return;
    size_t i = found + 8;
    while (i < text.size() && text[i] == ' ') ++i;
    // The word without '=' after it is not a keyword with a value; the search goes on behind it.
    if (i >= text.size() || text[i] != '=') {
      position = found + 8;
      continue;
    }
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string raw;
    std::string value;
    // In quotes a backslash takes the next character literally: 'a\'b' gives the raw form a\'b and
    // the value a'b. If the closing quote is missing, the rest of the text counts as the password.
    if (i < text.size() && text[i] == '\'') {
      const size_t start = i++;
      while (i < text.size() && text[i] != '\'') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      raw = std::string(text.substr(start + 1, i - start - 1));
    } else {
      const size_t start = i;
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') value.push_back(text[i++]);
      raw = std::string(text.substr(start, i - start));
    }
    AddSecret(raw, secrets);
    AddSecret(value, secrets);
    position = i;
  }
}

// libpq's parse errors quote the token they stumbled on; a token that may hold a password (a
// misspelt password keyword, a URI's user information) is not repeated.
std::string ScrubQuotedTokens(std::string message) {
  size_t open = message.find('"');
  while (open != std::string::npos) {
    const size_t close = message.find('"', open + 1);
    // A quote without a partner ends the search, and the text after it stays as it is.
    if (close == std::string::npos) break;
    const std::string_view token(message.data() + open + 1, close - open - 1);
    const bool risky = StartsWithIgnoreCase(token, "pass") || token.find('@') != std::string::npos;
    if (risky) {
      message.replace(open + 1, close - open - 1, kScrubbed);
      // The replacement has changed the length, so `close` no longer holds. The closing quote now
      // lies right after the stars, and the search resumes one past it.
      open = message.find('"', open + 1 + kScrubbed.size() + 1);
    } else {
      open = message.find('"', close + 1);
    }
  }
  return message;
}

// Takes our own "create" parameter out of a URI's query; *create tells whether it asked for it.
Status TakeCreateFromUri(std::string* uri, bool* create) {
  const size_t queryStart = uri->find('?');
  // Without a query `*create` keeps the value it had.
  if (queryStart == std::string::npos) return Status::Ok();
  std::string_view query = std::string_view(*uri).substr(queryStart + 1);
  std::string kept;
  while (true) {
    const size_t end = query.find('&');
    const std::string_view item = query.substr(0, end);
    const size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    if (EqualsIgnoreCase(name, "create")) {
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
      // A bare "create" and "create=" both mean yes. If the parameter is repeated, the last one
      // counts.
      if (value.empty() || value == "1" || EqualsIgnoreCase(value, "true") ||
          EqualsIgnoreCase(value, "yes") || EqualsIgnoreCase(value, "on")) {
        *create = true;
      } else if (value == "0" || EqualsIgnoreCase(value, "false") ||
                 EqualsIgnoreCase(value, "no") || EqualsIgnoreCase(value, "off")) {
        *create = false;
      } else {
        return Status::InvalidArgument("the connection text's create parameter has the value '" +
                                       std::string(value) + "'; it takes 1, 0, true or false");
      }
    } else if (!item.empty()) {
      // The other items are joined again as written, without empty ones:
      // "?create=1&sslmode=require" leaves "?sslmode=require".
      if (!kept.empty()) kept.push_back('&');
      kept.append(item);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  // The text is cut after the loop because `query` and `item` are views into it; `kept` is a copy
  // and can be appended. If nothing was kept, the '?' goes as well.
  uri->resize(queryStart);
  if (!kept.empty()) *uri += "?" + kept;
  return Status::Ok();
}

// Whether `value` of our "create" parameter asks for it; an error for a value that is neither.
Status CreateValue(std::string_view value, bool* create) {
  if (value.empty() || value == "1" || EqualsIgnoreCase(value, "true") ||
      EqualsIgnoreCase(value, "yes") || EqualsIgnoreCase(value, "on")) {
    *create = true;
    return Status::Ok();
  }
  if (value == "0" || EqualsIgnoreCase(value, "false") || EqualsIgnoreCase(value, "no") ||
      EqualsIgnoreCase(value, "off")) {
    *create = false;
    return Status::Ok();
  }
  // `*create` is left as it was when the value is refused.
  return Status::InvalidArgument("the connection text's create parameter has the value '" +
                                 std::string(value) + "'; it takes 1, 0, true or false");
}

// Takes our own "create" (or "create=VALUE") out of keyword pairs, outside quoted values.
Status TakeCreateFromKeywords(std::string* text, bool* create) {
  std::string kept;
  size_t at = 0;
  while (at < text->size()) {
    while (at < text->size() && std::isspace(static_cast<unsigned char>((*text)[at]))) ++at;
    if (at >= text->size()) break;
    // One pair: KEYWORD [= VALUE], where a quoted VALUE runs to its closing quote.
    const size_t begin = at;
    // The keyword ends at a blank or '='. If it is empty, the text stands at '=' and the value
    // branch moves on, so each turn of the outer loop makes progress.
    while (at < text->size() && !std::isspace(static_cast<unsigned char>((*text)[at])) &&
           (*text)[at] != '=') {
      ++at;
    }
    const std::string_view keyword = std::string_view(*text).substr(begin, at - begin);
    size_t valueBegin = at;
    // `look` goes ahead over blanks to find a '='. `at` follows only if there is one, so in
    // "create host=h" the bare keyword ends before the blank and host starts a pair of its own.
    size_t look = at;
    while (look < text->size() && std::isspace(static_cast<unsigned char>((*text)[look]))) ++look;
    const bool hasValue = look < text->size() && (*text)[look] == '=';
    if (hasValue) {
      ++look;
      while (look < text->size() && std::isspace(static_cast<unsigned char>((*text)[look]))) {
        ++look;
      }
      valueBegin = look;
      if (look < text->size() && (*text)[look] == '\'') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // value, and the word create inside a quoted value is not mistaken for the keyword.
        for (++look; look < text->size() && (*text)[look] != '\''; ++look) {
          if ((*text)[look] == '\\') ++look;
        }
        if (look < text->size()) ++look;
      } else {
        while (look < text->size() && !std::isspace(static_cast<unsigned char>((*text)[look]))) {
          ++look;
        }
      }
      at = look;
    }
    if (EqualsIgnoreCase(keyword, "create")) {
      // An error returns from here, before `*text` has been replaced.
      ZEL_DBI_RETURN_IF_ERROR(CreateValue(
          hasValue ? std::string_view(*text).substr(valueBegin, at - valueBegin) : "", create));
    } else {
      if (!kept.empty()) kept.push_back(' ');
      // The pair is copied with its quotes and inner blanks: "host = h create dbname=d" becomes
      // "host = h dbname=d".
      kept.append(*text, begin, at - begin);
    }
  }
  *text = kept;
  return Status::Ok();
}

// Returns null when the keyword is absent. The pointer leads into the vector and is valid until an
// option is added.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& options,
                        std::string_view keyword) {
  for (const auto& [name, value] : options) {
    if (name == keyword) return &value;
  }
  return nullptr;
}

void AddDefault(std::vector<std::pair<std::string, std::string>>* options, const char* keyword,
                const char* value) {
  // A value from the connection text wins over the default.
  if (Find(*options, keyword) == nullptr) options->emplace_back(keyword, value);
}

std::string DisplayName(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string name = "postgresql://";
  if (const std::string* user = Find(options, "user")) name += *user + "@";
  if (const std::string* host = Find(options, "host")) {
    name += *host;
  } else if (const std::string* address = Find(options, "hostaddr")) {
    name += *address;
  }
  if (const std::string* port = Find(options, "port")) name += ":" + *port;
  name += "/";
  if (const std::string* database = Find(options, "dbname")) name += *database;
  std::string query;
  // These two can change what a connection reaches, so they are part of the name when set.
  for (const char* keyword : {"service", "options"}) {
    if (const std::string* value = Find(options, keyword)) {
      query += (query.empty() ? "?" : "&") + std::string(keyword) + "=" + *value;
    }
  }
  return name + query;
}

}  // namespace

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    size_t found = text.find(secret);
    while (found != std::string::npos) {
      text.replace(found, secret.size(), kScrubbed);
      // The search goes on behind the stars, so a secret that itself consists of stars cannot
      // match its own replacement without end.
      found = text.find(secret, found + kScrubbed.size());
    }
  }
  return text;
}

Status ParseConnectionText(std::string_view text, ConnectionParameters* parameters) {
  *parameters = ConnectionParameters{};
  std::string libpqText;
  bool uri = false;
  // The form with "://" is tested first, since such a text also begins with "postgresql:".
  if (StartsWithIgnoreCase(text, "postgresql://") || StartsWithIgnoreCase(text, "postgres://")) {
    uri = true;
    // libpq knows its schemes in lower case only.
    libpqText = "postgresql" + std::string(text.substr(text.find(':')));
    FindUriSecrets(text, &parameters->secrets);
  } else if (StartsWithIgnoreCase(text, "postgresql:") || StartsWithIgnoreCase(text, "postgres:")) {
    // What follows the first colon is plain keyword text for libpq. Secrets are gathered before it
    // is parsed, so they are known if the parse fails.
    libpqText = std::string(text.substr(text.find(':') + 1));
    FindKeywordSecrets(libpqText, &parameters->secrets);
  } else {
    return Status::InvalidArgument(
        "a PostgreSQL connection text begins with postgresql:// (a "
        "URI) or postgresql: (keyword=value pairs)");
  }

  if (uri) {
    // libpq does not know the create parameter and would refuse the text, so it has to be gone
    // before the parse.
    ZEL_DBI_RETURN_IF_ERROR(TakeCreateFromUri(&libpqText, &parameters->create));
  } else {
    // "host=h dbname=d?create" loses its last 7 characters here. This comes before the pass over
    // the keywords, which would take "d?create" as the database name.
    if (EndsWithIgnoreCase(libpqText, "?create")) {
      libpqText.resize(libpqText.size() - 7);
      parameters->create = true;
    }
    ZEL_DBI_RETURN_IF_ERROR(TakeCreateFromKeywords(&libpqText, &parameters->create));
  }

  char* rawError = nullptr;
  OptionsPtr parsed(PQconninfoParse(libpqText.c_str(), &rawError));
  // Takes ownership at once, so the message is freed on each way out; it is null after a parse
  // that succeeded.
  const MessagePtr error(rawError);
  if (!parsed) {
    // libpq returns neither options nor a message when it runs out of memory.
    std::string why = error ? std::string(error.get()) : std::string("out of memory");
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Status::InvalidArgument("the PostgreSQL connection text does not parse: " +
                                   ScrubQuotedTokens(Scrub(std::move(why), parameters->secrets)));
  }
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    // The array lists all options libpq knows and ends with a null keyword. Unset and empty ones
    // are left out, so an empty value in the text gets the default below.
    if (option->val == nullptr || option->val[0] == '\0') continue;
    parameters->options.emplace_back(option->keyword, option->val);
    if (std::string_view(option->keyword) == "password") {
      // The password as libpq understood it, added in case it differs from the forms read from the
      // text.
      AddSecret(option->val, &parameters->secrets);
    }
  }
  // Longest first, so that a password that contains another is scrubbed whole.
  std::sort(parameters->secrets.begin(), parameters->secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::vector<std::pair<std::string, std::string>>& options = parameters->options;
  AddDefault(&options, "connect_timeout", std::to_string(kDefaultConnectTimeoutSeconds).c_str());
  // A fallback name gives way to an application_name set by the user.
  AddDefault(&options, "fallback_application_name", "ZelDBI");
  // A server that vanishes without closing its connections is noticed within half a minute.
  AddDefault(&options, "keepalives_idle", "10");
  // 10 s of silence and then 3 probes 5 s apart make 25 s. The 30000 ms below limit how long sent
  // data may stay unacknowledged.
  AddDefault(&options, "keepalives_interval", "5");
  AddDefault(&options, "keepalives_count", "3");
  AddDefault(&options, "tcp_user_timeout", "30000");
  // Find cannot return null here, as the default was added above. A value that is not a number
  // gives 0.
  parameters->connectTimeoutSeconds = std::atoi(Find(options, "connect_timeout")->c_str());

  parameters->displayName = Scrub(DisplayName(options), parameters->secrets);
  // The key identifies the store a text leads to. Sorting makes "host=h dbname=d" and "dbname=d
  // host=h" equal, and as the defaults are included, writing one out gives the same key as leaving
  // it out.
  std::vector<std::string> identity;
  for (const auto& [keyword, value] : options) {
    // How a user proves who they are does not make it another store, and the key stays free of the
    // password.
    if (keyword == "password" || keyword == "passfile") continue;
    std::string pair = keyword;
    pair += '=';
    pair += value;
    identity.push_back(std::move(pair));
  }
  std::sort(identity.begin(), identity.end());
  parameters->key = "postgresql:";
  for (const std::string& item : identity) parameters->key += item + "\n";
  return Status::Ok();
}

}  // namespace Zel::DBI::Postgres

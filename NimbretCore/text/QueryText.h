#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace nimbret {

// The query builder's text cleaning, which the context fingerprint and the question detection use as well as
// the query itself; the rest of the query builder is recall/QueryBuilder.h. Pure: any thread, none fails.
// Lengths, prefixes and suffixes count characters (extended grapheme clusters), so "\r\n" is one character
// and is not a line feed.
namespace QueryBuilder {

// `text` without quoted mail history and with its white space squeezed. The text is cut at every line
// feed; walking the lines, each trimmed of spaces and tabs is tested, case-sensitively and in this order:
// "--" ends the walk (a signature follows), a line beginning with ">" is dropped, one beginning with "On
// " and ending with "wrote:" or beginning with "-----Original Message" ends the walk, one beginning with
// "Sent from my" is dropped; other lines stay untrimmed. The kept lines are joined with line feeds, every
// run of spaces and tabs becomes one space, every run of three or more line feeds two, and white space
// and line breaks are trimmed from both ends. The empty text gives the empty text.
std::string clean(std::string_view text);

// A window title without its app's and the browsers' suffixes: " — ", " - " and " – " each followed by
// the app name, then " - Google Chrome", " — Mozilla Firefox" and " - Mozilla Firefox", each cut when the
// title as cut so far ends with it; then spaces and tabs are trimmed.
std::string cleanTitle(std::string_view title, std::string_view app);

// The 87 lowercase words that are neither names nor rare terms.
const std::unordered_set<std::string_view>& stopWords();

}  // namespace QueryBuilder

}  // namespace nimbret

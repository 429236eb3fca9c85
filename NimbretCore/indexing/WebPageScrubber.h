#pragma once

#include <string>
#include <string_view>

namespace nimbret {

// The text of a web page without its markup, made in this order:
//   1. every match of "(?is)<script.*?</script>" becomes one space;
//   2. the same for "(?is)<style.*?</style>";
//   3. the same for "(?s)<!--.*?-->";
//   4. the same for "<[^>]+>";
//   5. "&nbsp;" becomes a space, then "&amp;" "&", "&lt;" "<", "&gt;" ">", "&quot;" a double quote and
//   "&#39;"
//      an apostrophe, each replaced everywhere before the next. No other entity is decoded and white space is
//      left as it is.
// The results are those of the regular expressions (in ICU syntax), but each step is a linear scan: the lazy
// patterns backtrack over the rest of the page from every opening that is never closed, so a large page full
// of unclosed tags would take quadratic time. Requires valid UTF-8; safe for concurrent use.
std::string scrubbedWebPage(std::string_view html);

}  // namespace nimbret

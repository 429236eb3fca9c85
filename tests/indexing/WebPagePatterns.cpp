/*
 * Replaces markup with single spaces and then decodes six entities, one regular expression pass
 * after another over a copy of the page.
 */
#include "indexing/WebPagePatterns.h"

#include <utility>

#include "platform/text/Regex.h"

namespace nimbret::testsupport {

std::string scrubbedByPatterns(std::string_view html) {
    static const Regex markup[] = {Regex("(?is)<script.*?</script>"), Regex("(?is)<style.*?</style>"),
                                   Regex("(?s)<!--.*?-->"), Regex("<[^>]+>")};
    // The entities as patterns too (none holds a character that is special in one).
    static const std::pair<Regex, std::string_view> entities[] = {
        {Regex("&nbsp;"), " "}, {Regex("&amp;"), "&"},   {Regex("&lt;"), "<"},
        {Regex("&gt;"), ">"},   {Regex("&quot;"), "\""}, {Regex("&#39;"), "'"}};
    std::string text(html);
    // Whole scripts, styles and comments go before single tags, or the text between their tags
    // would stay.
    for (const Regex& pattern : markup) text = pattern.replacingMatches(text, " ");
    // The ampersand is decoded before "&lt;", so "&amp;lt;" becomes "&lt;" and then "<".
    for (const auto& [entity, character] : entities) text = entity.replacingMatches(text, character);
    return text;
}

}  // namespace nimbret::testsupport

#pragma once

// Regular expressions in ICU syntax (look-behind and look-ahead, \b, \p{..}, inline flags such as (?i), (?m),
// (?s)) over UTF-8 text, with matches as byte ranges of that text.
//
//     static const Regex year("\\b(19|20)\\d{2}\\b");       // compiled once, shared by every thread
//     for (const Regex::Match& match : year.allMatches(text)) use(match.range.of(text));
//
// A pattern that fails to compile gives a Regex that matches nothing and raises no error; isValid() tells.
// Ill-formed UTF-8 in a pattern or a text reads as U+FFFD (UTF8.h), so match ranges always lie on scalar
// boundaries of the text searched. A search that ICU gives up on (its backtracking stack exhausted) finds no
// further match.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace nimbret {

struct RegexOptions {
    // Letters match regardless of case (ICU's UREGEX_CASE_INSENSITIVE).
    bool caseInsensitive = false;
    // "^" and "$" match at line ends too, not only at the ends of the text.
    bool multiline = false;
    // "." matches line terminators too.
    bool dotMatchesLineSeparators = false;
};

// An immutable compiled pattern. Copies share it. Safe for concurrent use.
class Regex {
  public:
    struct Match {
        // The whole match.
        TextRange range;
        // Capture groups 1, 2, ... in pattern order; absent for a group that took no part in the match.
        std::vector<std::optional<TextRange>> groups;

        // Group `number` (0 is the whole match); absent when it took no part or does not exist.
        std::optional<TextRange> group(std::size_t number) const;
    };

    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);

    // Whether the pattern compiled.
    bool isValid() const { return pattern_ != nullptr; }

    // The first match that begins at or after byte offset `from` (which must lie on a scalar boundary);
    // look-behind still sees the text before `from`.
    std::optional<Match> firstMatch(std::string_view text, std::size_t from = 0) const;

    // Every match in text order; after an empty match the search goes on one scalar further.
    std::vector<Match> allMatches(std::string_view text) const;

    // Whether the pattern matches anywhere in `text`.
    bool hasMatch(std::string_view text) const;

    // `text` with every match replaced by `replacement`, taken literally ("$1" and "\" are not special).
    std::string replacingMatches(std::string_view text, std::string_view replacement) const;

    // A pattern that matches `literal` exactly (every character escaped where it could mean more).
    static std::string escaped(std::string_view literal);

  private:
    std::shared_ptr<const icu::RegexPattern> pattern_;
};

}  // namespace nimbret

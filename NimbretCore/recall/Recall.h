#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NimbretCore/recall/Query.h"
#include "NimbretCore/store/Item.h"
#include "NimbretCore/store/Unit.h"

namespace nimbret {

// The recall pipeline: from a snapshot to ranked, explained suggestions.
class Recall {
  public:
    // Why a suggestion is suggested and how old it is, its parts joined by " · ":
    // - "Mentions " and the matched entity (a lowercase entity found in the unit's text and title), shown as
    //   the query writes it (the first of its entities, context entities and identifiers that lowercases to
    //   it, else as given); without one, "Also about “term”" for the first rare term that the lowercased unit
    //   text followed directly by the item's title holds; else "Related" for a text unit and "Looks related"
    //   for an image;
    // - "last opened " and the month and year of the last use when the item was opened after its last change,
    //   else "from " and those of the change, in the process's current locale and time zone;
    // - for a page unit, "page " and its number.
    // Pure apart from the locale and time zone; never fails.
    static std::string reason(const Item& item, const Unit& unit, const std::optional<std::string>& entity,
                              const Query& query);

    // An excerpt of `text` of at most 160 characters (162 with its marks), white space runs collapsed to one
    // space (nothing trimmed): the whole text when it is that short; else the window of 160 characters that
    // starts 60 characters before the first occurrence of `term` (ignoring case; at the text's start when
    // fewer precede it), with "…" where the window cuts the text; else, without the term, the first 160
    // characters and "…". Windows are counted in characters, so none splits one. Never fails.
    static std::string snippet(std::string_view text, const std::optional<std::string>& term);
};

}  // namespace nimbret

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "NimbretCore/recall/Query.h"
#include "NimbretCore/recall/QueryLanguage.h"
#include "NimbretCore/records/ContextSnapshot.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/text/QueryText.h"
#include "platform/text/Regex.h"

namespace nimbret {

// The pure functions that turn what the user is looking at into query material. No state; every function
// may run on any thread, several at a time, and none fails.
// Lengths, prefixes and suffixes count characters (extended grapheme clusters), so "\r\n" is one character
// and is not a line feed. Lowercasing is the locale-independent full mapping.
// The text cleaning (clean, cleanTitle, stopWords) is declared in text/QueryText.h, low enough for the
// records and the passages.
namespace QueryBuilder {

// Lowercase words.
using WordSet = std::unordered_set<std::string>;
// Given distinct lowercase words, the number of indexed text units that hold each (a word no unit holds
// may be absent; a count above rarityLimit(total) may stand for any larger one) and the number of all
// units. Must not throw: a lookup that fails answers no counts and a total of 0.
using FrequencyLookup = std::function<IndexStore::DocumentFrequencies(const std::vector<std::string>&)>;

// The query of `snapshot`. The cleaned selection S, focused text F and visible text V and the cleaned
// window title T give:
// - dense: S and F when each has at least 12 characters, T when not empty, "To: " and the recipients
//   joined with ", " when there are any, and V, joined with line feeds; each part is cut to the room left
//   of 2000 characters (the line feed before it not counted) and none is added once less than 41
//   characters of room remain;
// - entities: the names of S, F and T (one text, lines joined) and then each recipient's name, the first
//   12 distinct;
// - contextEntities: the names of the first 6000 characters of V that are not entities (ignoring case,
//   before the cap), the first 8 distinct;
// - identifiers: those of S, F, T, the recipients and the visible head, the first 8 distinct;
// - rareTerms: from the same text, leaving out the names found and the app's words; none without
//   `frequencies`, which is called at most once;
// - recallIntent: the test of S, else of the last 600 characters of F.
// The app's words (appWords) are never names or rare terms.
Query build(const ContextSnapshot& snapshot, const FrequencyLookup& frequencies = {},
            const QueryLanguage& language = QueryLanguage::standard());

// The words of an app name that are never names or rare terms: none for an empty name, otherwise the
// lowercased name itself and each of its words (split at spaces) of more than 2 characters.
WordSet appWords(std::string_view app);

// The name a recipient gives, or the empty text for none. With a "<", the part before the first one,
// trimmed of spaces, tabs and double quotes ("Ada Lovelace <ada@example.org>" gives "Ada Lovelace");
// without one, the whole recipient unless it holds an "@". A name has at least 3 characters.
std::string recipientName(std::string_view recipient);

// The first `limit` texts of `texts` that differ (by code points) from every earlier one.
std::vector<std::string> firstDistinct(const std::vector<std::string>& texts, std::size_t limit);

// ---- Query vocabulary ----

// The names of `text` in text order, duplicates included. A name is a token that `tagger` tags as a
// personal, organisation or place name, trimmed of punctuation, that isEntityWord accepts. A single word
// that starts a sentence counts only when the same word (ignoring case) is also a name in mid-sentence:
// capitalised ordinary words at a sentence start are often tagged as names.
std::vector<std::string> entities(std::string_view text, const WordSet& ignoring, const NameTagger& tagger);

// Whether a tagged name counts: at least 3 characters, not a stop word, tool name or ignored word
// (ignoring case), and, unless it holds a space, not an acronym (2 capitals or more with at most one
// letter that is not a capital).
bool isEntityWord(std::string_view word, const WordSet& ignoring);

// Whether `position` (a byte offset, taken back to the character boundary at or before it) begins a
// sentence: walking back over white space and opening marks (" ' “ ‘ ( * - •), the
// start of the text, a line feed or a sentence end (. ! ? :) says yes; any other character no.
bool startsSentence(std::string_view text, std::size_t position);

// The identifiers of `text`, duplicates included: first every phone number and postal address that
// `detector` finds (when there is one), in text order and unfiltered; then the matches of each of
// identifierPatterns in turn, in text order, less those that read as a whole decimal integer (optional
// sign, digits 0 to 9, inside the 64-bit range) that is a year from 1900 to 2100 or has 13 characters or
// more.
std::vector<std::string> identifiers(std::string_view text, const DataDetector* detector);

// At most 8 lowercase words of `text` that few indexed units hold, rarest first. A candidate is a word
// that `tagger` classes as a noun, an interjection or no known class, of at least 4 characters, not all
// numeric, not a stop word and not in `excluding`. The first 300 distinct candidates in text order are
// looked up with one call of `frequencies` (none when there is no candidate); those held by 1 to
// rarityLimit(total) units remain, ordered by count with ties in text order.
std::vector<std::string> rareTerms(std::string_view text, const FrequencyLookup& frequencies,
                                   const WordSet& excluding, const LexicalTagger& tagger);

// The most units of `total` that may hold a rare term: a hundredth of them, and never fewer than 2.
std::int64_t rarityLimit(std::int64_t total);

// Whether `text` asks to find, resend or recall something: one of intentPatterns matches its lowercased
// form, in which typographic apostrophes (U+2019) read as straight ones.
bool recallIntent(std::string_view text);

// ---- Tables, built once on first use and read-only afterwards ----

// The 30 lowercase names of tools, apps and services that are never names (they may be rare terms).
const std::unordered_set<std::string_view>& toolNames();

// An e-mail address, then a reference code (an optional prefix of 1 to 5 capitals, optionally followed by
// "-" or "#", at least 4 digits, and any groups of a hyphen and digits).
const std::vector<Regex>& identifierPatterns();

// The eight patterns of a request to recall something, for lowercase text.
const std::vector<Regex>& intentPatterns();

}  // namespace QueryBuilder

}  // namespace nimbret

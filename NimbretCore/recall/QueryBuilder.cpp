/*
 * Builds the recall query from a snapshot. The cleaned texts first form the dense text, in order
 * of priority and within a size limit. Names then come from the user's own text and the
 * recipients, further names from the visible text, and identifiers and rare words from all of it
 * together. Each later search leaves out what the earlier name searches found, and the lists are
 * cut to their caps only at the end.
 */
#include "NimbretCore/recall/QueryBuilder.h"

#include <array>
#include <vector>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    return joined(std::vector<std::string_view>(parts.begin(), parts.end()), separator);
}

// The parts of the dense text, joined with line feeds, each cut to the room left of 2000 characters. The
// line feed before a part is not counted against the room, so the text can reach 2001 characters. The room
// is measured on the text as joined: a part ending in a carriage return forms one character with the line
// feed after it.
std::string denseText(const std::vector<std::string_view>& parts) {
    constexpr std::size_t limit = 2000;
    // At 1959 characters 41 are left and another part still goes in; at 1960 the loop ends rather
    // than add a scrap.
    constexpr std::size_t leastRoom = 41;
    std::string dense;
    for (std::string_view part : parts) {
        if (part.empty()) continue;
        const std::size_t length = characterCount(dense);
        // `length` can reach 2001, where a bare unsigned subtraction would wrap around.
        const std::size_t room = limit > length ? limit - length : 0;
        if (room < leastRoom) break;
        if (!dense.empty()) dense += '\n';
        dense += characterPrefix(part, room);
    }
    return dense;
}

}  // namespace

Query QueryBuilder::build(const ContextSnapshot& snapshot, const FrequencyLookup& frequencies,
                          const QueryLanguage& language) {
    const std::string selection = clean(snapshot.selection);
    const std::string focused = clean(snapshot.focusedText);
    const std::string visible = clean(snapshot.visibleText);
    const std::string title = cleanTitle(snapshot.windowTitle, snapshot.appName);
    const std::string recipients = joined(snapshot.recipients, ", ");

    // The parts are views, so the strings behind them, `to` included, must live until denseText
    // returns. Earlier parts take the room first, which is why the long visible text comes last.
    std::vector<std::string_view> parts;
    // A selection or focused text under 12 characters stays out of the dense text but is still
    // searched for names and identifiers.
    if (characterCount(selection) >= 12) parts.push_back(selection);
    if (characterCount(focused) >= 12) parts.push_back(focused);
    if (!title.empty()) parts.push_back(title);
    const std::string to = snapshot.recipients.empty() ? std::string() : "To: " + recipients;
    if (!to.empty()) parts.push_back(to);
    parts.push_back(visible);

    Query query;
    query.dense = denseText(parts);

    const std::string focus = joined(std::vector<std::string_view>{selection, focused, title}, "\n");
    const std::string_view visibleHead = characterPrefix(visible, 6000);
    const std::string context =
        joined(std::vector<std::string_view>{selection, focused, title, recipients, visibleHead}, "\n");
    const WordSet ignored = appWords(snapshot.appName);

    std::vector<std::string> names = entities(focus, ignored, *language.names);
    for (const std::string& recipient : snapshot.recipients) {
        std::string name = recipientName(recipient);
        if (!name.empty()) names.push_back(std::move(name));
    }
    // Built after the recipients have joined `names`, so a recipient seen in the visible text does
    // not come back as a context name. Lower case makes "PARIS" there match "Paris" here.
    WordSet named;
    for (const std::string& name : names) named.insert(lowercased(name));

    std::vector<std::string> contextNames;
    for (std::string& name : entities(visibleHead, ignored, *language.names)) {
        if (!named.contains(lowercased(name))) contextNames.push_back(std::move(name));
    }

    const std::vector<std::string> found = identifiers(context, language.dataDetector.get());

    // Without a frequency lookup the rare terms stay empty.
    if (frequencies) {
        // Names, including those past the caps below, are matched as names already.
        WordSet excluding = ignored;
        excluding.insert(named.begin(), named.end());
        for (const std::string& name : contextNames) excluding.insert(lowercased(name));
        query.rareTerms = rareTerms(context, frequencies, excluding, *language.lexicalClasses);
    }

    query.entities = firstDistinct(names, 12);
    query.contextEntities = firstDistinct(contextNames, 8);
    query.identifiers = firstDistinct(found, 8);
    // Only the last 600 characters of the focused text count, so a request further up in a long
    // text has no effect.
    query.recallIntent = recallIntent(selection) || recallIntent(characterSuffix(focused, 600));
    return query;
}

// Yields the lowercased name and its words of more than two characters: "Text Edit 2" gives "text
// edit 2", "text" and "edit".
QueryBuilder::WordSet QueryBuilder::appWords(std::string_view app) {
    const std::string name = lowercased(app);
    if (name.empty()) return {};
    WordSet words{name};
    for (std::string_view word : splitAtCharacter(name, " ")) {
        if (characterCount(word) > 2) words.emplace(word);
    }
    return words;
}

// Text before "<" is taken as the name; a bare e-mail address has none. A name under three
// characters also gives an empty string, which build skips.
std::string QueryBuilder::recipientName(std::string_view recipient) {
    const std::size_t angle = recipient.find('<');
    std::string_view name = recipient;
    if (angle != std::string_view::npos) {
        name = recipient.substr(0, angle);
        // Spaces, tabs and double quotes, from both ends, in any mix.
        for (std::string_view before; before != name;) {
            // One pass can expose more to strip: spaces inside the quotes show only once the
            // quotes are gone. The loop ends when a pass changes nothing, and an empty name never
            // enters it.
            before = name;
            name = trimmed(name, CharacterClass::spacesAndTabs);
            while (name.starts_with('"')) name.remove_prefix(1);
            while (name.ends_with('"')) name.remove_suffix(1);
        }
    } else if (recipient.find('@') != std::string_view::npos) {
        return {};
    }
    return characterCount(name) >= 3 ? std::string(name) : std::string();
}

// Compares exactly, so "Paris" and "PARIS" both stay. `seen` holds views into `texts` rather than
// `out`, whose strings move when it grows.
std::vector<std::string> QueryBuilder::firstDistinct(const std::vector<std::string>& texts,
                                                     std::size_t limit) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    for (const std::string& text : texts) {
        if (out.size() == limit) break;
        if (seen.insert(text).second) out.push_back(text);
    }
    return out;
}

}  // namespace nimbret

#include "NimbretCore/indexing/WebPageScrubber.h"

#include <vector>

#include "platform/text/Regex.h"

namespace nimbret {

namespace {

// What the lazy "(?is)<name.*?</name>" replaces: from each opening (matched case-insensitively, as ICU folds
// case) to the first closing that begins after it. When an opening has no closing after it, no later one has
// either, so the scan ends there, where the pattern would try again from every later opening.
std::string withoutElements(std::string_view text, const Regex& opening, const Regex& closing) {
    const std::vector<Regex::Match> opens = opening.allMatches(text);
    if (opens.empty()) return std::string(text);
    const std::vector<Regex::Match> closes = closing.allMatches(text);
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t close = 0;
    for (const Regex::Match& open : opens) {
        if (open.range.begin < copied) continue;  // inside the element just removed
        while (close < closes.size() && closes[close].range.begin < open.range.end) ++close;
        if (close == closes.size()) break;
        out.append(text.substr(copied, open.range.begin - copied));
        out.push_back(' ');
        copied = closes[close].range.end;
    }
    out.append(text.substr(copied));
    return out;
}

// What "(?s)<!--.*?-->" replaces.
std::string withoutComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (;;) {
        const std::size_t open = text.find("<!--", copied);
        if (open == std::string_view::npos) break;
        const std::size_t close = text.find("-->", open + 4);
        if (close == std::string_view::npos) break;
        out.append(text.substr(copied, open - copied));
        out.push_back(' ');
        copied = close + 3;
    }
    out.append(text.substr(copied));
    return out;
}

// What "<[^>]+>" replaces: a "<", at least one character that is no ">", and the ">" after them.
std::string withoutTags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t open = text.find('<', from);
        if (open == std::string_view::npos || open + 1 >= text.size()) break;
        if (text[open + 1] == '>') {  // "<>" is no tag; a tag may still begin at a later "<"
            from = open + 1;
            continue;
        }
        const std::size_t close = text.find('>', open + 2);
        if (close == std::string_view::npos) break;  // no later "<" can be closed either
        out.append(text.substr(copied, open - copied));
        out.push_back(' ');
        copied = from = close + 1;
    }
    out.append(text.substr(copied));
    return out;
}

void replaceAll(std::string& text, std::string_view entity, std::string_view character) {
    if (text.find(entity) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at; (at = text.find(entity, copied)) != std::string::npos; copied = at + entity.size()) {
        out.append(text, copied, at - copied);
        out.append(character);
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

}  // namespace

std::string scrubbedWebPage(std::string_view html) {
    static const Regex scriptOpening("(?i)<script");
    static const Regex scriptClosing("(?i)</script>");
    static const Regex styleOpening("(?i)<style");
    static const Regex styleClosing("(?i)</style>");
    std::string text = withoutElements(html, scriptOpening, scriptClosing);
    text = withoutElements(text, styleOpening, styleClosing);
    text = withoutComments(text);
    text = withoutTags(text);
    replaceAll(text, "&nbsp;", " ");
    replaceAll(text, "&amp;", "&");
    replaceAll(text, "&lt;", "<");
    replaceAll(text, "&gt;", ">");
    replaceAll(text, "&quot;", "\"");
    replaceAll(text, "&#39;", "'");
    return text;
}

}  // namespace nimbret

// The text of a message as the chat reader hands it out: trimming keeps a part of the text with no white
// space at either end, and the cleaned text is valid UTF-8 without object stand-ins, trimmed, not empty, and
// the same when cleaned again.

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "messages/MessageText.h"
#include "platform/text/UTF8.h"

namespace nimbret::fuzz {

namespace {

bool startsOrEndsWithWhitespace(std::string_view text) {
    if (text.empty()) return false;
    std::size_t position = 0;
    if (isWhitespaceOrNewline(utf8::next(text, position))) return true;
    position = utf8::previousScalarStart(text, text.size());
    return isWhitespaceOrNewline(utf8::next(text, position));
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("plain", "See you at 8");
    seeds.add("padded", " \t\u00A0 hello\u2028 world \u3000\n\r\u0085");
    seeds.add("objects", "\xEF\xBF\xBC photo \xEF\xBF\xBC\xEF\xBF\xBC");
    seeds.add("ill-formed", "\xFF ok \xC3\x28 \xED\xA0\x80 \xE2\x80");
    seeds.add("only-space", "\u2003\u2029 \xEF\xBF\xBC ");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string copy(reinterpret_cast<const char*>(data), size);
    const std::string_view text(copy);

    const std::string_view trimmed = trimmingWhitespaceAndNewlines(text);
    NIMBRET_PROMISE(trimmed.empty() || (trimmed.data() >= text.data() &&
                                        trimmed.data() + trimmed.size() <= text.data() + text.size()));
    NIMBRET_PROMISE(trimmingWhitespaceAndNewlines(trimmed) == trimmed);

    const auto cleaned = cleanedMessageText(text);
    if (!cleaned) return 0;
    NIMBRET_PROMISE(!cleaned->empty());
    NIMBRET_PROMISE(utf8::repaired(*cleaned) == *cleaned);
    NIMBRET_PROMISE(cleaned->find("\xEF\xBF\xBC") == std::string::npos);
    NIMBRET_PROMISE(!fuzz::startsOrEndsWithWhitespace(*cleaned));
    NIMBRET_PROMISE(cleanedMessageText(*cleaned) == cleaned);
    return 0;
}

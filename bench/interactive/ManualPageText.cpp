/*
 * Turns roff source into plain text in one pass over its lines, appending to a single output
 * string. A request line has its name cut off and its arguments split and unescaped by
 * arguments(), while other lines go straight through plainText(). Both reach the output through
 * fill(), lineBreak() and paragraph(), which look at the last characters already written to decide
 * on a space or newline. Two things carry over from line to line: the end of a definition being
 * skipped and a tag still waited for.
 */
#include "ManualPageText.h"

#include <map>
#include <vector>

namespace nimbret::bench {

namespace {

// The special characters worth keeping; every other one is dropped.
std::string special(std::string_view name) {
    // The views point to string literals, so the static map can keep them without owning any text.
    static const std::map<std::string_view, std::string_view> characters = {
        {"em", "—"}, {"en", "–"},  {"hy", "-"},   {"bu", "•"},  {"aq", "'"},  {"cq", "'"},
        {"oq", "'"}, {"lq", "\""}, {"rq", "\""},  {"dq", "\""}, {"co", "©"},  {"rg", "®"},
        {"mu", "×"}, {"de", "°"},  {"ti", "~"},   {"ha", "^"},  {"rs", "\\"}, {"ga", "`"},
        {"Fo", "«"}, {"Fc", "»"},  {"L\"", "\""}, {"R\"", "\""}};
    const auto found = characters.find(name);
    return found == characters.end() ? std::string() : std::string(found->second);
}

// The name after an escape that takes one: "[name]", "(xx" or a single character; `i` is moved past it.
std::string_view escapeName(std::string_view line, std::size_t& i) {
    if (i >= line.size()) return {};
    if (line[i] == '[') {
        const std::size_t end = line.find(']', i + 1);
        // Without a closing bracket the name runs to the end of the line, and `i` stops there.
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        const std::string_view name = line.substr(i + 1, stop - i - 1);
        i = stop == line.size() ? stop : stop + 1;
        return name;
    }
    if (line[i] == '(') {
        const std::string_view name = line.substr(i + 1, 2);
        // The end of the line may cut the name short: "(b" gives "b", and `i` is held to the
        // line's size.
        i = std::min(line.size(), i + 3);
        return name;
    }
    return line.substr(i++, 1);
}

// A text line with its escapes resolved.
std::string plainText(std::string_view line) {
    std::string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i++];
        if (c != '\\') {
            // Bytes are copied one by one, so UTF-8 sequences pass through unchanged.
            out.push_back(c);
            continue;
        }
        if (i >= line.size()) break;
        const char e = line[i++];
        switch (e) {
            case '"':  // a comment to the end of the line
            case '#':
                return out;
            case 'f':  // font
            case 'n':  // number register
            case 'g':
            case 'k':
            case 'm':
            case 'M':
            case 'F':
            case 'Y':
                // The name is read just to move `i` past it: "\fBls\fP" and "\f[B]ls\f[]" both
                // leave "ls".
                escapeName(line, i);
                break;
            case '*':  // string
                out += special(escapeName(line, i));
                break;
            case '(':
            case '[':
                // The bracket belongs to the form of the name, so `i` goes back to it for
                // escapeName().
                --i;
                out += special(escapeName(line, i));
                break;
            case 's':  // size: \s+2, \s-1, \s0, \s[12], \s(12
                // The sign may stand before digits or a bracket, so it is passed first:
                // "\s-1API\s0" gives "API".
                if (i < line.size() && (line[i] == '+' || line[i] == '-')) ++i;
                if (i < line.size() && (line[i] == '[' || line[i] == '(')) {
                    escapeName(line, i);
                } else {
                    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
                }
                break;
            case 'w':  // width of a quoted text, and the like: the quoted part goes
            case 'h':
            case 'v':
            case 'o':
            case 'X':
            case 'Z':
            case 'l':
            case 'L':
            case 'D':
            case 'b':
            case 'x':
                if (i < line.size()) {
                    // The character after the letter is the delimiter, whatever it is: "\h'2n'x"
                    // gives "x". Without a second one, the rest of the line goes.
                    const char quote = line[i];
                    const std::size_t end = line.find(quote, i + 1);
                    i = end == std::string_view::npos ? line.size() : end + 1;
                }
                break;
            case '-':
                out.push_back('-');
                break;
            case 'e':
            case '\\':
                out.push_back('\\');
                break;
            case ' ':
            case '~':
            case '0':
                out.push_back(' ');
                break;
            case '&':
            case '|':
            case '^':
            case ',':
            case '/':
            case 'c':
            case ':':
            case '%':
            case 'a':
            case 't':
            case 'd':
            case 'u':
            case 'r':
            case 'p':
                break;
            default:  // \. \' \` and the like: the character itself
                out.push_back(e);
        }
    }
    return out;
}

// The arguments of a request line after its name, with quotes removed ("a b" is one argument).
std::vector<std::string> arguments(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        if (i >= rest.size()) break;
        std::string argument;
        if (rest[i] == '"') {
            ++i;
            while (i < rest.size() && rest[i] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the argument. Both are kept for plainText() to resolve.
                if (rest[i] == '\\' && i + 1 < rest.size()) argument.push_back(rest[i++]);
                argument.push_back(rest[i++]);
            }
            // Passes the closing quote. If that is missing, `i` ends one past the size, which the
            // loop condition accepts.
            ++i;
        } else {
            while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') {
                if (rest[i] == '\\' && i + 1 < rest.size()) argument.push_back(rest[i++]);
                argument.push_back(rest[i++]);
            }
        }
        out.push_back(plainText(argument));
    }
    return out;
}

// Ends the text with one blank line: "a", "a\n" and "a\n\n" all become "a\n\n", so repeated calls
// add nothing. Empty output stays empty, which keeps blank lines off the start of the page.
void paragraph(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) return;
    if (out.back() != '\n') out.push_back('\n');
    if (out.size() < 2 || out[out.size() - 2] != '\n') out.push_back('\n');
}

// Text joins the paragraph's text, filled: one space between the lines of the source.
void fill(std::string& out, const std::string& text) {
    if (text.empty()) return;
    if (!out.empty() && out.back() != '\n' && out.back() != ' ') out.push_back(' ');
    out += text;
}

// Ends the current line if there is one; after a newline, or on empty output, nothing is added.
void lineBreak(std::string& out) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::string manualPageText(std::string_view source) {
    if (source.starts_with(".so ")) return {};
    std::string out;
    std::string definitionEnd;  // inside .de / .ig: the line that ends it
    bool tag = false;           // after .TP: the next text is a tag, on a line of its own
    const auto addText = [&](const std::string& words) {
        fill(out, words);
        // Empty text leaves the tag pending, so a .B without arguments does not use it up. The
        // lines ".TP", ".B -v" and "Verbose." give "-v\nVerbose.".
        if (tag && !words.empty()) {
            lineBreak(out);
            tag = false;
        }
    };
    for (std::size_t start = 0; start < source.size();) {
        std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view line = source.substr(start, end - start);
        start = end + 1;
        // Tested first, so that text and requests inside a definition have no effect. The end line
        // must match exactly; if it is missing, the rest of the page is skipped.
        if (!definitionEnd.empty()) {
            if (line == definitionEnd) definitionEnd.clear();
            continue;
        }
        if (line.empty()) {
            paragraph(out);
            continue;
        }
        if (line[0] != '.' && line[0] != '\'') {
            addText(plainText(line));
            continue;
        }
        // Blanks may stand between the control character and the name. A comment line such as ".\"
        // text" gets the name "\"", which matches no branch below.
        std::size_t i = 1;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t nameEnd = i;
        while (nameEnd < line.size() && line[nameEnd] != ' ' && line[nameEnd] != '\t') ++nameEnd;
        const std::string_view name = line.substr(i, nameEnd - i);
        const std::vector<std::string> given = arguments(line.substr(nameEnd));
        const auto joined = [&](const char* separator) {
            std::string words;
            // The separator goes in once there are words, so leading empty arguments bring no
            // stray space.
            for (const std::string& word : given) words += (words.empty() ? "" : separator) + word;
            return words;
        };
        // The end line set here is not empty, so skipping starts with the next line: ".de XX" runs
        // to "..", ".de XX YY" to ".YY" and ".ig ZZ" to ".ZZ".
        if (name == "de" || name == "de1" || name == "am" || name == "ig") {
            // `.de name end` ends at the line ".end", `.ig end` too; without an end, at "..".
            definitionEnd = given.size() > (name == "ig" ? 0u : 1u) ? "." + given.back() : "..";
        } else if (name == "SH" || name == "SS") {
            paragraph(out);
            fill(out, joined(" "));
            lineBreak(out);
        } else if (name == "PP" || name == "P" || name == "LP" || name == "HP" || name == "sp") {
            paragraph(out);
        } else if (name == "TP") {
            paragraph(out);
            tag = true;
        } else if (name == "IP") {
            paragraph(out);
            // The first argument is the tag and a second one, the indent, is ignored: ".IP \(bu 2"
            // puts "•" on its own line.
            if (!given.empty()) {
                fill(out, given.front());
                lineBreak(out);
            }
        } else if (name == "B" || name == "I" || name == "SM" || name == "SB") {
            addText(joined(" "));
        } else if (name == "BI" || name == "BR" || name == "IB" || name == "IR" || name == "RB" ||
                   name == "RI") {
            // The arguments alternate between two fonts within one word, hence no separator: ".BR
            // ls (1)" gives "ls(1)".
            addText(joined(""));
        } else if (name == "br") {
            lineBreak(out);
        }
        // Every other request sets layout or state, not text.
    }
    // Strips trailing spaces first, so that once the newlines are removed neither is left at the
    // end.
    paragraph(out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace nimbret::bench

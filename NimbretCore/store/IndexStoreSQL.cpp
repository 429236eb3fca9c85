/*
 * Renders enum cases as SQL literals through their raw values: states and unit kinds as bare
 * decimals, sources and item kinds as quoted text.
 */
#include "NimbretCore/store/IndexStoreSQL.h"

namespace nimbret::sql {

namespace {

// A quoted SQL text; quotes inside are doubled.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

std::string literal(ItemState state) {
    return std::to_string(rawValue(state));
}
std::string literal(UnitKind kind) {
    return std::to_string(rawValue(kind));
}
std::string literal(ItemSource source) {
    return quoted(rawValue(source));
}
std::string literal(ItemKind kind) {
    return quoted(rawValue(kind));
}

// Images give 1 and other kinds 0, so ascending order puts images last.
std::string picturesLast() {
    return "CASE kind WHEN " + literal(ItemKind::image) + " THEN 1 ELSE 0 END";
}

}  // namespace nimbret::sql

/*
 * Converts passage evidence and its sources to JSON objects and back, and hashes both for use as
 * keys in unordered containers. Encoder and decoder of a type share their key strings, so a key
 * changed on one side must change on the other. The hash of an evidence folds in the hashes of its
 * sources, and both hashes draw on the same fields as the JSON. Nothing here keeps state between
 * calls.
 */
#include "NimbretCore/passages/PassageEvidence.h"

#include <bit>

#include "platform/foundation/Hash.h"

namespace nimbret::json {

Json Coder<PassageEvidence::Source>::encode(const PassageEvidence::Source& value) {
    Json object = Json::object();
    put(object, "itemID", value.itemID);
    put(object, "unitID", value.unitID);
    put(object, "message", value.message);
    put(object, "modified", value.modified);
    put(object, "utf16Location", value.utf16Location);
    put(object, "utf16Length", value.utf16Length);
    return object;
}

PassageEvidence::Source Coder<PassageEvidence::Source>::decode(const Json& value) {
    PassageEvidence::Source source;
    source.itemID = required<std::int64_t>(value, "itemID");
    source.unitID = required<std::int64_t>(value, "unitID");
    // The one field read as optional, since a source taken from a unit's own text has no message;
    // the other five are required.
    source.message = optional<MessageReference>(value, "message");
    source.modified = required<Date>(value, "modified");
    source.utf16Location = required<std::int64_t>(value, "utf16Location");
    source.utf16Length = required<std::int64_t>(value, "utf16Length");
    return source;
}

Json Coder<PassageEvidence>::encode(const PassageEvidence& value) {
    Json object = Json::object();
    put(object, "text", value.text);
    put(object, "sources", value.sources);
    put(object, "cosine", value.cosine);
    return object;
}

PassageEvidence Coder<PassageEvidence>::decode(const Json& value) {
    PassageEvidence evidence;
    evidence.text = required<std::string>(value, "text");
    evidence.sources = required<std::vector<PassageEvidence::Source>>(value, "sources");
    evidence.cosine = required<double>(value, "cosine");
    return evidence;
}

}  // namespace nimbret::json

namespace {

// Marks an absent message, apart from every present one.
constexpr std::size_t absentMessage = 0x6d657373616765ULL;

}  // namespace

std::size_t std::hash<nimbret::PassageEvidence::Source>::operator()(
    const nimbret::PassageEvidence::Source& source) const noexcept {
    std::size_t seed = nimbret::hashValues(source.itemID, source.unitID);
    if (source.message) {
        nimbret::hashCombine(seed, *source.message);
    } else {
        // Absence is mixed in as a value of its own, so both branches add exactly one value to the
        // seed.
        nimbret::hashCombine(seed, absentMessage);
    }
    // Dates that compare equal (0.0 and -0.0 seconds) hash alike.
    const double seconds = source.modified.timeIntervalSinceReferenceDate();
    nimbret::hashCombine(seed, std::bit_cast<std::uint64_t>(seconds == 0 ? 0.0 : seconds));
    nimbret::hashCombine(seed, source.utf16Location);
    nimbret::hashCombine(seed, source.utf16Length);
    return seed;
}

std::size_t std::hash<nimbret::PassageEvidence>::operator()(
    const nimbret::PassageEvidence& evidence) const noexcept {
    std::size_t seed = nimbret::hashValues(evidence.text, evidence.sources.size());
    // Sources are folded in list order after their count; with an empty list only the text, the
    // count 0 and the cosine shape the hash.
    for (const auto& source : evidence.sources) nimbret::hashCombine(seed, source);
    // The two zeros compare equal but differ in their sign bit, so a cosine of -0.0 is replaced by
    // 0.0 before its bits are taken; any other value, such as 0.5, enters with its exact bits.
    nimbret::hashCombine(seed, std::bit_cast<std::uint64_t>(evidence.cosine == 0 ? 0.0 : evidence.cosine));
    return seed;
}

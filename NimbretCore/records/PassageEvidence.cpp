/*
 * Codes passage evidence and its sources as JSON through field tables, and hashes both. The
 * evidence hash folds in its sources one after another, and a source's hash folds in the message
 * when there is one. Doubles are hashed by their bits, after both zeros are made one, to keep the
 * hashes in step with numeric equality.
 */
#include "NimbretCore/records/PassageEvidence.h"

#include <bit>

#include "platform/foundation/Hash.h"
#include "platform/json/Fields.h"

namespace nimbret::json {

constexpr auto sourceFields = std::tuple{
    json::field("itemID", &PassageEvidence::Source::itemID),
    json::field("unitID", &PassageEvidence::Source::unitID),
    json::field("message", &PassageEvidence::Source::message),
    json::field("modified", &PassageEvidence::Source::modified),
    json::field("utf16Location", &PassageEvidence::Source::utf16Location),
    json::field("utf16Length", &PassageEvidence::Source::utf16Length),
};

constexpr auto evidenceFields = std::tuple{
    json::field("text", &PassageEvidence::text),
    json::field("sources", &PassageEvidence::sources),
    json::field("cosine", &PassageEvidence::cosine),
};

Json Coder<PassageEvidence::Source>::encode(const PassageEvidence::Source& value) {
    return encodeFields(value, sourceFields);
}

PassageEvidence::Source Coder<PassageEvidence::Source>::decode(const Json& value) {
    return decodeFields<PassageEvidence::Source>(value, sourceFields);
}

Json Coder<PassageEvidence>::encode(const PassageEvidence& value) {
    return encodeFields(value, evidenceFields);
}

PassageEvidence Coder<PassageEvidence>::decode(const Json& value) {
    return decodeFields<PassageEvidence>(value, evidenceFields);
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
        // An absent message still adds a value, so a source mixes in the same number of parts
        // whether or not it has one.
        nimbret::hashCombine(seed, absentMessage);
    }
    // Dates that compare equal (0.0 and -0.0 seconds) hash alike.
    const double seconds = source.modified.timeIntervalSinceReferenceDate();
    // std::bit_cast would keep the sign bit that tells -0.0 from 0.0; the comparison with 0
    // matches both and puts 0.0 in their place.
    nimbret::hashCombine(seed, std::bit_cast<std::uint64_t>(seconds == 0 ? 0.0 : seconds));
    nimbret::hashCombine(seed, source.utf16Location);
    nimbret::hashCombine(seed, source.utf16Length);
    return seed;
}

std::size_t std::hash<nimbret::PassageEvidence>::operator()(
    const nimbret::PassageEvidence& evidence) const noexcept {
    // The count goes in before the sources, and their order matters, as it does in the vector's
    // equality.
    std::size_t seed = nimbret::hashValues(evidence.text, evidence.sources.size());
    for (const auto& source : evidence.sources) nimbret::hashCombine(seed, source);
    // The default equality compares cosines as numbers, so both zeros must give one hash here too.
    nimbret::hashCombine(seed, std::bit_cast<std::uint64_t>(evidence.cosine == 0 ? 0.0 : evidence.cosine));
    return seed;
}

/*
 * Converts indexing progress to JSON and back, using one field table and one phase-name table for
 * both directions so the two cannot drift apart.
 */
#include "NimbretCore/indexing/IndexProgress.h"

#include <tuple>

#include "platform/json/Fields.h"

namespace nimbret {

namespace {

// A member left out of this table is neither written nor read back, so a new one must be added
// here too.
constexpr auto progressFields = std::tuple{
    json::field("phase", &IndexProgress::phase),
    json::field("scanned", &IndexProgress::scanned),
    json::field("done", &IndexProgress::done),
    json::field("total", &IndexProgress::total),
    json::field("pausedReason", &IndexProgress::pausedReason),
};

}  // namespace

std::string_view rawValue(IndexProgress::Phase phase) {
    return indexPhaseNames.nameOf(phase);
}

std::optional<IndexProgress::Phase> indexPhase(std::string_view text) {
    return indexPhaseNames.valueNamed(text);
}

namespace json {

// Unlike indexPhase, this has no empty result for an unknown text such as "Paused", so decoding
// fails instead.
IndexProgress::Phase Coder<IndexProgress::Phase>::decode(const Json& value) {
    return decodeName(value, indexPhaseNames, "Phase");
}

Json Coder<IndexProgress>::encode(const IndexProgress& value) {
    return encodeFields(value, progressFields);
}

IndexProgress Coder<IndexProgress>::decode(const Json& value) {
    return decodeFields<IndexProgress>(value, progressFields);
}

}  // namespace json

}  // namespace nimbret

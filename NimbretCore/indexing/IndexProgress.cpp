#include "NimbretCore/indexing/IndexProgress.h"

#include <array>
#include <tuple>

#include "platform/json/Fields.h"

namespace nimbret {

namespace {

constexpr std::array<std::string_view, 4> phaseNames{"idle", "scanning", "indexing", "paused"};

constexpr auto progressFields = std::tuple{
    json::field("phase", &IndexProgress::phase),
    json::field("scanned", &IndexProgress::scanned),
    json::field("done", &IndexProgress::done),
    json::field("total", &IndexProgress::total),
    json::field("pausedReason", &IndexProgress::pausedReason),
};

}  // namespace

std::string_view rawValue(IndexProgress::Phase phase) {
    return phaseNames[static_cast<std::size_t>(phase)];
}

std::optional<IndexProgress::Phase> indexPhase(std::string_view text) {
    for (std::size_t i = 0; i < phaseNames.size(); ++i) {
        if (phaseNames[i] == text) return static_cast<IndexProgress::Phase>(i);
    }
    return std::nullopt;
}

namespace json {

IndexProgress::Phase Coder<IndexProgress::Phase>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    if (auto phase = indexPhase(text)) return *phase;
    throw DecodingError("Cannot initialize Phase from invalid value " + text);
}

Json Coder<IndexProgress>::encode(const IndexProgress& value) {
    return encodeFields(value, progressFields);
}

IndexProgress Coder<IndexProgress>::decode(const Json& value) {
    return decodeFields<IndexProgress>(value, progressFields);
}

}  // namespace json

}  // namespace nimbret

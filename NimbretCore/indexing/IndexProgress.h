#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

// What the indexer is doing, as the engine's status reports it: scanning a source, indexing waiting items
// (or paused in the middle of a run), or idle, with the counts of the running scan and run.
//
// JSON: {"phase", "scanned", "done", "total", "pausedReason"}, the phase as its raw text and "pausedReason"
// left out when absent. Decoding requires the first four keys and a phase that is one of the four raw texts;
// "pausedReason" may be missing or null.
struct IndexProgress {
    enum class Phase { idle, scanning, indexing, paused };

    Phase phase = Phase::idle;
    // Items the running scan has found so far.
    std::int64_t scanned = 0;
    // Items the running (or last) indexing run has finished, message items counted one by one.
    std::int64_t done = 0;
    // Items the run expects: the waiting count at its start, never below `done`.
    std::int64_t total = 0;
    // Why the run is paused ("Low Power Mode is on", "The Mac is hot").
    std::optional<std::string> pausedReason{};

    bool operator==(const IndexProgress&) const = default;
};

inline constexpr EnumNames<IndexProgress::Phase, 4> indexPhaseNames{{
    {IndexProgress::Phase::idle, "idle"},
    {IndexProgress::Phase::scanning, "scanning"},
    {IndexProgress::Phase::indexing, "indexing"},
    {IndexProgress::Phase::paused, "paused"},
}};

std::string_view rawValue(IndexProgress::Phase phase);
// The phase whose raw text is exactly `text`, or nothing.
std::optional<IndexProgress::Phase> indexPhase(std::string_view text);

namespace json {
template <>
struct Coder<IndexProgress::Phase> {
    static Json encode(IndexProgress::Phase value) { return std::string(rawValue(value)); }
    static IndexProgress::Phase decode(const Json& value);
};
template <>
struct Coder<IndexProgress> {
    static Json encode(const IndexProgress& value);
    static IndexProgress decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

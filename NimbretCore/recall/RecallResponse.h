#pragma once

#include <optional>
#include <vector>

#include "NimbretCore/recall/Query.h"
#include "NimbretCore/records/SearchTrace.h"
#include "NimbretCore/records/Suggestion.h"
#include "platform/json/Json.h"

namespace nimbret {

// The reply of the "related" and "search" methods. Built by the engine; the app only decodes it.
//
// JSON: "suggestions", "query" and "milliseconds" always written and required; "timings" written only when
// present. The derived confidence is never written.
struct RecallResponse {
    // In the order of the final selection.
    std::vector<Suggestion> suggestions;
    Query::Summary query;
    // How long the recall took.
    double milliseconds = 0;
    // Present only in the reply to a typed search.
    std::optional<SearchTimings> timings;

    // The first suggestion's confidence, 0 when there is none.
    double confidence() const { return suggestions.empty() ? 0 : suggestions.front().confidence; }

    bool operator==(const RecallResponse&) const = default;
};

namespace json {
template <>
struct Coder<RecallResponse> {
    static Json encode(const RecallResponse& value);
    static RecallResponse decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

#pragma once

#include "platform/json/Json.h"

namespace nimbret {

// The sixteen ranking parameters. A default-made value holds the fixed defaults that recall ranks with.
//
// JSON (for the host app; neither service codes it): an object of the sixteen members, all required.
struct RankingSettings {
    // Days: an item touched fewer days ago counts as recent.
    double recentDays = 3.0;
    // Recency weight of a recent item that is not a message.
    double recentWeight = 0.35;
    // Recency weight of a message touched just now, rising linearly to 1 at forgottenDays.
    double recentMessageWeight = 0.85;
    // Recency weight of a non-message item at recentDays, rising logarithmically to 1 at forgottenDays.
    double olderWeight = 0.5;
    // Multiplies the confidence of a recent non-message item in an ambient request.
    double recentAmbientConfidence = 0.5;
    // Days: from this age on an item counts as wholly forgotten.
    double forgottenDays = 90.0;
    // The rank constant of reciprocal rank fusion.
    double rrfK = 60.0;
    // Fusion weights of the text-unit vector hits, the image-unit vector hits and the full-text hits.
    double textWeight = 1.0;
    double imageWeight = 0.9;
    double fullTextWeight = 0.8;
    // Score boost when a matchable entity occurs in a suggestion; when only a context entity does.
    double entityBoost = 1.5;
    double contextEntityBoost = 1.15;
    // Novelty factors of an item in the context document's folder; of one whose title repeats the context's.
    double sameFolderPenalty = 0.6;
    double sameTitlePenalty = 0.5;
    // Weight of relevance against similarity to the suggestions already chosen in the final selection.
    double diversity = 0.7;
    // Share of the picture vector when it is mixed into the query vector.
    double pictureWeight = 0.7;

    bool operator==(const RankingSettings&) const = default;
};

namespace json {
template <>
struct Coder<RankingSettings> {
    static Json encode(const RankingSettings& value);
    static RankingSettings decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

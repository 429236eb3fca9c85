/*
 * Converts ranking settings to and from JSON through one table that pairs each key with a member.
 * Encoding and decoding both read that table, so a key cannot differ between the two directions. A
 * member added to the struct reaches the JSON only once it has a row here.
 */
#include "NimbretCore/recall/RankingSettings.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// The keys are part of the format the host app reads and writes, so changing one breaks that
// exchange; a member may be renamed without touching its key.
constexpr auto rankingSettingsFields = std::tuple{
    json::field("recentDays", &RankingSettings::recentDays),
    json::field("recentWeight", &RankingSettings::recentWeight),
    json::field("recentMessageWeight", &RankingSettings::recentMessageWeight),
    json::field("olderWeight", &RankingSettings::olderWeight),
    json::field("recentAmbientConfidence", &RankingSettings::recentAmbientConfidence),
    json::field("forgottenDays", &RankingSettings::forgottenDays),
    json::field("rrfK", &RankingSettings::rrfK),
    json::field("textWeight", &RankingSettings::textWeight),
    json::field("imageWeight", &RankingSettings::imageWeight),
    json::field("fullTextWeight", &RankingSettings::fullTextWeight),
    json::field("entityBoost", &RankingSettings::entityBoost),
    json::field("contextEntityBoost", &RankingSettings::contextEntityBoost),
    json::field("sameFolderPenalty", &RankingSettings::sameFolderPenalty),
    json::field("sameTitlePenalty", &RankingSettings::sameTitlePenalty),
    json::field("diversity", &RankingSettings::diversity),
    json::field("pictureWeight", &RankingSettings::pictureWeight),
};

Json Coder<RankingSettings>::encode(const RankingSettings& value) {
    return encodeFields(value, rankingSettingsFields);
}

RankingSettings Coder<RankingSettings>::decode(const Json& value) {
    return decodeFields<RankingSettings>(value, rankingSettingsFields);
}

}  // namespace nimbret::json

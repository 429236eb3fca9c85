/*
 * Converts EngineStatus to JSON and back. Both directions read the same table of keys and members,
 * so a key is spelled in one place only and the two cannot drift apart.
 */
#include "NimbretCore/engine/EngineStatus.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// The order of the entries is the order of the keys in the encoded object. A member added to
// EngineStatus needs an entry here too: without one it is missing from the reply, and a decoded
// status does not carry its value.
constexpr auto engineStatusFields = std::tuple{
    json::field("ready", &EngineStatus::ready),
    json::field("counts", &EngineStatus::counts),
    json::field("progress", &EngineStatus::progress),
    json::field("notesReadable", &EngineStatus::notesReadable),
    json::field("messagesReadable", &EngineStatus::messagesReadable),
    json::field("protectedFoldersReadable", &EngineStatus::protectedFoldersReadable),
    json::field("modelID", &EngineStatus::modelID),
    json::field("error", &EngineStatus::error),
    json::field("sources", &EngineStatus::sources),
    json::field("watchedFolders", &EngineStatus::watchedFolders),
    json::field("unreadableFolders", &EngineStatus::unreadableFolders),
    json::field("fileScanIssues", &EngineStatus::fileScanIssues),
    json::field("isScanning", &EngineStatus::isScanning),
    json::field("lastScanCompletedAt", &EngineStatus::lastScanCompletedAt),
};

Json Coder<EngineStatus>::encode(const EngineStatus& value) {
    return encodeFields(value, engineStatusFields);
}

EngineStatus Coder<EngineStatus>::decode(const Json& value) {
    return decodeFields<EngineStatus>(value, engineStatusFields);
}

}  // namespace nimbret::json

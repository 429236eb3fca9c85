#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NimbretCore/indexing/FileScanIssue.h"
#include "NimbretCore/indexing/IndexProgress.h"
#include "NimbretCore/store/IndexCounts.h"
#include "NimbretCore/store/SourceStatus.h"
#include "platform/foundation/Date.h"
#include "platform/json/Json.h"

namespace nimbret {

// The whole observable state of the engine: the reply of the "status" method. Every field has a default, so
// that EngineStatus{} is the reply of an engine that does not exist yet.
//
// JSON: one key per field, named as the field, in field order; "error" and "lastScanCompletedAt" are left
// out when absent and may be missing or null on decoding. Every other key is required on decoding, even
// though each field has a default; other keys are ignored.
struct EngineStatus {
    bool ready = false;  // the engine has started and marked itself ready
    IndexCounts counts{};
    IndexProgress progress{};
    bool notesReadable = false;
    // Messages is on, no home override is set and the chat database can be read.
    bool messagesReadable = false;
    // The Documents folder of the user's real home can be listed.
    bool protectedFoldersReadable = false;
    std::string modelID{};                         // the loaded embedder's model
    std::optional<std::string> error{};            // the one sentence to show
    std::vector<SourceStatus> sources{};           // file, notes, messages
    std::vector<std::string> watchedFolders{};     // empty when no watcher runs
    std::vector<std::string> unreadableFolders{};  // included folders whose entries cannot be listed
    std::vector<FileScanIssue> fileScanIssues{};   // what the last file scan met
    bool isScanning = false;                       // a full scan of all sources runs
    std::optional<Date> lastScanCompletedAt{};     // since this start of the engine

    bool operator==(const EngineStatus&) const = default;
};

namespace json {
template <>
struct Coder<EngineStatus> {
    static Json encode(const EngineStatus& value);
    static EngineStatus decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

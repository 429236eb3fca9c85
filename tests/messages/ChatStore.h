#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/database/Connection.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"

namespace nimbret::testsupport {

// What a generated chat database leaves out of the system Messages schema, and how it journals.
struct ChatStoreSchema {
    // "table.column" names left out, such as "message.date_edited" or "chat.style".
    std::set<std::string> omittedColumns{};
    // Tables left out, such as "attachment".
    std::set<std::string> omittedTables{};
    // Write-ahead log, as the Messages application keeps its store; otherwise a rollback journal.
    bool writeAheadLog = false;
};

// Every optional column of the schema, as "table.column".
const std::set<std::string>& optionalChatColumns();

// A row of the `message` table and its joins to conversations. Values are stored as given; a column the
// store lacks is not written.
struct MessageRow {
    std::string guid{};
    std::optional<std::string> text{};
    std::optional<std::vector<std::uint8_t>> attributedBody{};
    std::optional<std::int64_t> handleID = 0;
    std::optional<std::int64_t> isFromMe = 0;
    std::optional<std::int64_t> date{};  // the stored value: seconds or nanoseconds since 2001
    std::optional<std::string> service = "iMessage";
    std::optional<std::int64_t> dateEdited = 0;
    std::optional<std::int64_t> dateRetracted = 0;
    std::optional<std::int64_t> itemType = 0;
    std::optional<std::int64_t> associatedMessageType = 0;
    std::optional<std::int64_t> cacheHasAttachments = 0;
    std::vector<std::int64_t> chats{};       // `chat_message_join` rows, in this order
    std::optional<std::int64_t> joinDate{};  // their `message_date`; `date` (or 0) when not given
};

struct AttachmentRow {
    std::string guid{};
    std::optional<std::string> filename{};
    std::optional<std::string> mimeType{};
    std::optional<std::string> uti{};
    std::optional<std::string> transferName{};
    std::optional<std::int64_t> totalBytes = 0;
    std::optional<std::int64_t> isSticker = 0;
    std::optional<std::int64_t> hideAttachment = 0;
};

// Builds a chat database with the tables and columns of the system Messages store at a path, through its
// own read-write connection, which stays open like the Messages application's until `close()`.
class ChatStore {
  public:
    explicit ChatStore(std::filesystem::path path, ChatStoreSchema schema = {});

    const std::filesystem::path& path() const { return path_; }
    URL url() const { return URL::fileURL(path_.string()); }

    std::int64_t addHandle(std::optional<std::string> address,
                           std::optional<std::string> service = "iMessage");
    std::int64_t addChat(std::string guid, std::optional<std::string> identifier,
                         std::optional<std::string> service = "iMessage",
                         std::optional<std::int64_t> style = 45,
                         std::optional<std::string> displayName = std::nullopt);
    // A `chat_handle_join` row; the handle need not exist.
    void joinHandle(std::int64_t chatID, std::int64_t handleID);
    std::int64_t addMessage(const MessageRow& message);
    // The attachment and its `message_attachment_join` row to `messageID`.
    std::int64_t addAttachment(std::int64_t messageID, const AttachmentRow& attachment);

    // The writer's connection, for rows and locks the helpers above do not make.
    db::Connection& connection() { return *connection_; }
    // Closes the writer's connection (a write-ahead log is checkpointed and removed).
    void close() { connection_.reset(); }

  private:
    bool has(const std::string& table, const std::string& column) const;
    std::int64_t insert(const std::string& table,
                        const std::vector<std::pair<std::string, db::DatabaseValue>>& values);

    std::filesystem::path path_;
    ChatStoreSchema schema_;
    std::unique_ptr<db::Connection> connection_;
};

// A stored time in seconds or in nanoseconds since 2001-01-01.
std::int64_t storedSeconds(Date date);
std::int64_t storedNanoseconds(Date date);

}  // namespace nimbret::testsupport

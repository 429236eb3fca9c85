#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "messages/Chat.h"
#include "messages/Handle.h"
#include "messages/Message.h"
#include "platform/database/Connection.h"
#include "platform/database/DatabaseError.h"
#include "platform/database/DatabaseQueue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// The reader of one chat database file: the user's Messages store, which another application writes while
// this one reads. The reader never changes the store and never keeps it open: every operation opens its own
// connection (read-only, query-only, labelled "chat.db", with a busy timeout), runs all its statements in one
// read transaction, so that they see one state of the store, and closes the connection before it returns.
//
// A plain value without state: copies are interchangeable, nothing is cached between calls (not even which
// optional columns the store has), and calls may run on several threads at once, each on its own connection.
// Every operation blocks the calling thread until its connection is closed.
//
// Throwing operations pass the SQL layer's db::DatabaseError through unchanged: a store that cannot be
// opened, a missing `message`, `attachment` or `chat` table (for every operation that probes the columns),
// a failing statement, a lock held by the store's writer for longer than the busy timeout (SQLITE_BUSY). None
// retries beyond the busy timeout and none returns a partial result. A row whose required value is NULL or of
// another type (a NULL guid, a chat_id that is no integer) fails the call.
class ChatDatabase {
  public:
    // Why the store cannot be read (checkAccess).
    enum class Failure {
        notReadable,  // the store exists, or may exist, but cannot be read
        missing,      // there is no store at the location and its folder is readable
    };

    // A message and the thread around it (messagesWithThreads).
    struct MessageThread {
        Message message;
        std::vector<Message> thread;
        bool operator==(const MessageThread&) const = default;
    };

    // How long a statement waits for the store's writer to release its lock before failing.
    static constexpr std::chrono::milliseconds defaultBusyTimeout{2000};
    // The most row numbers bound into one statement.
    static constexpr std::size_t batchSize = 500;

    // The file URL of "Library/Messages/chat.db" under the real home folder (RealHome), not the process's
    // own.
    static URL defaultURL();

    // The reader of the store at the file URL `url`. `busyTimeout` exists for tests; the store is always read
    // with the default.
    explicit ChatDatabase(URL url, std::chrono::milliseconds busyTimeout = defaultBusyTimeout)
        : url_(std::move(url)), busyTimeout_(busyTimeout) {}

    const URL& url() const { return url_; }
    // How long an opening waits for a lock that someone else holds.
    std::chrono::milliseconds busyTimeout() const { return busyTimeout_; }

    // Opens a connection, runs `body(connection)` once inside a read transaction, closes the connection (a
    // failure to close is ignored) and returns what the body returned or throws what it threw. Opening
    // failures throw before the body runs. Every statement that would write fails with SQLITE_READONLY.
    template <class Body>
    auto read(Body&& body) const -> std::invoke_result_t<Body&, db::Connection&> {
        db::DatabaseQueue queue(url_.path(), configuration());
        return queue.read(std::forward<Body>(body));
    }

    // Nothing when the store can be read; otherwise why not. A file at the location that cannot be opened,
    // is no database, has no `handle` table or stays locked past the busy timeout is `notReadable`; no file
    // is `missing` when its folder is readable and `notReadable` when it is not. Never throws.
    std::optional<Failure> checkAccess() const noexcept;

    // Every row of the `handle` table by its row id.
    std::unordered_map<std::int64_t, Handle> handles() const;

    // Every conversation in the store's row order, with its participants in the join table's row order. Join
    // rows naming a handle that does not exist are skipped.
    std::vector<Chat> chats() const;

    // The number of messages whose row id is at least `rowID`, and of those that have attachments.
    std::int64_t messageCount(std::int64_t atOrAbove) const;
    std::int64_t attachmentMessageCount(std::int64_t atOrAbove) const;
    // The largest message row id; 0 for an empty table.
    std::int64_t maxMessageRowID() const;

    // Messages that have attachments, below row id `before`, newest first, at most `limit`.
    std::vector<Message> messagesWithAttachments(std::int64_t before, std::int64_t limit) const;
    // Messages below row id `before` (all when nothing is given), newest first, at most `limit`.
    std::vector<Message> messagesBefore(std::optional<std::int64_t> before, std::int64_t limit) const;
    // Messages above row id `after`, oldest first, at most `limit`.
    std::vector<Message> messagesAfter(std::int64_t after, std::int64_t limit) const;
    // The messages of conversation `chatID` whose join date lies between `from` and `to`, both included, in
    // time order. A message joined to several conversations is read once per conversation.
    std::vector<Message> messagesInChat(std::int64_t chatID, Date from, Date to) const;
    // The message with row id `rowID`, or nothing.
    std::optional<Message> message(std::int64_t rowID) const;
    // Messages edited or retracted after `date` (by the columns the store has; none when it has neither), by
    // row id.
    std::vector<Message> messagesEditedAfter(Date date) const;

    // Up to `before` earlier messages of the message's conversation, then the message and up to `after`
    // later ones, ascending by (join date, message row id). Requires after < INT64_MAX.
    std::vector<Message> thread(const Message& around, std::int64_t before, std::int64_t after) const;
    // Each of the messages `rowIDs` with its thread, by row id, on one connection. Row ids without a message
    // (or whose message has no conversation) have no entry. An empty list does not open the store.
    std::unordered_map<std::int64_t, MessageThread> messagesWithThreads(
        const std::vector<std::int64_t>& rowIDs, std::int64_t before, std::int64_t after) const;
    // Those of `rowIDs` that exist in the `message` table. An empty list does not open the store.
    std::unordered_set<std::int64_t> existingMessageRowIDs(const std::vector<std::int64_t>& rowIDs) const;

  private:
    // The column names of the tables "message", "attachment" and "chat", compared exactly.
    using ColumnProbe = std::unordered_map<std::string, std::unordered_set<std::string>>;

    db::DatabaseConfiguration configuration() const;

    static ColumnProbe probeColumns(db::Connection& connection);
    static std::unordered_map<std::int64_t, Handle> readHandles(db::Connection& connection);
    // The message query: the messages of the rows that `condition` selects, each once, in the order of its
    // first row, with their attachments. Probes first unless `probe` is given.
    static std::vector<Message> queryMessages(db::Connection& connection, std::string_view condition,
                                              std::string_view ordering, const db::Arguments& arguments,
                                              std::optional<std::int64_t> limit, const ColumnProbe* probe);
    static std::unordered_map<std::int64_t, std::vector<Attachment>> queryAttachments(
        db::Connection& connection, const std::vector<std::int64_t>& messageRowIDs, const ColumnProbe& probe);
    static std::vector<Message> readThread(db::Connection& connection, const Message& around,
                                           std::int64_t before, std::int64_t after, const ColumnProbe& probe);

    URL url_;
    std::chrono::milliseconds busyTimeout_;
};

}  // namespace nimbret

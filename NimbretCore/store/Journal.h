#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "NimbretCore/store/JournalEntry.h"
#include "NimbretCore/store/JournalStats.h"
#include "NimbretCore/store/Outcome.h"
#include "platform/database/DatabasePool.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"

namespace nimbret {

// Feedback on a suggestion that no logged entry showed. `what()` names it.
class UnknownSuggestionError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The journal database "journal.sqlite": the suggestion lists the app showed and what the user did with
// them, and the precision statistics computed from both. Item and unit ids are stored as given, never looked
// up in the index.
//
// Every operation is synchronous and throws: DatabaseError for a failed statement, the JSON encoder's error
// for an entry that cannot be encoded. Writes are serialised on the pool's writer, each one transaction; a
// failed one changes nothing. Safe for concurrent use by multiple threads.
class Journal {
  public:
    // Opens or creates the journal at `url` (a file URL) as the index store does its own: the folder created
    // owner-only (0700) when missing, the file and its "-wal" and "-shm" companions owner read-write only and
    // left out of backups (openPrivateDatabase). Applies the schema once per file, and clears the debug
    // contexts of entries logged more than 14 days before `now`. Throws the file system's error or
    // DatabaseError.
    explicit Journal(const URL& url, Date now = Date::now());
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Stores one shown list logged at `at` and returns its id.
    std::int64_t log(const JournalEntry& entry, Date at);
    // Stores what the user did at `at` with the item shown at `position` (0 is the top) of entry `entryID`.
    // An entry id that no entry has fails with UnknownSuggestionError, and nothing is stored.
    void record(Outcome outcome, std::int64_t entryID, std::int64_t itemID, std::int64_t position, Date at);
    // The counts and precisions of the `days` days before `now`, read in one transaction. A window too wide
    // (or too far in the future) to express counts every row (or none); it never overflows.
    JournalStats stats(std::int64_t days, Date now);
    // Deletes every outcome and entry; ids then start again at 1.
    void deleteAll();

    db::DatabasePool& pool() { return *pool_; }

  private:
    std::unique_ptr<db::DatabasePool> pool_;
};

}  // namespace nimbret

#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/database/Database.h"

namespace nimbret::db {

// A database file served by one writer connection and up to `maximumReaderCount` reader connections, in
// write-ahead-log mode, so that reads run concurrently with each other and with the single writer and see
// the last committed state. Reader connections are opened on demand and kept; a read waits for a free reader
// when all are busy. Reader connections are opened read-only, so a write statement inside `read` fails.
//
// With `configuration.readOnly` every connection is read-only and the journal mode is left as the file has
// it; writes fail with SQLITE_READONLY. Otherwise the file is created when missing and switched to WAL.
class DatabasePool final : public Database {
  public:
    // Opens the writer connection on `path` at once; a failure throws DatabaseError.
    explicit DatabasePool(const std::string& path, DatabaseConfiguration configuration = {});
    ~DatabasePool() override;

    const DatabaseConfiguration& configuration() const override { return configuration_; }
    const std::string& path() const { return path_; }

  private:
    void readTransaction(const std::function<void(Connection&)>& body) override;
    void writeTransaction(const std::function<void(Connection&)>& body) override;
    std::unique_ptr<Connection> takeReader();
    void returnReader(std::unique_ptr<Connection> reader);

    const std::string path_;
    const DatabaseConfiguration configuration_;

    std::mutex writerMutex_;              // held for the whole of each write: the serialisation of writes
    std::unique_ptr<Connection> writer_;  // guarded by writerMutex_

    std::mutex readersMutex_;  // bookkeeping of the readers only; never held during a read
    std::condition_variable readerReturned_;
    std::vector<std::unique_ptr<Connection>> idleReaders_;  // guarded by readersMutex_
    std::size_t openReaders_ = 0;                           // guarded by readersMutex_: idle and in use
};

}  // namespace nimbret::db

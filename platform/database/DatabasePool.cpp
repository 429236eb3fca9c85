/*
 * Lends connections to transactions: a read borrows a reader and gives it back whether or not its
 * body throws, while a write holds the writer's mutex from begin to end. Readers are opened on
 * demand, counted by openReaders_ against the configured maximum, and kept idle for reuse. The
 * writer is opened in the constructor, so the file exists and its journal mode is settled before a
 * reader opens it.
 */
#include "platform/database/DatabasePool.h"

#include <sqlite3.h>

#include "platform/database/DatabaseError.h"

namespace nimbret::db {

DatabasePool::DatabasePool(const std::string& path, DatabaseConfiguration configuration)
    : path_(path), configuration_(std::move(configuration)) {
    // Zero would leave a read waiting forever, since neither half of the wait condition in
    // takeReader could become true.
    if (configuration_.maximumReaderCount == 0) {
        throw DatabaseError(SQLITE_MISUSE, "a pool needs at least one reader connection");
    }
    auto mode = configuration_.readOnly ? Connection::Mode::readOnly : Connection::Mode::readWrite;
    writer_ = std::make_unique<Connection>(path_, mode, configuration_);
    if (!configuration_.readOnly) {
        auto row = writer_->fetchOne("PRAGMA journal_mode = WAL");
        if (!row || row->get<std::string>(0) != "wal") {
            throw DatabaseError(SQLITE_ERROR, "could not switch to write-ahead logging",
                                "PRAGMA journal_mode = WAL");
        }
    }
}

DatabasePool::~DatabasePool() = default;

std::unique_ptr<Connection> DatabasePool::takeReader() {
    {
        std::unique_lock lock(readersMutex_);
        readerReturned_.wait(
            lock, [&] { return !idleReaders_.empty() || openReaders_ < configuration_.maximumReaderCount; });
        if (!idleReaders_.empty()) {
            auto reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
        // With 5 allowed and 4 open, one of two callers arriving together takes the fifth place
        // and the other waits.
        ++openReaders_;  // reserve the place, then open outside the lock
    }
    try {
        return std::make_unique<Connection>(path_, Connection::Mode::readOnly, configuration_);
    } catch (...) {
        // A failed opening gives its place back and wakes one waiter, which may then try to open a
        // connection itself.
        std::lock_guard lock(readersMutex_);
        --openReaders_;
        readerReturned_.notify_one();
        throw;
    }
}

void DatabasePool::returnReader(std::unique_ptr<Connection> reader) {
    {
        std::lock_guard lock(readersMutex_);
        idleReaders_.push_back(std::move(reader));
    }
    readerReturned_.notify_one();
}

void DatabasePool::readTransaction(const std::function<void(Connection&)>& body) {
    auto reader = takeReader();
    try {
        transact(*reader, "BEGIN DEFERRED", body);
    } catch (...) {
        returnReader(std::move(reader));
        throw;
    }
    returnReader(std::move(reader));
}

void DatabasePool::writeTransaction(const std::function<void(Connection&)>& body) {
    // Made before the lock is taken: a write nested in another on the same thread would wait for a
    // mutex that its own thread holds.
    WriteGuard guard(this);
    std::lock_guard lock(writerMutex_);
    try {
        transact(*writer_, "BEGIN IMMEDIATE", body);
    } catch (const DatabaseError& error) {
        if (StorageError::isStorageFailure(error)) throw StorageError(error);
        throw;
    }
}

}  // namespace nimbret::db

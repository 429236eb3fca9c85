/*
 * Runs reads and writes alike on a single connection, each holding the mutex for its whole
 * transaction; a read begins deferred, a write immediate.
 */
#include "platform/database/DatabaseQueue.h"

namespace nimbret::db {

// configuration_ is declared before connection_, so it is already filled when the connection is
// opened from it.
DatabaseQueue::DatabaseQueue(const std::string& path, DatabaseConfiguration configuration)
    : configuration_(std::move(configuration)),
      connection_(path, configuration_.readOnly ? Connection::Mode::readOnly : Connection::Mode::readWrite,
                  configuration_) {}

void DatabaseQueue::readTransaction(const std::function<void(Connection&)>& body) {
    // A read inside a write of this queue would wait for itself too.
    WriteGuard guard(this);
    std::lock_guard lock(mutex_);
    transact(connection_, "BEGIN DEFERRED", body);
}

void DatabaseQueue::writeTransaction(const std::function<void(Connection&)>& body) {
    WriteGuard guard(this);
    std::lock_guard lock(mutex_);
    transact(connection_, "BEGIN IMMEDIATE", body);
}

}  // namespace nimbret::db

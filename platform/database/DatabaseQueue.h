#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/database/Database.h"

namespace nimbret::db {

// A database served by one connection: reads and writes run one after the other. Suits a private in-memory
// database (path ":memory:") or a file that only one user touches.
class DatabaseQueue final : public Database {
  public:
    // Opens `path` with `configuration` (read-only when it says so). Throws DatabaseError.
    explicit DatabaseQueue(const std::string& path, DatabaseConfiguration configuration = {});

    const DatabaseConfiguration& configuration() const override { return configuration_; }

  private:
    void readTransaction(const std::function<void(Connection&)>& body) override;
    void writeTransaction(const std::function<void(Connection&)>& body) override;

    const DatabaseConfiguration configuration_;
    std::mutex mutex_;       // held for the whole of each transaction: the queue's serialisation
    Connection connection_;  // guarded by mutex_
};

}  // namespace nimbret::db

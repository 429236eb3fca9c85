#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace nimbret::db {

class Connection;

// How the connections of a pool or queue are opened and prepared.
struct DatabaseConfiguration {
    // A name for the database in diagnostics ("index.sqlite"); empty for none.
    std::string label;
    // Open every connection read-only: nothing is created, and any write fails with SQLITE_READONLY.
    bool readOnly = false;
    // Run "PRAGMA foreign_keys = ON" on every connection.
    bool foreignKeysEnabled = true;
    // How long a statement waits for a lock held by another connection before failing with SQLITE_BUSY.
    std::chrono::milliseconds busyTimeout{5000};
    // The most reader connections a pool opens (a queue has its one connection).
    std::size_t maximumReaderCount = 5;
    // Called once on every new connection, after the settings above, before it serves any transaction. An
    // error it throws fails the opening of that connection.
    std::function<void(Connection&)> prepareDatabase;
};

}  // namespace nimbret::db

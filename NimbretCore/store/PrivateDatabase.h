#pragma once

#include <memory>
#include <string>

#include "platform/database/DatabaseConfiguration.h"
#include "platform/database/DatabasePool.h"
#include "platform/database/Migrator.h"

namespace nimbret {

// Opens a read-write pool on the database file at `path` that holds the user's data (the index, the
// journal): creates its folder with intermediate folders, owner-only (0700), when missing; opens or creates
// the file and applies the migrations of `migrator` not yet applied; then makes the file and its "-wal" and
// "-shm" companions owner read-write only (0600) and leaves them out of backups. A companion SQLite creates
// later takes the database file's permission bits. Failures of that last step are ignored (a file system
// without user attributes): the database still works. Throws the file system's error or DatabaseError.
std::unique_ptr<db::DatabasePool> openPrivateDatabase(const std::string& path,
                                                      db::DatabaseConfiguration configuration,
                                                      const db::Migrator& migrator);

}  // namespace nimbret

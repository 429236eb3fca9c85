/*
 * Opens a database in a fixed order: the folder, the pool, the migrations, and last the hardening
 * of whichever files exist by then.
 */
#include "NimbretCore/store/PrivateDatabase.h"

#include <filesystem>

#include "platform/files/FileSystem.h"

namespace nimbret {

std::unique_ptr<db::DatabasePool> openPrivateDatabase(const std::string& path,
                                                      db::DatabaseConfiguration configuration,
                                                      const db::Migrator& migrator) {
    const auto& disk = files::system();
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name such as "index.db" has an empty parent path, so there is no folder to
    // create.
    if (!folder.empty()) disk.createPrivateFolder(folder);
    auto pool = std::make_unique<db::DatabasePool>(path, std::move(configuration));
    // The companions exist once the migrations have read or written the file.
    migrator.migrate(*pool);
    for (const auto& file : {path, path + "-wal", path + "-shm"}) {
        // Either companion may be absent, hence the check before hardening.
        if (disk.status(file).exists()) (void)disk.harden(file);
    }
    return pool;
}

}  // namespace nimbret

/*
 * Wraps SQLite's unix file layer so that the frames of a write-ahead log collect in memory and
 * reach the file in fewer writes. openFile tells a log from other files by its flags and gives it
 * a GatheredLog, whose method table leads back to this code. GatheredLog::write collects bytes
 * until a commit's page or the size limit, and the methods that depend on the file's content or
 * size go through afterPending, so they find nothing held back. Calls on the layer itself are
 * handed to the system layer kept in pAppData.
 */
#include "platform/database/GatheringFileLayer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "platform/database/DatabaseError.h"

namespace nimbret::db {

namespace {

constexpr const char* layerName = "nimbret-gathering";
// A frame header of the write-ahead log; its bytes 4 to 7 hold the database size for a commit frame, else 0.
constexpr int frameHeaderSize = 24;
// The most gathered, and the most passed on in one write: the system layer writes less than 128 KiB per call.
constexpr std::size_t largestWrite = 64 * 1024;

sqlite3_vfs* systemLayer(sqlite3_vfs* layer) {
    return static_cast<sqlite3_vfs*>(layer->pAppData);
}

// A write-ahead log opened through the system layer, with the writes not yet passed on. Lives in the memory
// SQLite gives the file (its first member is what SQLite sees); the system's file follows it there.
struct GatheredLog {
    // Must stay first: gathered() casts the pointer SQLite holds to this member back to the whole
    // GatheredLog.
    sqlite3_file base;
    // Lies in the same block of memory, at systemFileOffset, so it is closed but never freed
    // separately.
    sqlite3_file* file;
    // One unbroken run of bytes: byte i belongs at pendingOffset + i in the file.
    std::vector<unsigned char> pending;
    sqlite3_int64 pendingOffset = 0;
    // The last write was the header of a commit frame: its page ends the commit.
    bool commitPageNext = false;

    const sqlite3_io_methods& methods() const { return *file->pMethods; }

    // Passes the gathered bytes on in order and stops at the first failure. The buffer is emptied
    // either way, so failed bytes are not tried again. Sixteen frames of 4120 bytes make 65920
    // bytes, which go out as 65536 and then 384.
    int writePending() {
        int rc = SQLITE_OK;
        for (std::size_t done = 0; done < pending.size() && rc == SQLITE_OK; done += largestWrite) {
            const std::size_t count = std::min(largestWrite, pending.size() - done);
            rc = methods().xWrite(file, pending.data() + done, static_cast<int>(count),
                                  pendingOffset + static_cast<sqlite3_int64>(done));
        }
        pending.clear();
        return rc;
    }

    int write(const void* bytes, int count, sqlite3_int64 offset) {
        // A gap or a jump back ends the run. With 4120 bytes held from offset 32, the next write
        // must come at 4152 to be joined on; any other offset has the held bytes written first.
        if (!pending.empty() && pendingOffset + static_cast<sqlite3_int64>(pending.size()) != offset) {
            commitPageNext = false;
            if (int rc = writePending(); rc != SQLITE_OK) return rc;
        }
        if (pending.empty()) pendingOffset = offset;
        const auto* data = static_cast<const unsigned char*>(bytes);
        // A C++ exception must not travel through SQLite's C code, so running out of memory
        // becomes a result code.
        try {
            pending.insert(pending.end(), data, data + count);
        } catch (const std::bad_alloc&) {
            pending.clear();
            return SQLITE_NOMEM;
        }
        // Read before the flag is worked out anew, because a flag set by a commit header is meant
        // for the very next write, its page.
        const bool endsCommit = commitPageNext;
        // The count is tested first, so bytes 4 to 7 are looked at only in a 24-byte write; a
        // page, 512 bytes at least, is never taken for a header. A database of 7 pages gives the
        // bytes 0, 0, 0, 7, which mark a commit.
        commitPageNext = count == frameHeaderSize && (data[4] | data[5] | data[6] | data[7]) != 0;
        // A commit of three 4096-byte pages arrives here as six calls and leaves as one write of 3
        // * 4120 = 12360 bytes.
        if (endsCommit || pending.size() >= largestWrite) return writePending();
        return SQLITE_OK;
    }
};

// Rounds the size up to the strictest alignment, so that the system's file object placed behind
// the GatheredLog is properly aligned: with an alignment of 16, a size of 56 becomes 64.
constexpr std::size_t systemFileOffset = (sizeof(GatheredLog) + alignof(std::max_align_t) - 1) /
                                         alignof(std::max_align_t) * alignof(std::max_align_t);

GatheredLog& gathered(sqlite3_file* file) {
    return *reinterpret_cast<GatheredLog*>(file);
}

// Runs `call` on the system's file after writing what is gathered; a failed write is the call's failure.
template <class Call>
int afterPending(sqlite3_file* file, Call&& call) {
    GatheredLog& log = gathered(file);
    log.commitPageNext = false;
    if (int rc = log.writePending(); rc != SQLITE_OK) return rc;
    return call(log.file, log.methods());
}

// Version 1: SQLite uses the shared-memory and memory-map methods on database files only, never on a log.
const sqlite3_io_methods logMethods = {
    1,
    [](sqlite3_file* file) {
        GatheredLog& log = gathered(file);
        log.commitPageNext = false;
        const int written = log.writePending();
        // The system's file is closed even when the last write failed, and the write's error is
        // reported ahead of the close's.
        const int closed = log.methods().xClose(log.file);
        // Destroyed by hand because placement new built it in memory that SQLite frees without
        // knowing of the vector inside.
        log.~GatheredLog();
        return written != SQLITE_OK ? written : closed;
    },
    [](sqlite3_file* file, void* bytes, int count, sqlite3_int64 offset) {
        // A frame still held in memory would be missing from the file, so it is written before the
        // read.
        return afterPending(file, [&](sqlite3_file* f, const sqlite3_io_methods& m) {
            return m.xRead(f, bytes, count, offset);
        });
    },
    [](sqlite3_file* file, const void* bytes, int count, sqlite3_int64 offset) {
        return gathered(file).write(bytes, count, offset);
    },
    [](sqlite3_file* file, sqlite3_int64 size) {
        return afterPending(
            file, [&](sqlite3_file* f, const sqlite3_io_methods& m) { return m.xTruncate(f, size); });
    },
    [](sqlite3_file* file, int flags) {
        // A sync covers only bytes the file has already received.
        return afterPending(file,
                            [&](sqlite3_file* f, const sqlite3_io_methods& m) { return m.xSync(f, flags); });
    },
    [](sqlite3_file* file, sqlite3_int64* size) {
        return afterPending(
            file, [&](sqlite3_file* f, const sqlite3_io_methods& m) { return m.xFileSize(f, size); });
    },
    [](sqlite3_file* file, int lock) {
        // The lock calls, like the sector size and device queries further down, do not depend on
        // the log's content, so they go straight through and leave the gathered bytes in memory.
        GatheredLog& log = gathered(file);
        return log.methods().xLock(log.file, lock);
    },
    [](sqlite3_file* file, int lock) {
        GatheredLog& log = gathered(file);
        return log.methods().xUnlock(log.file, lock);
    },
    [](sqlite3_file* file, int* reserved) {
        GatheredLog& log = gathered(file);
        return log.methods().xCheckReservedLock(log.file, reserved);
    },
    [](sqlite3_file* file, int operation, void* argument) {
        // The operation is passed on without being examined, and some operations concern the
        // file's content or size, so the gathered bytes go first.
        return afterPending(file, [&](sqlite3_file* f, const sqlite3_io_methods& m) {
            return m.xFileControl(f, operation, argument);
        });
    },
    [](sqlite3_file* file) {
        GatheredLog& log = gathered(file);
        return log.methods().xSectorSize(log.file);
    },
    [](sqlite3_file* file) {
        GatheredLog& log = gathered(file);
        return log.methods().xDeviceCharacteristics(log.file);
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int openFile(sqlite3_vfs* layer, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* system = systemLayer(layer);
    // Every other file is the system's own file, in the same memory.
    if (!(flags & SQLITE_OPEN_WAL)) return system->xOpen(system, name, file, flags, outFlags);

    // SQLite hands over raw memory, and the vector inside needs a real construction before use.
    auto* log = new (file) GatheredLog{};
    log->file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + systemFileOffset);
    log->base.pMethods = nullptr;
    const int rc = system->xOpen(system, name, log->file, flags, outFlags);
    if (rc != SQLITE_OK) {
        // An xOpen may set pMethods even when it fails, and the file must then still be closed.
        if (log->file->pMethods) log->file->pMethods->xClose(log->file);
        log->~GatheredLog();
        // A null pMethods keeps SQLite from calling xClose on the object just destroyed.
        file->pMethods = nullptr;
        return rc;
    }
    log->base.pMethods = &logMethods;
    return SQLITE_OK;
}

sqlite3_vfs makeLayer(sqlite3_vfs* system) {
    sqlite3_vfs layer{};
    // Version 2 is the one that adds xCurrentTimeInt64, which is why gatheringFileLayer demands at
    // least that version of the system layer.
    layer.iVersion = 2;
    // SQLite allocates this many bytes per file: room for a GatheredLog with the system's file
    // behind it. A file that is not a log uses just the front part.
    layer.szOsFile = static_cast<int>(systemFileOffset) + system->szOsFile;
    layer.mxPathname = system->mxPathname;
    layer.zName = layerName;
    layer.pAppData = system;
    layer.xOpen = openFile;
    // The forwarding methods pass the system layer as the first argument, not this one, because
    // the system's methods look up their own data in it.
    layer.xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
        return systemLayer(v)->xDelete(systemLayer(v), name, sync);
    };
    layer.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* result) {
        return systemLayer(v)->xAccess(systemLayer(v), name, flags, result);
    };
    layer.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
        return systemLayer(v)->xFullPathname(systemLayer(v), name, size, out);
    };
    layer.xDlOpen = [](sqlite3_vfs* v, const char* name) {
        return systemLayer(v)->xDlOpen(systemLayer(v), name);
    };
    layer.xDlError = [](sqlite3_vfs* v, int size, char* message) {
        systemLayer(v)->xDlError(systemLayer(v), size, message);
    };
    layer.xDlSym = [](sqlite3_vfs* v, void* library, const char* symbol) {
        return systemLayer(v)->xDlSym(systemLayer(v), library, symbol);
    };
    layer.xDlClose = [](sqlite3_vfs* v, void* library) { systemLayer(v)->xDlClose(systemLayer(v), library); };
    layer.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
        return systemLayer(v)->xRandomness(systemLayer(v), size, out);
    };
    layer.xSleep = [](sqlite3_vfs* v, int microseconds) {
        return systemLayer(v)->xSleep(systemLayer(v), microseconds);
    };
    layer.xCurrentTime = [](sqlite3_vfs* v, double* now) {
        return systemLayer(v)->xCurrentTime(systemLayer(v), now);
    };
    layer.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
        return systemLayer(v)->xGetLastError(systemLayer(v), size, out);
    };
    layer.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* now) {
        return systemLayer(v)->xCurrentTimeInt64(systemLayer(v), now);
    };
    return layer;
}

}  // namespace

const char* gatheringFileLayer() {
    // The static is initialised once even when several threads arrive together; if the initialiser
    // throws, the next call tries again.
    static const char* name = [] {
        // Started explicitly so that a failure keeps its own result code; sqlite3_vfs_find could
        // only return null.
        if (int rc = sqlite3_initialize(); rc != SQLITE_OK) throw DatabaseError(rc, "SQLite could not start");
        sqlite3_vfs* system = sqlite3_vfs_find("unix");
        if (!system || system->iVersion < 2)
            throw DatabaseError(SQLITE_ERROR, "no system file layer for SQLite");
        // SQLite keeps the pointer it is given, so the layer must outlive this call.
        static sqlite3_vfs layer = makeLayer(system);
        if (int rc = sqlite3_vfs_register(&layer, 0); rc != SQLITE_OK)
            throw DatabaseError(rc, "could not register the gathering file layer");
        return layer.zName;
    }();
    return name;
}

}  // namespace nimbret::db

#pragma once

namespace nimbret::db {

// The name of the SQLite file layer ("VFS") that every connection of this layer opens its files with: the
// system's own layer, except that the writes to a write-ahead log are gathered and reach the file together.
//
// SQLite writes each frame of the log as two writes (its 24-byte header, then the page), so a commit that
// changes seven pages costs fourteen system calls. Here the frames of a commit are kept in memory, in order,
// and written with one call when the page of the commit frame (the frame whose header carries the database
// size) arrives, before the commit goes on to publish the frames to other connections. A commit is therefore
// in the file when it returns, exactly as without gathering, and a failed write fails the commit. Anything
// else on the log (a read, a sync, a size query, a truncation, a write elsewhere, closing) writes what is
// gathered first, and 64 KiB gathered are written at once. Other files are the system's own, untouched.
//
// Registered with SQLite on first use (not as the default layer); fails with DatabaseError when the system
// layer is missing.
const char* gatheringFileLayer();

}  // namespace nimbret::db

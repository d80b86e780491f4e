#pragma once

// The files of the in-memory platform layer (file_memory.cpp), for a build of the engine that
// runs on it instead of the system's files: the fuzz targets, which run thousands of times a
// second, and make the power fail between any two writes.
//
// Every name lives in one map of this process: paths are '/'-separated, and a folder exists
// once a file lies in it. Opens lock as on the disk (an exclusive open shares the file with no
// other open of this process); a rename leaves the files already open as they were. What was
// written survives a power failure only once synced: a file's bytes by File::sync, a name (a
// creation, a rename, a removal) by syncDirectoryOf its folder.

#include <optional>
#include <string>

namespace xbase::memory {

// Forgets every file (the open ones keep theirs until closed).
void reset();
// A file with these bytes in place of any of that name, synced with its name.
void put(const std::string& path, const std::string& bytes);
// The bytes of a file; nullopt where the name holds none.
std::optional<std::string> get(const std::string& path);
// Every file and every name synced, as a machine that has written everything out.
void syncAll();
// The power fails: every name is what the last sync of its folder left, every file's bytes
// what its last sync left. Until restart() nothing changes any more (writes, renames and
// removals do nothing), as nothing reaches a disk without power.
void losePower();
// The machine comes up again: every handle is closed, the files are what survived.
void restart();

}  // namespace xbase::memory

#pragma once

// The files of the in-memory platform layer (file_memory.cpp), for a build of the engine that
// runs on it instead of the system's files: the fuzz targets, which run thousands of times a
// second.
//
// Every name lives in one map of this process: paths are '/'-separated, and a folder exists
// once a file lies in it. Opens lock as on the disk (an exclusive open shares the file with no
// other open of this process); a rename leaves the files already open as they were.

#include <string>

namespace xbase::memory {

// A file with these bytes, in place of any of that name.
void put(const std::string& path, const std::string& bytes);

}  // namespace xbase::memory

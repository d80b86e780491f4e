#pragma once

// New files put in place of a table's files (its DBF, memo file and structural index) in one
// step that a crash cannot leave half done, and the markers of interrupted writes that the
// next open of the table acts on.
//
// A replacement goes:
//   1. each new file is written beside the file it replaces, under stagedPath(target), and
//      made durable;
//   2. the commit point: the marker (markerPath(dbf), beside the DBF) is written, naming the
//      targets, and its folder made durable;
//   3. each new file is renamed over its target, the folder made durable, the marker removed.
// A crash before 2 leaves the old files, and the next exclusive open drops the new ones; a
// crash after it leaves the marker, and the next open finishes the renames (recover()).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/file.h"

namespace xbase {

class FileReplacement {
  public:
    // The replacement of the files of the table whose DBF is `dbfPath`.
    explicit FileReplacement(std::string dbfPath);
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // Where the new file of `target`, one of the table's files, is written.
    static std::string stagedPath(const std::string& target);
    // The marker of a replacement of the table whose DBF is `dbfPath`.
    static std::string markerPath(const std::string& dbfPath);

    // `target` gets a new file, to be written at the path returned (stagedPath(target)),
    // complete and durable by commit(); it takes the target's place in the order staged, the
    // DBF's first. REQUIRES: not committed.
    std::string stage(const std::string& target);
    // The commit point: from here on the new files count, whatever happens.
    void commit();
    bool committed() const;
    // After commit(): each new file over its target, in the order they were staged, with
    // `beforeReplacing(target)` run first on each (a pack keeps the old file elsewhere); then
    // the folder made durable and the marker removed. Run again after a failure, it does what
    // is left.
    void finish(const std::function<void(const std::string& target)>& beforeReplacing = {});
    // Before commit(): the new files staged and a marker begun are removed (their space given
    // back); after it, nothing (the next open finishes the renames).
    void abandon() noexcept;

    // What an open of the table does first, holding the table locked so that no replacement
    // runs: one interrupted after its commit point is finished (true); the new files of one
    // interrupted before it are dropped when `exclusive`.
    static bool recover(const std::string& dbfPath, bool exclusive);

  private:
    std::string dbfPath_;
    std::vector<std::string> targets_;
};

// Opens the DBF of a table (its name in any letter case, with '\\' or '/') as every open of a
// table does: a replacement of its files interrupted past its commit point is finished first,
// and the new files of one interrupted before it are dropped by an exclusive open. A table whose
// files another program is putting in place this moment is tried again, and refused as in use
// (code::kFileInUse) while that program holds them. `resolved` receives the DBF's path.
File openTableFile(std::string_view path, Access access, Share share, std::string& resolved);

// Puts copies of `sources` in place of the files of the table whose DBF is `dbfPath`, each over
// the table's file of its name (in any letter case), as one replacement. The table is held
// exclusively meanwhile: code::kFileInUse while anybody has it open.
void replaceWithCopies(const std::string& dbfPath, const std::vector<std::string>& sources);

// Left by a write that failed between its first and its last byte: the structural index may
// be out of date, and the next exclusive open rebuilds it.
std::string staleIndexMarker(const std::string& dbfPath);

}  // namespace xbase

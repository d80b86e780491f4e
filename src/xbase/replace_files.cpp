#include "xbase/replace_files.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "xbase/ascii.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/file.h"

namespace xbase {

namespace {

// The names are those every version of the program has used: a table's files and markers keep
// meaning the same to an older or newer one.
constexpr const char* kStagedSuffix = ".pack-new";
constexpr const char* kMarkerSuffix = ".pack-commit";
// The first line of a marker that names its targets; an earlier marker holds "pack" or nothing.
constexpr const char* kMarkerHeading = "replace";

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The targets a marker names, beside the DBF; empty for a marker that names none.
std::vector<std::string> namedTargets(const std::string& marker, const std::string& dbfPath) {
    std::vector<std::string> targets;
    std::string text;
    try {
        File m = File::open(marker, Access::Read, Share::Shared);
        text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(m.size(), 1 << 16)));
        text.resize(m.readAt(0, text.data(), text.size()));
    } catch (const Error&) {
        return targets;
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.empty() || lines.front() != kMarkerHeading) return targets;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) targets.push_back(folderOf(dbfPath) + "/" + lines[i]);
    return targets;
}

// The files a replacement of the table may have staged, for a marker that names none: the DBF,
// its memo files and its index, found in any letter case.
std::vector<std::string> tableFiles(const std::string& dbfPath) {
    std::vector<std::string> targets{dbfPath};
    for (const std::string& ext :
         {memoExtension(dbfPath), std::string("dbt"), indexExtension(dbfPath)}) {
        std::string p = siblingPath(dbfPath, ext);
        if (p.empty()) {
            // The old file may be gone already (kept elsewhere): its new one names it.
            const std::string fresh = siblingPath(dbfPath, ext + kStagedSuffix);
            const std::size_t suffix = std::char_traits<char>::length(kStagedSuffix);
            if (!fresh.empty()) p = fresh.substr(0, fresh.size() - suffix);
        }
        if (!p.empty()) targets.push_back(p);
    }
    return targets;
}

}  // namespace

FileReplacement::FileReplacement(std::string dbfPath) : dbfPath_(std::move(dbfPath)) {}

std::string FileReplacement::stagedPath(const std::string& target) {
    return target + kStagedSuffix;
}

std::string FileReplacement::markerPath(const std::string& dbfPath) {
    return dbfPath + kMarkerSuffix;
}

std::string FileReplacement::stage(const std::string& target) {
    targets_.push_back(target);
    return stagedPath(target);
}

void FileReplacement::commit() {
    const std::string marker = markerPath(dbfPath_);
    std::string text = std::string(kMarkerHeading) + "\n";
    for (const std::string& t : targets_)
        text += nameOf(t) + "\n";
    {
        File m = File::create(marker + ".tmp");
        m.writeAt(0, text.data(), text.size());
        m.sync();
    }
    syncDirectoryOf(dbfPath_);
    atomicReplace(marker + ".tmp", marker);
    syncDirectoryOf(dbfPath_);
}

bool FileReplacement::committed() const {
    return fileExists(markerPath(dbfPath_));
}

void FileReplacement::finish(
    const std::function<void(const std::string& target)>& beforeReplacing) {
    for (const std::string& t : targets_) {
        const std::string fresh = stagedPath(t);
        if (!fileExists(fresh)) continue;  // in place already
        if (beforeReplacing) beforeReplacing(t);
        atomicReplace(fresh, t);
    }
    syncDirectoryOf(dbfPath_);
    removeFile(markerPath(dbfPath_));
}

void FileReplacement::abandon() noexcept {
    if (committed()) return;  // past the commit point: the next open finishes it
    try {
        for (const std::string& t : targets_)
            removeFile(stagedPath(t));
        removeFile(markerPath(dbfPath_) + ".tmp");
    } catch (const Error&) {
        // what is left is dropped by the next exclusive open
    }
}

bool FileReplacement::recover(const std::string& dbfPath, bool exclusive) {
    const std::string marker = markerPath(dbfPath);
    if (fileExists(marker)) {
        std::vector<std::string> targets = namedTargets(marker, dbfPath);
        if (targets.empty()) targets = tableFiles(dbfPath);
        for (const std::string& t : targets) {
            if (!fileExists(stagedPath(t))) continue;
            try {
                atomicReplace(stagedPath(t), t);
            } catch (const Error&) {
                // Another shared open finishing the same replacement took it first.
                if (fileExists(stagedPath(t))) throw;
            }
        }
        removeFile(marker);
        return true;
    }
    if (exclusive)
        for (const std::string& t : tableFiles(dbfPath))
            if (fileExists(stagedPath(t))) removeFile(stagedPath(t));
    return false;
}

File openTableFile(std::string_view path, Access access, Share share, std::string& resolved) {
    const bool exclusive = share == Share::Exclusive;
    // A pack in another process that keeps the old files elsewhere moves the table away for a
    // moment: a name that is missing or goes between its look-up and its open is tried again.
    constexpr int kAttempts = 4;
    File f;
    for (int attempt = 1;; ++attempt) {
        resolved = resolvePath(path);
        if (resolved.empty()) {
            // A pack that kept the old table elsewhere and stopped before the new one took its
            // place: the marker says so, and the renames are finished first.
            const std::string marker = resolvePath(FileReplacement::markerPath(std::string(path)));
            if (!marker.empty()) {
                const std::string dbf =
                    marker.substr(0, marker.size() - std::char_traits<char>::length(kMarkerSuffix));
                // A pack still running holds its new table locked until it has the table's
                // name: the open is refused (in use) rather than racing it for the renames.
                // Without the new table where the pack left it, the pack has just given it the
                // table's name: the next attempt finds it there.
                File running;
                bool held = false;
                try {
                    running = File::open(FileReplacement::stagedPath(dbf), Access::ReadWrite,
                                         Share::Exclusive);
                    held = true;
                } catch (const Error& e) {
                    if (e.code() == code::kFileInUse) throw;
                }
                if (held) {
                    FileReplacement::recover(dbf, exclusive);
                    running.close();
                    resolved = resolvePath(path);
                }
            }
        }
        try {
            if (resolved.empty()) fail(code::kFileNotFound, "File not found: " + std::string(path));
            f = File::open(resolved, access, share);
            break;
        } catch (const Error& e) {
            if (e.code() != code::kFileNotFound || attempt == kAttempts) throw;
        }
    }
    if (!fileExists(FileReplacement::markerPath(resolved))) {
        if (exclusive) FileReplacement::recover(resolved, true);  // what was left is dropped
        return f;
    }
    // Past a commit point: the renames are finished and the table opened anew. Where an open
    // file keeps its name from being replaced, the old DBF is let go of first, the new one held
    // meanwhile (while its rename is still to come) so that no other open takes the table.
    File next;
    if (kReplaceNeedsClosedTarget) {
        try {
            next = File::open(FileReplacement::stagedPath(resolved), Access::ReadWrite,
                              Share::Exclusive);
        } catch (const Error& e) {
            if (e.code() == code::kFileInUse) throw;
        }
        f.close();
    }
    FileReplacement::recover(resolved, exclusive);
    next.close();
    f.close();
    return File::open(resolved, access, share);
}

void replaceWithCopies(const std::string& dbfPath, const std::vector<std::string>& sources) {
    // Nobody else may have the table meanwhile; one interrupted before is finished first, as its
    // marker is this one's.
    std::string dbf;
    File held = openTableFile(dbfPath, Access::ReadWrite, Share::Exclusive, dbf);
    const std::string folder = folderOf(dbf);
    std::vector<std::pair<std::string, std::string>> copies;  // source, target
    for (const std::string& source : sources) {
        std::string target = resolvePath(folder + "/" + nameOf(source));
        if (target.empty()) target = folder + "/" + nameOf(source);
        copies.emplace_back(source, target);
    }
    // The DBF first: once its new file has its name, the lock on it holds others off.
    std::stable_partition(copies.begin(), copies.end(),
                          [&](const auto& c) { return c.second == dbf; });
    FileReplacement replacement(dbf);
    try {
        std::optional<File> newLock;
        for (const auto& [source, target] : copies) {
            copyFile(source, replacement.stage(target));
            if (target == dbf)
                newLock = File::open(FileReplacement::stagedPath(dbf), Access::ReadWrite,
                                     Share::Exclusive);
        }
        // Where a file open keeps its name from being replaced, the old table is let go of:
        // the new one, locked, holds the others off (the lock follows it to its name).
        if (kReplaceNeedsClosedTarget && newLock) held.close();
        replacement.commit();
        replacement.finish();
    } catch (...) {
        if (!replacement.committed()) {
            replacement.abandon();
            throw;
        }
        // Past the commit point the copies count: the renames left are tried once more (should
        // that fail too, the marker stays and the next open finishes them).
        replacement.finish();
    }
}

std::string staleIndexMarker(const std::string& dbfPath) {
    return dbfPath + ".index-stale";
}

}  // namespace xbase

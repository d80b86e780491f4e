// The platform layer on files held in memory (memory_files.h): the same promises as the
// POSIX and Windows modules, for one process, with a power failure that can be made to come.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xbase/ascii.h"
#include "xbase/error.h"
#include "xbase/file.h"
#include "xbase/file_common.h"
#include "xbase/memory_files.h"

namespace xbase {

namespace {

struct Node {
    std::string data;     // as the file is now
    std::string durable;  // as its last sync left it
    int shared = 0;       // opens that hold it shared
    bool exclusive = false;
    std::int64_t written = 0;  // when it was last written, on the layer's own clock
};

struct Handle {
    std::shared_ptr<Node> node;  // none once closed
    bool exclusive = false;
    bool locks = false;  // an open (File::create takes no lock)
};

struct State {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Node>> names;    // now
    std::map<std::string, std::shared_ptr<Node>> durable;  // as the folders were last synced
    std::vector<Handle> handles;                           // by descriptor
    std::int64_t clock = 0;
    bool dead = false;  // the power failed: nothing changes until restart()
};

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

State& state() {
    static State* s = new State;
    return *s;
}

std::string normalized(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    std::string out;
    for (std::size_t i = 0; i < p.size();) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string_view part(p.data() + i, j - i);
        if (part == "." && !out.empty()) {
            i = j + 1;
            continue;
        }
        if (!part.empty() || out.empty()) {
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(part);
        }
        i = j + 1;
    }
    return out;
}

bool isFolder(const State& s, const std::string& path) {
    const std::string prefix = path + "/";
    auto it = s.names.lower_bound(prefix);
    return it != s.names.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Handle& handleOf(State& s, int fd, const std::string& path) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= s.handles.size() ||
        !s.handles[static_cast<std::size_t>(fd)].node)
        fail(code::kIoError, "The file " + path + " is not open");
    return s.handles[static_cast<std::size_t>(fd)];
}

int newHandle(State& s, std::shared_ptr<Node> node, bool exclusive, bool locks) {
    for (std::size_t i = 0; i < s.handles.size(); ++i)
        if (!s.handles[i].node) {
            s.handles[i] = {std::move(node), exclusive, locks};
            return static_cast<int>(i);
        }
    s.handles.push_back({std::move(node), exclusive, locks});
    return static_cast<int>(s.handles.size() - 1);
}

void release(Handle& h) {
    if (h.node && h.locks) {
        if (h.exclusive)
            h.node->exclusive = false;
        else
            --h.node->shared;
    }
    h.node.reset();
}

// Gives a file another name (replacing what that name held), the write hook told first; a name
// that holds nothing is code::kIoError, `what` saying what failed. After the power failed it
// does nothing.
void rename(const std::string& from, const std::string& to, const std::string& what) {
    if (auto& hook = platform::writeHook()) hook(to, 0);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dead) return;
    auto it = s.names.find(normalized(from));
    if (it == s.names.end()) fail(code::kIoError, what + ": " + std::strerror(ENOENT));
    std::shared_ptr<Node> node = it->second;
    s.names.erase(it);
    s.names[normalized(to)] = std::move(node);
}

}  // namespace

namespace memory {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.names.clear();
    s.durable.clear();
    s.dead = false;
}

void put(const std::string& path, const std::string& bytes) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto node = std::make_shared<Node>();
    node->data = node->durable = bytes;
    node->written = ++s.clock;
    const std::string p = normalized(path);
    s.names[p] = node;
    s.durable[p] = std::move(node);
}

std::optional<std::string> get(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.names.find(normalized(path));
    if (it == s.names.end()) return std::nullopt;
    return it->second->data;
}

void syncAll() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dead) return;
    for (const auto& [name, node] : s.names)
        node->durable = node->data;
    s.durable = s.names;
}

void losePower() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dead) return;
    // What survives: the synced names, each file with its synced bytes, as nodes of their own
    // that the failed run's handles do not reach.
    std::map<std::string, std::shared_ptr<Node>> survivors;
    std::map<const Node*, std::shared_ptr<Node>> copies;
    for (const auto& [name, node] : s.durable) {
        auto& copy = copies[node.get()];
        if (!copy) {
            copy = std::make_shared<Node>();
            copy->data = copy->durable = node->durable;
            copy->written = node->written;
        }
        survivors[name] = copy;
    }
    s.names = survivors;
    s.durable = std::move(survivors);
    s.dead = true;
}

void restart() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (Handle& h : s.handles)
        release(h);
    s.dead = false;
}

}  // namespace memory

std::string resolvePath(std::string_view path) {
    if (path.empty()) return {};
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string p = normalized(path);
    if (s.names.count(p) || isFolder(s, p)) return p;
    const std::string lower = ascii::lower(p);
    for (const auto& [name, node] : s.names) {
        const std::string l = ascii::lower(name);
        if (l == lower) return name;
        if (l.size() > lower.size() && l.compare(0, lower.size(), lower) == 0 &&
            l[lower.size()] == '/')
            return name.substr(0, lower.size());
    }
    return {};
}

char localDecimalSeparator() {
    return '.';
}

bool standardErrorIsTerminal() {
    return false;
}

void useUtf8Console() {}

File File::open(const std::string& path, Access, Share share) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.names.find(normalized(path));
    if (it == s.names.end()) fail(code::kFileNotFound, "File not found: " + path);
    Node& n = *it->second;
    if (n.exclusive || (share == Share::Exclusive && n.shared > 0))
        fail(code::kFileInUse, "The table " + path + " is in use by another open");
    if (share == Share::Exclusive)
        n.exclusive = true;
    else
        ++n.shared;
    File f;
    f.fd_ = newHandle(s, it->second, share == Share::Exclusive, true);
    f.path_ = path;
    return f;
}

File File::create(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string p = normalized(path);
    std::shared_ptr<Node>& node = s.names[p];
    if (!node) node = std::make_shared<Node>();
    if (!s.dead) {
        node->data.clear();
        node->written = ++s.clock;
    }
    File f;
    f.fd_ = newHandle(s, node, false, false);
    f.path_ = path;
    return f;
}

std::uint64_t File::size() const {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return handleOf(s, fd_, path_).node->data.size();
}

std::size_t File::readAt(std::uint64_t offset, void* buffer, std::size_t n) const {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string& data = handleOf(s, fd_, path_).node->data;
    if (offset >= data.size()) return 0;
    const std::size_t take = std::min<std::uint64_t>(n, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, take);
    return take;
}

void File::writeAt(std::uint64_t offset, const void* buffer, std::size_t n) {
    if (auto& hook = platform::writeHook()) hook(path_, offset);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Node& node = *handleOf(s, fd_, path_).node;
    if (s.dead) return;
    if (node.data.size() < offset + n) node.data.resize(offset + n, '\0');
    std::memcpy(node.data.data() + offset, buffer, n);
    node.written = ++s.clock;
}

void File::truncate(std::uint64_t size) {
    if (auto& hook = platform::writeHook()) hook(path_, size);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Node& node = *handleOf(s, fd_, path_).node;
    if (s.dead) return;
    node.data.resize(size, '\0');
    node.written = ++s.clock;
}

void File::sync() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Node& node = *handleOf(s, fd_, path_).node;
    if (!s.dead) node.durable = node.data;
}

void File::close() {
    if (fd_ < 0) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (static_cast<std::size_t>(fd_) < s.handles.size())
        release(s.handles[static_cast<std::size_t>(fd_)]);
    fd_ = -1;
}

void atomicReplace(const std::string& replacement, const std::string& target) {
    rename(replacement, target, "Cannot replace " + target);
}

void removeFile(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.dead) s.names.erase(normalized(path));
}

void keepFile(const std::string& from, const std::string& to) {
    rename(from, to, "Cannot move " + from + " to " + to);
}

void copyFile(const std::string& from, const std::string& to) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dead) return;
    auto it = s.names.find(normalized(from));
    if (it == s.names.end())
        fail(code::kIoError, "Cannot copy " + from + " to " + to + ": " + std::strerror(ENOENT));
    auto node = std::make_shared<Node>();
    node->data = node->durable = it->second->data;  // a copy is made durable
    node->written = ++s.clock;
    s.names[normalized(to)] = std::move(node);
}

std::string programDirectory() {
    return ".";
}

std::string userSettingsBase() {
    return "/settings";
}

std::int64_t modifiedTime(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.names.find(normalized(path));
    return it == s.names.end() ? 0 : it->second->written;
}

bool fileExists(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string p = normalized(path);
    return s.names.count(p) || isFolder(s, p);
}

bool isRegularFile(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.names.count(normalized(path)) != 0;
}

void syncDirectoryOf(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dead) return;
    const std::string folder = folderOf(normalized(path));
    auto inFolder = [&](const std::string& name) { return folderOf(name) == folder; };
    for (auto it = s.durable.begin(); it != s.durable.end();)
        it = inFolder(it->first) ? s.durable.erase(it) : std::next(it);
    for (const auto& [name, node] : s.names)
        if (inFolder(name)) s.durable[name] = node;
}

}  // namespace xbase

#pragma once

// The engine's threads: how many share a piece of work, and running them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "xbase/error.h"

namespace xbase {

// The most threads the engine runs at once: the machine's cores, no more than 8, or what the
// environment variable LORF_THREADS says (1 to 64). Tags built side by side take their pages of
// a new index file as each needs them, so that file's page order varies from run to run; with
// LORF_THREADS=1 the engine writes the same bytes every time.
inline std::size_t threadLimit() {
    static const std::size_t limit = [] {
        if (const char* set = std::getenv("LORF_THREADS")) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(set, &end, 10);
            if (end != set && *end == '\0' && n >= 1 && n <= 64) return static_cast<std::size_t>(n);
        }
        return std::min<std::size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
    }();
    return limit;
}

// How many threads share `tasks` independent tasks on this machine.
inline std::size_t workerCount(std::size_t tasks) {
    return std::max<std::size_t>(1, std::min<std::size_t>(threadLimit(), tasks));
}

// The same for tasks over a table of `records` records: a small table's work is done sooner
// than threads are started for it.
inline constexpr std::uint64_t kRecordsWorthThreads = 4096;
inline std::size_t workerCount(std::size_t tasks, std::uint64_t records) {
    return records < kRecordsWorthThreads ? 1 : workerCount(tasks);
}

// Starts a thread running `task` (tests replace it to make a start fail).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

// Runs work(w) for every w below `workers`, worker 0 on the calling thread and each other on a
// thread of its own, and waits for all; the first exception a worker raised is raised again
// here. When a thread cannot be started, the ones already running are waited for and the
// failure is code::kIoError (worker 0 does not run).
inline void runWorkers(std::size_t workers, const std::function<void(std::size_t)>& work,
                       const ThreadStarter& start = {}) {
    std::vector<std::exception_ptr> errors(workers);
    std::vector<std::thread> pool;
    try {
        for (std::size_t w = 1; w < workers; ++w) {
            std::function<void()> task = [&, w] {
                try {
                    work(w);
                } catch (...) {
                    errors[w] = std::current_exception();
                }
            };
            pool.push_back(start ? start(std::move(task)) : std::thread(std::move(task)));
        }
    } catch (const std::exception& e) {
        for (auto& t : pool)
            t.join();
        fail(code::kIoError, std::string("Cannot start a worker thread: ") + e.what());
    }
    if (workers > 0) {
        try {
            work(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    for (auto& t : pool)
        t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace xbase

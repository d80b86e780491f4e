// The transfer on the demo database, the accounting layout itself (mlabel of 1,259-byte
// records and 17 tags, prihod with two receipts a material): at 400,000 and 1,000,000
// materials, with plans of 1, 100 and 10,000 rows over both tables. Each case runs the program
// as a user does, in a process of its own: `transfer --dry-run` (the plan check alone), then
// `transfer --yes` (the check and the transfer with every safeguard: backup, change logs, the
// check of the rewritten indexes), and, in the same run, a durable copy of the same files.
//
// Counters: check_s, copy_s (wall seconds, the best of three runs), transfer_per_copy,
// check_per_transfer, and peak_rss_MiB / check_rss_MiB, the highest peak resident size of each
// program's runs. The iteration time is the transfer's best.
//
//   LORF_BENCH_DIR  where the demo databases are kept between runs (default: temp dir)
//   LORF_DEMO_SIZES the material counts, comma-separated (default 400000,1000000)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/data.h"
#include "plan/plan.h"
#include "sample_db.h"
#include "store/store.h"
#include "xbase/dbf.h"
#include "xbase/file.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* const kTables[] = {"zapas/mlabel", "zapas/prihod"};

fs::path benchDir() {
    const char* env = std::getenv("LORF_BENCH_DIR");
    return env ? fs::path(env) : fs::temp_directory_path() / "lorf-demo-bench";
}

// The demo database of `materials` materials, written once and kept.
fs::path demoOf(std::uint32_t materials) {
    const fs::path dir = benchDir() / ("demo-" + std::to_string(materials));
    if (!fs::exists(dir / "complete")) {
        fs::remove_all(dir);
        std::fprintf(stderr, "writing the demo database of %u materials in %s ...\n", materials,
                     dir.string().c_str());
        sample::DemoOptions o;
        o.materials = materials;
        sample::writeDemo(dir.string(), o);
        std::ofstream(dir / "complete") << materials << "\n";
    }
    return dir;
}

// The files of the two listed tables.
std::vector<fs::path> tableFiles(const fs::path& db) {
    std::vector<fs::path> files;
    for (const char* t : kTables)
        for (const char* ext : {".dbf", ".cdx", ".fpt"})
            if (fs::exists(db / (std::string(t) + ext)))
                files.push_back(db / (std::string(t) + ext));
    return files;
}

void syncFile(const fs::path& p) {
    xbase::File::open(p.string(), xbase::Access::ReadWrite, xbase::Share::Shared).sync();
}

// The first `n` distinct pairs of the materials, each given a new item number.
std::vector<plan::PlanRow> planOf(const fs::path& db, std::size_t n) {
    auto t = xbase::Table::open((db / "zapas/mlabel.dbf").string());
    const xbase::Field* g = t->field("GRUP");
    const xbase::Field* k = t->field("NNUM");
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<plan::PlanRow> rows;
    std::vector<char> buf;
    t->scan(1, buf, [&](const char* rec, std::uint32_t) {
        if (rec[0] == '*') return true;
        plan::PlanRow row;
        row.grup = t->text(rec, *g);
        row.nnum = t->text(rec, *k);
        if (!seen.insert({row.grup, row.nnum}).second) return true;
        row.name = "bench";
        row.ngrup = row.grup;
        row.nnnum = "B" + std::to_string(rows.size());
        rows.push_back(row);
        return rows.size() < n;
    });
    return rows;
}

// A fresh copy of the demo database, on disk, with the two tables listed and the plan stored.
fs::path freshWork(const fs::path& demo, const std::vector<plan::PlanRow>& rows) {
    const fs::path work = benchDir() / "work";
    fs::remove_all(work);
    fs::copy(demo, work, fs::copy_options::recursive);
    for (const fs::path& f : tableFiles(work))
        syncFile(f);
    const std::string store = (work / "kvd.abs").string();
    store::createStore(store);
    {
        data::TData d;
        d.openStore(store);
        d.openAccounting(work.string() + "/", true);
        for (const char* t : kTables) {
            std::string name = std::string(t) + ".dbf";
            for (char& c : name)
                if (c == '/') c = '\\';
            d.TABLES.append();
            d.TABLES.fieldByName("NAME").setAsString(name);
            d.TABLES.post();
        }
        for (const auto& r : rows)
            plan::appendPlanRow(d, r);
    }
    ::sync();  // the removed copy's blocks freed, too
    return work;
}

struct Run {
    double seconds = 0;
    double peakMiB = 0;
    int status = 0;
};

// The program in a process of its own: its wall time, exit status and peak resident size. A
// process started from this one inherits this one's peak as its own floor (the kernel keeps it
// across exec), so the benchmark starts itself first, small, and that copy starts the program
// (measure()).
Run runProgram(const std::vector<std::string>& args) {
    const fs::path result = benchDir() / "measured";
    fs::remove(result);
    std::vector<std::string> all = {fs::read_symlink("/proc/self/exe").string(), "--measure",
                                    result.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + all[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the measuring process failed");
    Run r;
    std::ifstream in(result);
    if (!(in >> r.seconds >> r.peakMiB >> r.status)) throw std::runtime_error("nothing measured");
    return r;
}

// The measuring copy: starts the program (argv[3]...) with its output dropped, and writes its
// wall time, peak resident size and exit status into argv[2].
int measure(char** argv) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream out(argv[2]);
    out << seconds << " " << static_cast<double>(usage.ru_maxrss) / 1024.0 << " "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
    return out ? 0 : 1;
}

// On a virtual machine whose host takes free memory back, new pages of the page cache are slow
// to come (the host backs them anew) and the times vary by a factor of three. Before each
// timed step, as much memory as the step writes in new files is touched once and let go, so
// that the step (the program or the copy alike) gets pages that are backed already.
void warmMemory(std::uint64_t bytes) {
    const std::size_t n = static_cast<std::size_t>(bytes);
    std::unique_ptr<char[]> block(new char[n]);
    volatile char* p = block.get();
    for (std::size_t i = 0; i < n; i += 4096)
        p[i] = 1;
}

std::uint64_t filesBytes(const fs::path& db) {
    std::uint64_t total = 0;
    for (const fs::path& f : tableFiles(db))
        total += fs::file_size(f);
    return total;
}

// The baseline: every file of the two tables copied anew and made durable.
double durableCopy(const fs::path& demo) {
    const fs::path to = benchDir() / "copy";
    fs::remove_all(to);
    fs::create_directories(to);
    ::sync();
    const auto start = std::chrono::steady_clock::now();
    for (const fs::path& f : tableFiles(demo)) {
        const fs::path target = to / f.filename();
        fs::copy_file(f, target);
        syncFile(target);
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(to);
    return s;
}

void BM_DemoTransfer(benchmark::State& state) {
    const auto materials = static_cast<std::uint32_t>(state.range(0));
    const auto planRows = static_cast<std::size_t>(state.range(1));
    const fs::path demo = demoOf(materials);
    const auto rows = planOf(demo, planRows);
    const std::string cli = LORF_CLI;
    // What is left of that noise is taken out by running each three times, each time on a
    // fresh copy of the database: the best run of each counts.
    constexpr int kRuns = 3;
    const std::uint64_t written = filesBytes(demo) * 2;
    for (auto _ : state) {
        Run check, transfer;
        double copy = 0;
        for (int run = 0; run < kRuns; ++run) {
            const fs::path work = freshWork(demo, rows);
            const std::vector<std::string> base = {
                cli, "--db", work.string(), "--store", (work / "kvd.abs").string(), "transfer"};
            auto with = [&](const char* arg) {
                std::vector<std::string> a = base;
                a.push_back(arg);
                return a;
            };
            warmMemory(written);
            const Run c = runProgram(with("--dry-run"));
            warmMemory(written);
            const Run t = runProgram(with("--yes"));
            warmMemory(written);
            const double d = durableCopy(demo);
            if (c.status != 0 || t.status != 0) {
                state.SkipWithError("the program failed");
                return;
            }
            if (run == 0 || c.seconds < check.seconds) check.seconds = c.seconds;
            if (run == 0 || t.seconds < transfer.seconds) transfer.seconds = t.seconds;
            if (run == 0 || d < copy) copy = d;
            // The peaks are the highest of any run.
            check.peakMiB = std::max(check.peakMiB, c.peakMiB);
            transfer.peakMiB = std::max(transfer.peakMiB, t.peakMiB);
        }
        state.SetIterationTime(transfer.seconds);
        state.counters["plan_rows"] = static_cast<double>(rows.size());
        state.counters["check_s"] = check.seconds;
        state.counters["copy_s"] = copy;
        state.counters["transfer_per_copy"] = transfer.seconds / copy;
        state.counters["check_per_transfer"] = check.seconds / transfer.seconds;
        state.counters["peak_rss_MiB"] = transfer.peakMiB;
        state.counters["check_rss_MiB"] = check.peakMiB;
    }
}

void demoCases(benchmark::internal::Benchmark* b) {
    std::string sizes = "400000,1000000";
    if (const char* env = std::getenv("LORF_DEMO_SIZES")) sizes = env;
    for (std::size_t at = 0; at < sizes.size();) {
        std::size_t comma = sizes.find(',', at);
        if (comma == std::string::npos) comma = sizes.size();
        const long n = std::strtol(sizes.substr(at, comma - at).c_str(), nullptr, 10);
        for (long rows : {1L, 100L, 10000L})
            b->Args({n, rows});
        at = comma + 1;
    }
}
BENCHMARK(BM_DemoTransfer)
    ->Apply(demoCases)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::string(argv[1]) == "--measure") return measure(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

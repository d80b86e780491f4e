#include "plan/backup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "plan/plan.h"
#include "plan/plan_csv.h"
#include "plan/texts.h"
#include "xbase/ascii.h"
#include "xbase/codepage.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/file.h"
#include "xbase/fs_path.h"
#include "xbase/replace_files.h"

namespace plan {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStates = "tables.tsv";  // table, size, modification time, header
// What the restores of a backup did: their lines, and the states they left the tables in.
constexpr const char* kRestoreJournal = "restored.txt";
constexpr const char* kRestoredStates = "restored.tsv";

// A table's DBF as it is now: its size, its modification time and its header's first bytes.
std::string stateOf(const std::string& dbf) {
    std::error_code ec;
    const auto size = fs::file_size(xbase::fsPath(dbf), ec);
    const std::int64_t time = xbase::modifiedTime(dbf);
    std::ifstream in(dbf, std::ios::binary);
    char header[32] = {};
    in.read(header, sizeof header);
    return std::to_string(size) + "\t" + std::to_string(time) + "\t" +
           xbase::ascii::hex({header, sizeof header});
}

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The recorded state of each table of a backup: table, state. A table the run passed over twice
// (listed twice) is one table, in the state its last pass left it.
std::vector<std::pair<std::string, std::string>> recordedStates(const BackupInfo& backup,
                                                                const char* file = kStates) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : linesOf(xbase::fsPath(backup.folder) / file)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string table = line.substr(0, tab);
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& seen) {
            return sameTable(seen.first) == sameTable(table);
        });
        if (same != out.end())
            same->second = line.substr(tab + 1);
        else
            out.emplace_back(table, line.substr(tab + 1));
    }
    return out;
}

// Whether this backup put the table back already and nobody changed it since.
bool putBackAlready(const BackupInfo& backup, const std::string& table, const std::string& now) {
    const auto putBack = recordedStates(backup, kRestoredStates);
    return std::any_of(putBack.begin(), putBack.end(), [&](const auto& p) {
        return sameTable(p.first) == sameTable(table) && p.second == now;
    });
}

// The error lines of a backup's run, as its outcome records them. The backups of earlier
// versions record no outcome: their journal's lines of a failed row or an index finding are
// counted instead.
std::size_t errorLinesOf(const fs::path& folder) {
    for (const std::string& line : linesOf(folder / kOutcomeFile))
        if (line.rfind("errors\t", 0) == 0) return std::strtoul(line.c_str() + 7, nullptr, 10);
    std::size_t count = 0;
    for (const std::string& line : linesOf(folder / "journal.txt"))
        if (line.find(":Grup:") != std::string::npos ||
            (line.find(":Индексы ") != std::string::npos &&
             line.find(":Индексы проверены ") == std::string::npos))
            ++count;
    return count;
}

}  // namespace

std::string sameTable(const std::string& table) {
    std::string s = xbase::ascii::upper(table);
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::string keptFolder(const std::string& backupFolder, const std::string& table) {
    std::string relative = table;
    for (char& c : relative)
        if (c == '\\') c = '/';
    const std::size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? backupFolder
                                      : backupFolder + "/" + relative.substr(0, slash);
}

void recordTableState(const std::string& backupFolder, const std::string& dbDir,
                      const std::string& table) {
    const std::string dbf = xbase::resolvePath(dbDir + "/" + table);
    if (dbf.empty()) return;
    std::ofstream out(backupFolder + "/" + kStates, std::ios::app);
    out << table << "\t" << stateOf(dbf) << "\n";
}

std::vector<BackupInfo> listBackups(const std::string& dbDir) {
    std::vector<BackupInfo> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(xbase::fsPath(dbDir) / kBackupFolder, ec)) {
        if (!e.is_directory()) continue;
        BackupInfo b;
        b.folder = xbase::pathText(e.path());
        b.name = xbase::pathText(e.path().filename());
        for (const auto& [table, state] : recordedStates(b))
            b.tables.push_back(table);
        const auto plan = linesOf(e.path() / "plan.csv");
        b.planRows = plan.empty() ? 0 : plan.size() - 1;
        b.failedRows = failedRows(b).size();
        for (const std::string& line : linesOf(e.path() / kRestoreJournal))
            b.restores.push_back(
                xbase::CodePage::get(xbase::kAnsiCodePage).fromUtf8(line).value_or(line));
        b.errorLines = errorLinesOf(e.path());
        for (const std::string& line : linesOf(e.path() / kOutcomeFile))
            if (line.rfind("version\t", 0) == 0) b.version = line.substr(8);
        out.push_back(std::move(b));
    }
    std::sort(out.begin(), out.end(),
              [](const BackupInfo& a, const BackupInfo& b) { return a.name < b.name; });
    return out;
}

std::vector<PlanRow> failedRows(const BackupInfo& backup) {
    const fs::path file = xbase::fsPath(backup.folder) / kFailedRowsFile;
    if (!fs::exists(file)) return {};
    std::vector<CsvProblem> bad;
    std::vector<PlanRow> rows;
    for (const CsvRow& r : readPlanCsv(xbase::pathText(file), bad))
        rows.push_back(r.row);
    return rows;
}

ReplanReport replan(data::TData& data, Screen& screen, const BackupInfo& backup) {
    ReplanReport report;
    const std::vector<PlanRow> rows = failedRows(backup);
    // The tables that did not take each row, as the run recorded them.
    std::map<std::string, std::string> notTaken;
    const xbase::CodePage& cp = xbase::CodePage::get(xbase::kAnsiCodePage);
    for (const std::string& line : linesOf(xbase::fsPath(backup.folder) / kFailedTablesFile)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        notTaken[cp.fromUtf8(line.substr(0, tab)).value_or("")] =
            cp.fromUtf8(line.substr(tab + 1)).value_or("");
    }
    std::vector<bool> returned;
    report.added = PlanBuilder(data, screen).returnRows(rows, &returned);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PlanRow& r = rows[i];
        const std::string pair = r.grup + "/" + r.nnum;
        if (!returned[i]) {
            report.lines.push_back(fill(text::kReplanAlreadyPlanned, {pair}));
            continue;
        }
        auto tables = notTaken.find(r.grup + ";" + r.nnum + ";" + r.ngrup + ";" + r.nnnum);
        const std::string newPair = r.ngrup + "/" + r.nnnum;
        report.lines.push_back(
            tables == notTaken.end()
                ? fill(text::kReplanReturned, {pair, newPair})
                : fill(text::kReplanNotTakenBy, {pair, newPair, tables->second}));
    }
    return report;
}

RestoreReport restoreBackup(const std::string& dbDir, const BackupInfo& backup, bool force,
                            const std::string& stamp) {
    RestoreReport report;
    auto failed = [&](const std::string& line) {
        report.lines.push_back(line);
        ++report.failed;
    };
    std::vector<std::pair<std::string, std::string>> restored;
    for (const auto& [table, recorded] : recordedStates(backup)) {
        const std::string dbf = xbase::resolvePath(dbDir + "/" + table);
        if (dbf.empty()) {
            failed(fill(text::kNotInDatabase, {table}));
            continue;
        }
        const std::string now = stateOf(dbf);
        // Put back by this backup already, and untouched since: nothing to do, and said so.
        if (putBackAlready(backup, table, now) && !force) {
            report.lines.push_back(fill(text::kAlreadyRestored, {table}));
            continue;
        }
        if (now != recorded && !force) {
            failed(fill(text::kChangedSince, {table}));
            continue;
        }
        bool putBackNow = false;
        try {
            // The table's own files among the kept ones, each back over its namesake, in one
            // step a crash cannot leave half done.
            const std::string kept = keptFolder(backup.folder, table);
            const std::string folder = xbase::pathText(xbase::fsPath(dbf).parent_path());
            std::vector<std::string> sources;
            for (const auto& f : fs::directory_iterator(xbase::fsPath(kept))) {
                const std::string target =
                    xbase::resolvePath(folder + "/" + xbase::pathText(f.path().filename()));
                if (f.is_regular_file() && !target.empty() &&
                    xbase::fsPath(target).stem() == xbase::fsPath(dbf).stem())
                    sources.push_back(xbase::pathText(f.path()));
            }
            xbase::replaceWithCopies(dbf, sources);
            report.lines.push_back(fill(text::kRestored, {table}));
            putBackNow = true;
        } catch (const std::exception& e) {
            failed(fill(text::kNotRestored, {table, e.what()}));
        }
        // The state it was left in, once nothing holds it (Windows stamps a file's time as
        // its handles close).
        if (putBackNow) restored.emplace_back(table, stateOf(dbf));
    }
    // The restore's own records beside the run's: its lines, and what it left.
    {
        std::ofstream journal(xbase::fsPath(backup.folder) / kRestoreJournal, std::ios::app);
        const xbase::CodePage& cp = xbase::CodePage::get(xbase::kAnsiCodePage);
        for (const std::string& line : report.lines)
            journal << cp.toUtf8(stamp + line) << "\n";
        std::ofstream states(xbase::fsPath(backup.folder) / kRestoredStates, std::ios::app);
        for (const auto& [table, state] : restored)
            states << table << "\t" << state << "\n";
    }
    return report;
}

std::vector<std::string> changedSince(const std::string& dbDir, const BackupInfo& backup) {
    std::vector<std::string> out;
    for (const auto& [table, recorded] : recordedStates(backup)) {
        const std::string dbf = xbase::resolvePath(dbDir + "/" + table);
        if (dbf.empty()) {
            out.push_back(table);
            continue;
        }
        const std::string now = stateOf(dbf);
        if (now != recorded && !putBackAlready(backup, table, now)) out.push_back(table);
    }
    return out;
}

std::uint64_t backupBytes(const BackupInfo& backup) {
    std::uint64_t bytes = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(xbase::fsPath(backup.folder), ec))
        if (e.is_regular_file(ec)) {
            const std::uintmax_t size = e.file_size(ec);
            if (!ec) bytes += size;
        }
    return bytes;
}

void deleteBackup(const BackupInfo& backup) {
    std::error_code ec;
    fs::remove_all(xbase::fsPath(backup.folder), ec);
    if (ec)
        xbase::fail(xbase::code::kIoError, "Cannot remove " + backup.folder + ": " + ec.message());
}

}  // namespace plan

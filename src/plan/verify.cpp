#include "plan/verify.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "plan/backup.h"
#include "plan/texts.h"
#include "xbase/ascii.h"
#include "xbase/cursor.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/file.h"
#include "xbase/fs_path.h"
#include "xbase/parallel.h"

namespace plan {

PlanChains::PlanChains(const std::vector<PlanRow>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        bySource_[key(rows[i].grup, rows[i].nnum)].push_back(i);
}

std::string PlanChains::key(const std::string& grup, const std::string& nnum) {
    std::string s = std::to_string(grup.size());
    s.push_back(':');
    s.append(grup).append(nnum);
    return s;
}

bool holdsText(const xbase::Table& t, std::string& rec, const xbase::Field& f,
               const std::string& value) {
    if (value.size() > f.length) return false;
    t.setText(rec, f, value);
    return t.text(rec.data(), f) == value;
}

namespace {

// A text as a character field of that width keeps it and gives it back: cut to the width,
// without its trailing blanks.
std::string fitted(const std::string& text, std::uint32_t width) {
    std::string s = text.substr(0, width);
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    while (!s.empty() && s.front() == ' ')
        s.erase(0, 1);
    return s;
}

std::unique_ptr<xbase::Table> openForReading(const std::string& path, bool isAnsi,
                                             bool withIndex = false) {
    xbase::OpenOptions o;
    o.charType = isAnsi ? xbase::CharType::Ansi : xbase::CharType::Oem;
    o.openIndex = withIndex;
    return xbase::Table::open(path, o);
}

// A table name of the list as a comparable key: '/' for separators, lower case.
std::string listKey(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    while (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    return xbase::ascii::lower(name);
}

// The character GRUP and NNUM fields of a table, or nullptr.
std::pair<const xbase::Field*, const xbase::Field*> pairFields(const xbase::Table& t) {
    const xbase::Field* g = t.field("GRUP");
    const xbase::Field* n = t.field("NNUM");
    if (!g || !n || !g->isCharacter() || !n->isCharacter()) return {nullptr, nullptr};
    return {g, n};
}

using Pair = std::pair<std::string, std::string>;  // GRUP and NNUM as program text

std::string pairKey(const Pair& p) {
    return PlanChains::key(p.first, p.second);
}

// Where each pair stands in `pairs`, by its key.
std::unordered_map<std::string, std::size_t> placesOf(const std::vector<Pair>& pairs) {
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        at.emplace(pairKey(pairs[i]), i);
    return at;
}

// The records of one table at given pairs: through a tag whose key begins with GRUP and NNUM
// where one serves, else in one read of the whole table.
class PairRecords {
  public:
    // `table` opened with its index, when it has one that opens.
    PairRecords(const xbase::Table& table, const xbase::Field& grup, const xbase::Field& nnum)
        : table_(table), grup_(grup), nnum_(nnum), lookup_(table, {&grup, &nnum}) {}

    // Calls visit(i, recno, record) for each record not marked deleted whose pair (as
    // program text) is pairs[i]: pair by pair through the tag, or in the table's order. Where
    // the tag cannot tell (its keys proved not to be the engine's), `restart` is called and
    // the whole table is read instead, visiting every record anew. Returns why the table was
    // read whole (program text); empty when the tag served.
    template <class Visit>
    std::string visit(const std::vector<Pair>& pairs, const std::function<void()>& restart,
                      Visit visit) {
        if (!lookup_.tag()) {
            scan(pairs, visit);
            return ansi(text::kCheckNoPairTag);
        }
        // Per pair, the group as stored (padded with blanks) followed by the item number
        // without its padding: that finds the number padded with blanks or, as some writers
        // pad, with zero bytes (and longer numbers, which the text tells apart). A group
        // padded with zero bytes is looked for once per group, and its records told apart by
        // their pairs.
        std::vector<std::string> values;
        std::vector<std::size_t> pairOf;  // per value: the pair, or kByGroup
        constexpr std::size_t kByGroup = static_cast<std::size_t>(-1);
        std::set<std::string> zeroPadded;
        std::string rec = table_.blankRecord();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            if (!holdsText(table_, rec, grup_, pairs[i].first) ||
                !holdsText(table_, rec, nnum_, pairs[i].second))
                continue;  // no field holds such a text: no record has the pair
            const std::string_view grup = table_.raw(rec.data(), grup_);
            const std::string_view nnum = table_.raw(rec.data(), nnum_);
            values.push_back(std::string(grup).append(nnum.substr(0, pairs[i].second.size())));
            pairOf.push_back(i);
            if (pairs[i].first.size() < grup_.length) {
                std::string zero = std::string(grup.substr(0, pairs[i].first.size())) + '\0';
                if (zeroPadded.insert(zero).second) {
                    values.push_back(std::move(zero));
                    pairOf.push_back(kByGroup);
                }
            }
        }
        // For the records of a group padded with zero bytes.
        const auto byPair =
            zeroPadded.empty() ? std::unordered_map<std::string, std::size_t>() : placesOf(pairs);
        const bool told =
            lookup_.findEach(values, [&](std::size_t v, std::uint32_t r, const char* found) {
                if (xbase::markedDeleted(found)) return;
                if (pairOf[v] != kByGroup) {
                    // The group is the value's, and the number begins with it: the pair is the
                    // value's where the rest of the number is padding.
                    const std::size_t used = pairs[pairOf[v]].second.size();
                    for (std::size_t k = used; k < nnum_.length; ++k)
                        if (found[nnum_.offset + k] != ' ' && found[nnum_.offset + k] != '\0')
                            return;
                    visit(pairOf[v], r, found);
                    return;
                }
                const Pair pair{table_.text(found, grup_), table_.text(found, nnum_)};
                auto at = byPair.find(pairKey(pair));
                if (at != byPair.end()) visit(at->second, r, found);
            });
        if (told) return {};
        restart();
        scan(pairs, visit);
        return fill(text::kCheckTagUnproven, {lookup_.tag()->name});
    }

  private:
    template <class Visit>
    void scan(const std::vector<Pair>& pairs, Visit& visit) const {
        const auto wanted = placesOf(pairs);
        std::vector<char> buf;
        table_.scan(1, buf, [&](const char* rec, std::uint32_t recno) {
            if (xbase::markedDeleted(rec)) return true;
            auto at = wanted.find(pairKey({table_.text(rec, grup_), table_.text(rec, nnum_)}));
            if (at != wanted.end()) visit(at->second, recno, rec);
            return true;
        });
    }

    const xbase::Table& table_;
    const xbase::Field& grup_;
    const xbase::Field& nnum_;
    xbase::FieldLookup lookup_;
};

// A listed table opened for the check: with its index where that opens, else without (the
// check then reads it whole, and says why).
std::unique_ptr<xbase::Table> openListed(const std::string& path, bool isAnsi,
                                         std::string& indexError) {
    try {
        return openForReading(path, isAnsi, true);
    } catch (const xbase::Error& e) {
        if (e.code() != xbase::code::kCorruptIndex && e.code() != xbase::code::kUnsupported) throw;
        indexError = e.what();
    }
    return openForReading(path, isAnsi);
}

}  // namespace

namespace {

// What a table's records at the plan's source pairs are: the records per source pair, why the
// table was read whole, the widths its pairs are cut to, or why it could not be read.
struct Looked {
    std::string error;
    std::vector<std::uint64_t> found;  // records per source pair
    std::string readInFull;
    std::uint32_t grupWidth = 0, nnumWidth = 0;
};

// One check of the plan: the listed tables looked at side by side, the material table for the
// merges, the database for the tables the list lacks.
class PlanChecker {
  public:
    PlanChecker(data::TData& d, const std::string& dbPath, bool isAnsi)
        : d_(d), dbPath_(dbPath), isAnsi_(isAnsi), chains_(c_.rows = planRows(d)) {
        for (std::size_t i = 0; i < c_.rows.size(); ++i)
            if (trimmed(c_.rows[i].ngrup).empty() || trimmed(c_.rows[i].nnnum).empty())
                c_.blankRows.push_back(i);
        // The pairs the rows look for, each once: a record at one of them follows the rows
        // from there (PlanChains), and a record at any other pair stays.
        for (const PlanRow& row : c_.rows)
            if (sourceAt_.emplace(pairKey({row.grup, row.nnum}), sources_.size()).second)
                sources_.emplace_back(row.grup, row.nnum);
    }

    PlanCheck run() {
        std::set<std::string> listed;
        countListedTables(listed);
        findUnlisted(listed);
        return std::move(c_);
    }

  private:
    // A listed table, by a worker of its own (reading, and nothing shared but the plan).
    Looked lookAt(const std::string& path) const {
        Looked l;
        try {
            std::string indexError;
            auto t = openListed(path, isAnsi_, indexError);
            const auto fields = pairFields(*t);
            const xbase::Field* grup = fields.first;
            const xbase::Field* nnum = fields.second;
            if (!grup) throw std::runtime_error(ansi(text::kCheckNoPairFields));
            l.found.assign(sources_.size(), 0);
            l.readInFull =
                PairRecords(*t, *grup, *nnum)
                    .visit(
                        sources_, [&] { l.found.assign(l.found.size(), 0); },
                        [&](std::size_t i, std::uint32_t, const char*) { ++l.found[i]; });
            if (!indexError.empty()) l.readInFull = fill(text::kCheckIndexUnread, {indexError});
            l.grupWidth = grup->length;
            l.nnumWidth = nnum->length;
        } catch (const std::exception& e) {
            l.error = e.what();
        }
        return l;
    }

    // The materials: which would end on one pair. Only the materials the plan moves and those
    // already at a pair it moves some onto can share one. The material table is looked at
    // once: what it finds at the sources also counts for it as a listed table (materials_).
    // Without it there is nothing to merge; the listed tables say why.
    void lookAtMaterials() {
        try {
            std::string indexError;
            auto m = openListed(dbPath_ + "zapas/mlabel.dbf", isAnsi_, indexError);
            const auto fields = pairFields(*m);
            const xbase::Field* grup = fields.first;
            const xbase::Field* nnum = fields.second;
            const xbase::Field* name = m->field("NAME");
            if (!grup) return;
            // Where the materials at each source pair end, as the table stores pairs; the
            // pairs to look at are the sources and the ends that are no source.
            std::vector<Pair> wanted = sources_;
            std::vector<Pair> ends(sources_.size());
            std::set<std::string> endsWanted;
            for (std::size_t s = 0; s < sources_.size(); ++s) {
                ends[s] = sources_[s];
                chains_.follow(sources_[s].first, sources_[s].second, [&](std::size_t i) {
                    ends[s] = {fitted(c_.rows[i].ngrup, grup->length),
                               fitted(c_.rows[i].nnnum, nnum->length)};
                    return ends[s];
                });
                const std::string key = pairKey(ends[s]);
                if (!sourceAt_.count(key) && endsWanted.insert(key).second)
                    wanted.push_back(ends[s]);
            }
            std::map<Pair, std::vector<Material>> byPair;
            std::vector<std::uint64_t> found(sources_.size(), 0);
            const std::string readInFull =
                PairRecords(*m, *grup, *nnum)
                    .visit(
                        wanted,
                        [&] {
                            byPair.clear();
                            found.assign(found.size(), 0);
                        },
                        [&](std::size_t i, std::uint32_t recno, const char* rec) {
                            const bool moved = i < sources_.size();
                            if (moved) ++found[i];
                            const std::string was = m->text(rec, *grup) + "/" +
                                                    m->text(rec, *nnum) +
                                                    (name ? " " + m->text(rec, *name) : "");
                            byPair[moved ? ends[i] : wanted[i]].push_back({recno, was, moved});
                        });
            noteMerges(byPair);
            materials_ = {
                {},
                std::move(found),
                indexError.empty() ? readInFull : fill(text::kCheckIndexUnread, {indexError}),
                grup->length,
                nnum->length};
            materialsLooked_ = true;
        } catch (const std::exception&) {
        }
    }

    struct Material {
        std::uint32_t recno;
        std::string was;
        bool moved;
    };
    // The pairs that would hold two materials or more, one of them moved there.
    void noteMerges(std::map<Pair, std::vector<Material>>& byPair) {
        for (auto& [pair, materials] : byPair) {
            if (materials.size() < 2) continue;
            std::sort(materials.begin(), materials.end(),
                      [](const Material& a, const Material& b) { return a.recno < b.recno; });
            PlanCheck::Merge merge{pair.first, pair.second, {}, false};
            bool anyMoved = false;
            for (const Material& x : materials) {
                merge.materials.push_back(x.was);
                anyMoved |= x.moved;
                merge.withUnmoved |= !x.moved;
            }
            if (anyMoved) c_.merges.push_back(std::move(merge));
        }
    }

    // Each listed table: the records each row would move. The material table first, then the
    // others, as workers become free; a listed name that is the material table waits for that.
    void countListedTables(std::set<std::string>& listed) {
        std::vector<std::string> names;
        db::Dataset& tables = d_.TABLES;
        for (tables.first(); !tables.eof(); tables.next()) {
            names.push_back(tables.fieldByName("NAME").asString());
            listed.insert(listKey(names.back()));
        }
        const std::string materialPath = xbase::resolvePath(dbPath_ + "zapas/mlabel.dbf");
        std::vector<Looked> looked(names.size());
        std::vector<bool> isMaterials(names.size());
        std::vector<std::size_t> jobs;
        for (std::size_t i = 0; i < names.size(); ++i) {
            isMaterials[i] =
                xbase::resolvePath(dbPath_ + names[i]) == materialPath && !materialPath.empty();
            if (!isMaterials[i]) jobs.push_back(i);
        }
        std::atomic<std::size_t> next{0};
        xbase::runWorkers(xbase::workerCount(jobs.size() + 1), [&](std::size_t worker) {
            if (worker == 0) lookAtMaterials();
            for (std::size_t at; (at = next++) < jobs.size();)
                looked[jobs[at]] = lookAt(dbPath_ + names[jobs[at]]);
        });
        for (std::size_t t = 0; t < names.size(); ++t) {
            // The material table as the merges read it; where they could not, it says why.
            if (isMaterials[t] && !materialsLooked_) looked[t] = lookAt(dbPath_ + names[t]);
            c_.tables.push_back(
                tableEntry(names[t], isMaterials[t] && materialsLooked_ ? materials_ : looked[t]));
        }
        c_.emptyList = c_.tables.empty();
    }

    // What the records a table holds at the sources come to, row by row.
    PlanCheck::Table tableEntry(const std::string& name, const Looked& l) const {
        PlanCheck::Table entry;
        entry.name = name;
        entry.moved.assign(c_.rows.size(), 0);
        entry.matched.assign(c_.rows.size(), 0);
        entry.error = l.error;
        entry.readInFull = l.readInFull;
        for (std::size_t s = 0; s < l.found.size(); ++s) {
            if (l.found[s] == 0) continue;
            chains_.follow(sources_[s].first, sources_[s].second, [&](std::size_t i) {
                // A row finds the records under its own pair; it changes them only where the
                // new pair differs, as the table stores both.
                entry.matched[i] += l.found[s];
                const PlanRow& row = c_.rows[i];
                auto after =
                    std::pair{fitted(row.ngrup, l.grupWidth), fitted(row.nnnum, l.nnumWidth)};
                if (after !=
                    std::pair{fitted(row.grup, l.grupWidth), fitted(row.nnum, l.nnumWidth)})
                    entry.moved[i] += l.found[s];
                return after;
            });
        }
        return entry;
    }

    // Tables of the database that hold materials' pairs but are not listed (the transfers'
    // backups are not the database's).
    void findUnlisted(const std::set<std::string>& listed) {
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path root = xbase::fsPath(dbPath_);
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it.depth() == 0 && it->is_directory(ec) &&
                xbase::ascii::lower(xbase::pathText(it->path().filename())) == kBackupFolder) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec)) continue;
            if (xbase::ascii::lower(xbase::pathText(it->path().extension())) != ".dbf") continue;
            std::string relative = xbase::genericPathText(fs::relative(it->path(), root, ec));
            if (ec || listed.count(listKey(relative))) continue;
            try {
                auto t = openForReading(xbase::pathText(it->path()), isAnsi_);
                if (!pairFields(*t).first) continue;
            } catch (const std::exception&) {
                continue;
            }
            for (char& ch : relative)
                if (ch == '/') ch = '\\';  // as the list writes its names
            c_.unlisted.push_back(relative);
        }
        std::sort(c_.unlisted.begin(), c_.unlisted.end());
    }

    data::TData& d_;
    const std::string dbPath_;
    const bool isAnsi_;
    PlanCheck c_;
    const PlanChains chains_;
    std::vector<Pair> sources_;
    std::unordered_map<std::string, std::size_t> sourceAt_;
    Looked materials_;
    bool materialsLooked_ = false;  // the material table was read: materials_ holds it
};

}  // namespace

PlanCheck checkPlan(data::TData& d, const std::string& dbPath, bool isAnsi) {
    return PlanChecker(d, dbPath, isAnsi).run();
}

void addTables(data::TData& d, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        d.TABLES.append();
        d.TABLES.fieldByName("NAME").setAsString(name);
        d.TABLES.post();
    }
}

std::vector<Finding> planFindings(const PlanCheck& c) {
    std::vector<Finding> out;
    auto say = [&](Finding::Kind kind, std::string line) {
        out.push_back({kind, {std::move(line)}});
    };
    auto rowName = [&](std::size_t i) {
        const PlanRow& r = c.rows[i];
        return fill(text::kCheckRow, {std::to_string(i + 1), r.grup, r.nnum, r.ngrup, r.nnnum});
    };
    say(Finding::Kind::Title,
        fill(text::kCheckTitle, {std::to_string(c.rows.size()), std::to_string(c.tables.size())}));
    if (c.emptyList) say(Finding::Kind::EmptyList, ansi(text::kCheckEmptyList));
    std::vector<std::uint64_t> changed(c.rows.size(), 0), found(c.rows.size(), 0);
    for (const PlanCheck::Table& t : c.tables) {
        if (!t.error.empty()) {
            say(Finding::Kind::TableUnread, fill(text::kCheckUnread, {t.name, t.error}));
            continue;
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < t.moved.size(); ++i) {
            sum += t.moved[i];
            changed[i] += t.moved[i];
            found[i] += t.matched[i];
        }
        say(Finding::Kind::TableChanges,
            t.readInFull.empty() ? fill(text::kCheckWillChange, {t.name, std::to_string(sum)})
                                 : fill(text::kCheckWillChangeReadInFull,
                                        {t.name, std::to_string(sum), t.readInFull}));
    }
    for (std::size_t i = 0; i < c.rows.size() && !c.tables.empty(); ++i)
        if (changed[i] == 0)
            say(Finding::Kind::RowChangesNothing,
                fill(found[i] == 0 ? text::kCheckNoSuchPair : text::kCheckSamePair, {rowName(i)}));
    for (std::size_t i : c.blankRows)
        say(Finding::Kind::BlankRow, fill(text::kCheckBlank, {rowName(i)}));
    for (const PlanCheck::Merge& m : c.merges) {
        Finding f{Finding::Kind::Merge,
                  {fill(m.withUnmoved ? text::kCheckMergeWithUnmoved : text::kCheckMerge,
                        {m.grup, m.nnum, std::to_string(m.materials.size())})}};
        for (const std::string& x : m.materials)
            f.lines.push_back("    " + x);
        out.push_back(std::move(f));
    }
    for (const std::string& t : c.unlisted)
        say(Finding::Kind::Unlisted, fill(text::kCheckUnlisted, {t}));
    if (!c.hasRemarks()) say(Finding::Kind::Clean, ansi(text::kCheckClean));
    return out;
}

std::vector<std::string> planReport(const PlanCheck& c) {
    std::vector<std::string> out;
    for (const Finding& f : planFindings(c))
        out.insert(out.end(), f.lines.begin(), f.lines.end());
    return out;
}

bool PlanCheck::hasRemarks() const {
    if (needsConfirmation() || !unlisted.empty() || emptyList) return true;
    std::vector<std::uint64_t> changed(rows.size(), 0);
    for (const Table& t : tables) {
        if (!t.error.empty()) return true;
        for (std::size_t i = 0; i < t.moved.size(); ++i)
            changed[i] += t.moved[i];
    }
    return std::find(changed.begin(), changed.end(), 0u) != changed.end();
}

}  // namespace plan

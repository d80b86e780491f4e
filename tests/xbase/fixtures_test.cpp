// Databases written by an independent xBase engine: the proof that we read what others write.
// The folder is not part of the project; every test here skips cleanly without it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "xbase/ascii.h"
#include "xbase/cdx.h"
#include "xbase/check.h"
#include "xbase/codepage.h"
#include "xbase/cursor.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/key.h"

#include "engine_helpers.h"
#include "temp_dir.h"

using namespace xbase;
namespace fs = std::filesystem;

namespace {

using testhelp::exclusive;
using testhelp::tablesOf;
using testhelp::writableCopy;

const fs::path kRoot = LORF_FIXTURES_DIR;
// The last three build their character tags under a collation (RUSSIAN on 1251 and 866,
// GENERAL on 1252).
const char* kDatabases[] = {"ansi",         "oem-upper",   "codebase-examples",
                            "russian-ansi", "russian-oem", "general-1252"};
// Every folder with what the independent engine reports: its own databases and the files
// Visual FoxPro and other xBase programs wrote.
const char* kReported[] = {"ansi",
                           "oem-upper",
                           "codebase-examples",
                           "russian-ansi",
                           "russian-oem",
                           "general-1252",
                           "vfp-samples/X-Sharp+XSharpPublic",
                           "vfp-samples/fdbozzo+foxbin2prg",
                           "vfp-samples/jury-kapkov+laba4"};

#define REQUIRE_FIXTURES()                                                        \
    do {                                                                          \
        if (!fs::is_directory(kRoot)) GTEST_SKIP() << "no fixtures at " << kRoot; \
    } while (0)

std::vector<std::vector<std::string>> readTsv(const fs::path& p) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> cols;
        std::size_t start = 0;
        while (true) {
            std::size_t tab = line.find('\t', start);
            cols.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(cols);
    }
    return rows;
}

}  // namespace

TEST(Fixtures, EveryGoodTableReadsAndChecksClean) {
    REQUIRE_FIXTURES();
    std::size_t tables = 0;
    for (const char* db : kDatabases) {
        for (const fs::path& p : tablesOf(kRoot / db)) {
            SCOPED_TRACE(p.string());
            auto t = Table::open(p.string());
            for (std::uint32_t r = 1; r <= t->recordCount(); ++r) {
                const char* rec = t->record(r);
                for (const Field& f : t->fields())
                    t->display(rec, f);
            }
            // The independent engine stores every index exactly as the strict check asks:
            // canonical leaf counts included, so no warnings either.
            CheckReport report = checkTable(*t);
            for (const auto& problem : report.problems)
                ADD_FAILURE() << problem;
            for (const auto& warning : report.warnings)
                ADD_FAILURE() << warning;
            ++tables;
        }
    }
    EXPECT_GT(tables, 20u);
}

TEST(Fixtures, TagsAreWhatTheOtherEngineReports) {
    REQUIRE_FIXTURES();
    for (const char* db : kReported) {
        for (const auto& row : readTsv(kRoot / (std::string(db) + ".expect") / "tags.tsv")) {
            ASSERT_EQ(row.size(), 6u);
            SCOPED_TRACE(std::string(db) + "/" + row[0] + " " + row[1]);
            auto t = Table::open((kRoot / db / row[0]).string());
            ASSERT_NE(t->index(), nullptr);
            const TagInfo* tag = t->index()->tag(row[1]);
            ASSERT_NE(tag, nullptr);
            EXPECT_EQ(tag->keyExpression, row[2]);
            EXPECT_EQ(tag->forExpression, row[3]);
            // The other engine counts a candidate tag among the unique ones.
            EXPECT_EQ(tag->unique() || tag->candidate(), row[4] == "yes");
            EXPECT_EQ(tag->descending, row[5] == "yes");
            EXPECT_TRUE(tag->expressionError.empty()) << tag->expressionError;
        }
    }
}

// Every entry of every tag, in order, with its key bytes.
TEST(Fixtures, TagOrdersMatchEntryForEntry) {
    REQUIRE_FIXTURES();
    std::size_t files = 0;
    for (const char* db : kReported) {
        for (const auto& e :
             fs::directory_iterator(kRoot / (std::string(db) + ".expect") / "orders")) {
            std::string name = e.path().stem().string();
            std::size_t sep = name.rfind("__");
            std::string table = name.substr(0, sep), tagName = name.substr(sep + 2);
            std::replace(table.begin(), table.end(), '%', '/');
            SCOPED_TRACE(std::string(db) + "/" + table + " " + tagName);
            auto t = Table::open((kRoot / db / table).string());
            TagCursor c(*t, tagName);
            c.setShowDeleted(true);
            std::ostringstream got;
            for (bool on = c.first(); on; on = c.next())
                got << c.recno() << '\t' << ascii::hex(c.key()) << '\n';
            const std::string want = testhelp::fileBytes(e.path().string());
            // Some listings write the hex digits in lower case.
            auto lower = [](std::string v) {
                for (char& ch : v)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return v;
            };
            EXPECT_EQ(lower(got.str()), lower(want));
            ++files;
        }
    }
    EXPECT_GT(files, 40u);
}

TEST(Fixtures, SeeksFindWhatTheOtherEngineFinds) {
    REQUIRE_FIXTURES();
    for (const char* db : kReported) {
        for (const auto& row : readTsv(kRoot / (std::string(db) + ".expect") / "seeks.tsv")) {
            ASSERT_EQ(row.size(), 4u);
            SCOPED_TRACE(std::string(db) + "/" + row[0] + " " + row[1] + " [" + row[2] + "]");
            auto t = Table::open((kRoot / db / row[0]).string());
            TagCursor c(*t, row[1]);
            c.setShowDeleted(true);
            auto key = keyFromText(*t, c.tag(), row[2]);
            // Where the other engine found nothing, its own listing of the tag holds the key
            // all the same (a Cyrillic text, a nullable tag's leading byte typed as text): the
            // order listing above is the reference for those.
            if (row[3] == "not found") continue;
            ASSERT_TRUE(key.has_value());
            ASSERT_TRUE(c.seek(*key));
            EXPECT_EQ(std::to_string(c.recno()), row[3]);
        }
    }
}

// Each damaged table opens (what can be read is read) and the check says what is wrong. A
// lost block is wasted space, which Visual FoxPro leaves behind too: a warning, not damage; so
// is an index the table header does not flag.
TEST(Fixtures, DamagedTablesAreFlaggedClearly) {
    REQUIRE_FIXTURES();
    struct Case {
        const char* file;
        bool damaged;
        std::vector<std::string> problems, warnings;
    };
    const Case cases[] = {
        {"EXAMPLE.DBF", true, {"tag ID: entry"}, {}},
        {"PERSON2.DBF", false, {}, {"wasted space"}},
        {"INVENT.DBF", true, {"the tag's key length is 10"}, {"does not flag it"}},
        {"TEST.DBF", true, {"field GRADE does not exist"}, {}},
    };
    auto mentions = [](const std::vector<std::string>& lines, const std::string& m) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& p) { return p.find(m) != std::string::npos; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto t = Table::open((kRoot / "damaged" / c.file).string());
        CheckReport r = checkTable(*t);
        EXPECT_EQ(r.ok(), !c.damaged);
        for (const std::string& m : c.problems)
            EXPECT_TRUE(mentions(r.problems, m)) << "no problem mentions '" << m << "'";
        for (const std::string& m : c.warnings)
            EXPECT_TRUE(mentions(r.warnings, m)) << "no warning mentions '" << m << "'";
    }
}

// The canonical leaf counts are what Visual FoxPro writes too: in the files other programs
// wrote, every leaf the engine reads follows the rule, except those of one other library's
// test table, whose keys share the previous key's trailing blanks (readable, so a warning).
TEST(Fixtures, VisualFoxProLeavesUseTheCanonicalCounts) {
    REQUIRE_FIXTURES();
    const fs::path samples = kRoot / "vfp-samples";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no vfp-samples";
    std::size_t tables = 0;
    std::set<std::string> nonCanonical;
    for (const fs::path& p : tablesOf(samples)) {
        std::unique_ptr<Table> t;
        try {
            t = Table::open(p.string());
        } catch (const Error&) {
            continue;  // what the engine cannot open yet is judged by the tests of its own
        }
        if (!t->index()) continue;
        ++tables;
        for (const auto& w : checkTable(*t).warnings)
            if (w.find("stores the counts") != std::string::npos)
                nonCanonical.insert(p.filename().string());
    }
    EXPECT_GT(tables, 30u);
    EXPECT_EQ(nonCanonical, (std::set<std::string>{"TEST10K.DBF"}));
}

// Files written by Visual FoxPro and other xBase programs: each opens and checks clean
// (warnings allowed) but those damaged on purpose or out of date, which are reported for what
// they are. On copies, with each database container beside its tables as Visual FoxPro keeps
// it, a rewrite of a character field under a tag and a pack leave files stored exactly as
// other engines store them, every tag's options kept; a write that a tag beyond the engine
// would need is refused before any byte changes.
TEST(Fixtures, VisualFoxProSamplesCheckCleanAndStayCleanThroughWrites) {
    REQUIRE_FIXTURES();
    const fs::path samples = kRoot / "vfp-samples";
    if (!fs::is_directory(samples)) GTEST_SKIP() << "no vfp-samples";
    const std::map<std::string, std::string> damaged = {
        {"Corrupt1.DBF", "tag UID"},           // damaged on purpose
        {"Corrupt2.dbf", "tag UID"},           // damaged on purpose
        {"Corrupt3.DBF", "tag UID"},           // damaged on purpose
        {"categories.dbf", "tag CATEGORYID"},  // an empty tag over 8 records: out of date
        {"customers.dbf", "tag CITY"},         // the tree is not in key order: out of date
        {"TEST10K.DBF", "tag CITY"},           // sorted by a collation the tag does not name
    };
    TempDir dir;
    writableCopy(samples, dir.path());
    const std::vector<fs::path> tables = tablesOf(dir.path());
    // The containers stand beside their tables, where Visual FoxPro keeps them.
    const std::pair<const char*, const char*> containers[] = {
        {"jury-kapkov+laba4/dbc", "jury-kapkov+laba4/root"},
        {"fdbozzo+foxbin2prg/dbc", "fdbozzo+foxbin2prg/TESTS_DATOS_READONLY"}};
    for (const auto& [from, to] : containers)
        for (const auto& e : fs::directory_iterator(fs::path(dir.path()) / from))
            fs::copy_file(e.path(), fs::path(dir.path()) / to / e.path().filename());
    std::size_t written = 0;
    for (const fs::path& p : tables) {
        SCOPED_TRACE(p.string());
        const std::string name = p.filename().string();
        auto t = Table::open(p.string(), exclusive());
        CheckReport r = checkTable(*t);
        auto it = damaged.find(name);
        if (it != damaged.end()) {
            EXPECT_FALSE(r.ok());
            EXPECT_TRUE(std::any_of(r.problems.begin(), r.problems.end(), [&](const auto& m) {
                return m.find(it->second) != std::string::npos;
            }));
            continue;
        }
        for (const auto& problem : r.problems)
            ADD_FAILURE() << problem;
        // The one container the samples lack.
        auto containerMissing = [](const std::string& w) {
            return w.find("time and billing.dbc is missing") != std::string::npos;
        };
        for (const auto& w : r.warnings) {
            if (containerMissing(w)) continue;
            EXPECT_EQ(w.find("long field names are not known"), std::string::npos) << w;
        }
        if (!t->index() || t->recordCount() == 0) continue;

        // A character field that a tag's key reads, rewritten in the first record.
        const Field* field = nullptr;
        for (const TagInfo& tag : t->index()->tags()) {
            if (tag.keyKind != 'C' || !tag.expressionError.empty() || tag.binary()) continue;
            auto fields =
                Expression::compile(tag.keyExpression, t.get(), TextMode::Raw).keyFields();
            if (fields && !fields->empty() && (*fields)[0]->isCharacter()) field = (*fields)[0];
            if (field) break;
        }
        if (!field) continue;
        std::vector<std::tuple<std::string, std::uint8_t, std::uint8_t, std::string>> options;
        for (const TagInfo& tag : t->index()->tags())
            options.emplace_back(tag.name, tag.options, tag.signature, tag.collation);
        auto files = [&] {
            std::string all;
            for (const char* ext : {"dbf", "cdx", "fpt"}) {
                const std::string f = siblingPath(p.string(), ext);
                if (f.empty()) continue;
                all += testhelp::fileBytes(f);
            }
            return all;
        };
        std::string rec(t->record(1), t->recordLength());
        t->setText(rec, *field, "Zz" + t->text(rec.data(), *field));
        try {
            t->update(1, rec);
        } catch (const Error& e) {
            // Only a tag beyond the engine may refuse, and then nothing changed.
            EXPECT_EQ(e.code(), code::kUnsupported) << e.what();
            continue;
        }
        const std::string before = files();
        try {
            t->pack();
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), code::kUnsupported) << e.what();
            EXPECT_EQ(files(), before);
            continue;
        }
        ++written;
        CheckReport after = checkTable(*t);
        for (const auto& problem : after.problems)
            ADD_FAILURE() << problem;
        for (const auto& w : after.warnings) {
            if (!containerMissing(w)) ADD_FAILURE() << w;
        }
        std::vector<std::tuple<std::string, std::uint8_t, std::uint8_t, std::string>> kept;
        for (const TagInfo& tag : t->index()->tags())
            kept.emplace_back(tag.name, tag.options, tag.signature, tag.collation);
        EXPECT_EQ(kept, options);
    }
    EXPECT_GE(written, 10u);
}

// The GENERAL tags Visual FoxPro wrote: a seek for a record's own value finds the first entry,
// in tag order, whose stored key is that record's key, as Visual FoxPro's SEEK does; "Fer2" is
// found in record 2 through NOMBRE.
TEST(Fixtures, VisualFoxProsCollatedTagsAnswerSeeksAsItsSeekDoes) {
    REQUIRE_FIXTURES();
    const fs::path dir = kRoot / "vfp-samples/fdbozzo+foxbin2prg/TESTS_DATOS_READONLY";
    if (!fs::is_directory(dir)) GTEST_SKIP() << "no vfp-samples";
    std::size_t sought = 0;
    for (const char* file : {"fb2p_dbf.dbf", "fb2p_depto.dbf", "fb2p_free.dbf"}) {
        auto t = Table::open((dir / file).string());
        for (const TagInfo& tag : t->index()->tags()) {
            if (tag.machineOrder()) continue;
            SCOPED_TRACE(std::string(file) + " " + tag.name);
            const Field* f = t->field(tag.keyExpression);
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(t->keysTrusted(tag));
            TagCursor all(*t, tag.name);
            all.setShowDeleted(true);
            std::map<std::string, std::uint32_t> firstOf;
            for (bool on = all.first(); on; on = all.next())
                firstOf.emplace(std::string(all.key()), all.recno());
            for (bool on = all.first(); on; on = all.next()) {
                const std::string value =
                    CodePage::get(t->codePage()).toUtf8(t->charBytes(t->record(all.recno()), *f));
                auto key = keyFromText(*t, tag, value);
                ASSERT_TRUE(key.has_value());
                TagCursor c(*t, tag.name);
                c.setShowDeleted(true);
                ASSERT_TRUE(c.seek(*key)) << value;
                EXPECT_EQ(c.recno(), firstOf.at(std::string(all.key()))) << value;
                ++sought;
            }
        }
    }
    EXPECT_GT(sought, 5u);
    auto t = Table::open((dir / "fb2p_dbf.dbf").string());
    TagCursor c(*t, "NOMBRE");
    ASSERT_TRUE(c.seek(*keyFromText(*t, c.tag(), "Fer2")));
    EXPECT_EQ(c.recno(), 2u);
}

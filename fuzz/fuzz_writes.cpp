// Random sequences of writes on a table of a random shape, judged after every step: the strict
// check (every tag's entries the keys of the records, stored as other engines need them) and
// the records against a plain model kept beside. Runs on files held in memory.
//
// Input: one byte after another, each read as the next choice (a missing byte is 0): the
// table's shape (fields, 1 to 17 tags of many kinds, the collation), then the operations
// (append, rewrite of fields under tags, delete, recall, memo rewrite, pack, pack with a
// rewrite as a transfer plan makes it, reindex, close and open again).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "xbase/check.h"
#include "xbase/cursor.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/file.h"

namespace {

class Choices {
  public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    unsigned next() { return at_ < size_ ? data_[at_++] : 0u; }
    unsigned below(unsigned n) { return n == 0 ? 0 : next() % n; }
    bool more() const { return at_ < size_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A text of up to `width` characters from a small alphabet (Cyrillic letters that collate
// alike, digits, blanks), so that keys repeat and collide.
std::string textOf(Choices& in, unsigned width) {
    static const char kAlphabet[] = "AB ab01\xC0\xE0\xC5\xA8\xB8\xE5 9Z";
    const unsigned n = in.below(width + 1);
    std::string s;
    for (unsigned i = 0; i < n; ++i)
        s += kAlphabet[in.below(sizeof kAlphabet - 1)];
    return s;
}

struct Shape {
    xbase::TableDef def;
    std::vector<std::size_t> chars, numbers, dates, logicals, memos;  // field places
};

Shape shapeOf(Choices& in) {
    Shape s;
    auto& f = s.def.fields;
    f.push_back({"GRUP", 'C', 5, 0});
    f.push_back({"NNUM", 'C', 13, 0});
    s.chars = {0, 1};
    const unsigned extra = in.below(6);
    for (unsigned i = 0; i < extra; ++i) {
        const std::string name = "F" + std::to_string(i);
        switch (in.below(5)) {
            case 0:
                s.chars.push_back(f.size());
                f.push_back({name, 'C', 1 + in.below(30), 0});
                break;
            case 1: {
                s.numbers.push_back(f.size());
                const auto width = static_cast<std::uint32_t>(4 + in.below(10));
                f.push_back({name, 'N', width, static_cast<std::uint8_t>(in.below(3))});
                break;
            }
            case 2:
                s.dates.push_back(f.size());
                f.push_back({name, 'D', 8, 0});
                break;
            case 3:
                s.logicals.push_back(f.size());
                f.push_back({name, 'L', 1, 0});
                break;
            default:
                s.memos.push_back(f.size());
                f.push_back({name, 'M', 4, 0});
                break;
        }
    }
    auto field = [&](const std::vector<std::size_t>& of) {
        return f[of[in.below(static_cast<unsigned>(of.size()))]].name;
    };
    const unsigned tags = 1 + in.below(17);
    for (unsigned t = 0; t < tags; ++t) {
        xbase::TagDef tag;
        tag.name = "T" + std::to_string(t);
        switch (in.below(8)) {
            case 0:
                tag.key = "GRUP+NNUM";
                break;
            case 1:
                tag.key = "UPPER(" + field(s.chars) + ")";
                break;
            case 2:
                tag.key = field(s.chars) + "+" + field(s.chars);
                break;
            case 3:
                tag.key = s.numbers.empty() ? "NNUM" : field(s.numbers);
                break;
            case 4:
                tag.key = s.dates.empty() ? "GRUP" : "DTOS(" + field(s.dates) + ")+GRUP";
                break;
            case 5:
                tag.key = s.numbers.empty() ? "GRUP" : "STR(" + field(s.numbers) + ",10,2)+NNUM";
                break;
            case 6:
                tag.key = s.dates.empty() ? "NNUM" : field(s.dates);
                break;
            default:
                tag.key = field(s.chars);
                break;
        }
        const unsigned kind = in.below(8);
        tag.descending = kind == 1;
        tag.unique = kind == 2;
        if (kind == 3) tag.forCondition = "!DELETED()";
        if (kind == 4) tag.forCondition = "GRUP > \"a\"";
        s.def.tags.push_back(tag);
    }
    if (in.below(4) == 0) s.def.collation = "RUSSIAN";
    return s;
}

// A record of the model: its image with the memo fields' texts beside it (the image's memo
// block numbers are the table's business).
struct Row {
    std::string image;
    std::vector<std::string> memos;
};

[[noreturn]] void failed(const std::string& log, const std::string& what) {
    std::fprintf(stderr, "writes: %s\noperations:\n%s", what.c_str(), log.c_str());
    std::abort();
}

class Run {
  public:
    Run(Choices& in, Shape shape) : in_(in), shape_(std::move(shape)) {}

    void go() {
        const std::string path = fuzz::workDir() + "/w.dbf";
        for (const char* name : {"w.dbf", "w.cdx", "w.fpt"})
            xbase::removeFile(fuzz::workDir() + "/" + name);
        try {
            xbase::createTable(path, shape_.def);
        } catch (const xbase::Error&) {
            return;  // a shape the engine refuses to make
        }
        open(path);
        log("created with " + std::to_string(shape_.def.tags.size()) + " tags" +
            (shape_.def.collation.empty() ? "" : " under " + shape_.def.collation));
        for (int steps = 0; in_.more() && steps < 40; ++steps) {
            step(path);
            judge();
        }
    }

  private:
    void open(const std::string& path) {
        xbase::OpenOptions o;
        o.share = xbase::Share::Exclusive;
        o.readOnly = false;
        t_ = xbase::Table::open(path, o);
    }
    void log(const std::string& line) { log_ += "  " + line + "\n"; }

    // A field of a record image set from the input.
    void setField(std::string& rec, std::size_t place, std::vector<std::string>& memos) {
        const xbase::Field& f = t_->fields()[place];
        switch (f.type) {
            case 'C':
                t_->setText(rec, f, textOf(in_, f.length));
                break;
            case 'N': {
                const int v = static_cast<int>(in_.next()) - 128;
                try {
                    t_->setText(rec, f, std::to_string(v) + (f.decimals ? ".5" : ""));
                } catch (const xbase::Error&) {
                    // a number too wide for the field: the field keeps its value
                }
                break;
            }
            case 'D':
                t_->setText(rec, f,
                            "2026" + std::string(in_.below(2) ? "01" : "12") +
                                std::to_string(10 + in_.below(19)));
                break;
            case 'L':
                t_->setText(rec, f, in_.below(2) ? "T" : "F");
                break;
            default: {
                const std::string text = textOf(in_, 200);
                const std::uint32_t block = t_->writeMemo(text);
                std::string digits(4, '\0');
                for (int b = 0; b < 4; ++b)
                    digits[static_cast<std::size_t>(b)] =
                        static_cast<char>((block >> (8 * b)) & 0xFF);
                rec.replace(f.offset, 4, digits);
                memos[memoIndex(place)] = text;
                break;
            }
        }
    }
    std::size_t memoIndex(std::size_t place) const {
        for (std::size_t i = 0; i < shape_.memos.size(); ++i)
            if (shape_.memos[i] == place) return i;
        return 0;
    }

    void step(const std::string& path) {
        const unsigned op = in_.below(10);
        const auto count = static_cast<unsigned>(model_.size());
        try {
            if (op <= 2 || count == 0) {
                Row row{t_->blankRecord(), std::vector<std::string>(shape_.memos.size())};
                for (std::size_t p = 0; p < t_->fields().size(); ++p)
                    if (in_.below(4) != 0) setField(row.image, p, row.memos);
                log("append");
                t_->append(row.image);
                model_.push_back(row);
            } else if (op <= 4) {
                const unsigned r = in_.below(count);
                Row row = model_[r];
                row.image.assign(t_->record(r + 1), t_->recordLength());
                const unsigned fields = 1 + in_.below(2);
                for (unsigned i = 0; i < fields; ++i)
                    setField(row.image, in_.below(static_cast<unsigned>(t_->fields().size())),
                             row.memos);
                log("rewrite record " + std::to_string(r + 1));
                t_->update(r + 1, row.image);
                model_[r] = row;
            } else if (op == 5) {
                const unsigned r = in_.below(count);
                const bool deleted = in_.below(2) == 0;
                log(std::string(deleted ? "delete" : "recall") + " record " +
                    std::to_string(r + 1));
                t_->setDeleted(r + 1, deleted);
                model_[r].image[0] = deleted ? '*' : ' ';
            } else if (op == 6 || op == 7) {
                // A pack; with a rewrite, as a transfer plan moves a pair to another.
                std::string from = textOf(in_, 5), to = textOf(in_, 5);
                const bool rewrite = op == 7;
                log(rewrite ? "pack moving GRUP '" + from + "' to '" + to + "'" : "pack");
                const xbase::Field& grup = t_->fields()[0];
                std::string probe = t_->blankRecord();
                t_->setText(probe, grup, from);
                const std::string fromBytes(t_->raw(probe.data(), grup));
                auto change = [&](const char* rec, std::string& changed) {
                    if (std::string_view(rec + grup.offset, grup.length) != fromBytes) return false;
                    changed.assign(rec, t_->recordLength());
                    t_->setText(changed, grup, to);
                    return true;
                };
                if (rewrite)
                    t_->pack(change);
                else
                    t_->pack();
                std::vector<Row> kept;
                for (Row& row : model_) {
                    if (row.image[0] == '*') continue;
                    if (rewrite) {
                        std::string changed;
                        if (change(row.image.data(), changed)) row.image = changed;
                    }
                    kept.push_back(row);
                }
                model_ = std::move(kept);
            } else if (op == 8) {
                log("reindex");
                t_->reindex();
            } else {
                log("closed and opened again");
                t_.reset();
                open(path);
            }
        } catch (const xbase::Error& e) {
            // A refused write changes nothing: the model stays as it was.
            if (e.code() != xbase::code::kUniqueKeyViolation) failed(log_, e.what());
            log("  refused: a unique tag holds the key");
        }
    }

    void judge() {
        if (t_->recordCount() != model_.size())
            failed(log_, "the table has " + std::to_string(t_->recordCount()) +
                             " records, the model " + std::to_string(model_.size()));
        for (std::uint32_t r = 1; r <= t_->recordCount(); ++r) {
            const char* rec = t_->record(r);
            const Row& row = model_[r - 1];
            std::size_t m = 0;
            for (std::size_t p = 0; p < t_->fields().size(); ++p) {
                const xbase::Field& f = t_->fields()[p];
                if (f.type == 'M') {
                    if (t_->memo(rec, f) != row.memos[m++])
                        failed(log_, "record " + std::to_string(r) + ": memo " + f.name);
                    continue;
                }
                if (std::string_view(rec + f.offset, f.length) !=
                    std::string_view(row.image.data() + f.offset, f.length))
                    failed(log_, "record " + std::to_string(r) + ": field " + f.name);
            }
            if (rec[0] != row.image[0])
                failed(log_, "record " + std::to_string(r) + ": the deleted flag");
        }
        const xbase::CheckReport report = xbase::checkTable(*t_);
        if (!report.strict()) {
            std::string all;
            for (const std::string& p : report.problems)
                all += p + "\n";
            for (const std::string& w : report.warnings)
                all += w + "\n";
            failed(log_, "the check: " + all);
        }
    }

    Choices& in_;
    Shape shape_;
    std::unique_ptr<xbase::Table> t_;
    std::vector<Row> model_;
    std::string log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Choices in(data, size);
    Run(in, shapeOf(in)).go();
    return 0;
}

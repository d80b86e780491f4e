#pragma once
// What the write targets share: the input read as choices, a table's shape drawn from them,
// the records of a model kept beside the table, and how a table is compared with them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/check.h"
#include "xbase/dbf.h"
#include "xbase/error.h"

namespace fuzz {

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
inline std::string textOf(Choices& in, unsigned width) {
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

inline Shape shapeOf(Choices& in) {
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

[[noreturn]] inline void failed(const std::string& log, const std::string& what) {
    std::fprintf(stderr, "fault: %s\noperations:\n%s", what.c_str(), log.c_str());
    std::abort();
}

inline std::unique_ptr<xbase::Table> openExclusive(const std::string& path) {
    xbase::OpenOptions o;
    o.share = xbase::Share::Exclusive;
    o.readOnly = false;
    return xbase::Table::open(path, o);
}

// A field of a record image set from the input (a memo field: its text written to the memo
// file, and kept in the row).
inline void setField(xbase::Table& t, Choices& in, const Shape& shape, Row& row,
                     std::size_t place) {
    const xbase::Field& f = t.fields()[place];
    switch (f.type) {
        case 'C':
            t.setText(row.image, f, textOf(in, f.length));
            break;
        case 'N': {
            const int v = static_cast<int>(in.next()) - 128;
            try {
                t.setText(row.image, f, std::to_string(v) + (f.decimals ? ".5" : ""));
            } catch (const xbase::Error&) {
                // a number too wide for the field: the field keeps its value
            }
            break;
        }
        case 'D':
            t.setText(row.image, f,
                      "2026" + std::string(in.below(2) ? "01" : "12") +
                          std::to_string(10 + in.below(19)));
            break;
        case 'L':
            t.setText(row.image, f, in.below(2) ? "T" : "F");
            break;
        default: {
            const std::string text = textOf(in, 200);
            const std::uint32_t block = t.writeMemo(text);
            for (std::size_t b = 0; b < 4; ++b)
                row.image[f.offset + b] = static_cast<char>((block >> (8 * b)) & 0xFF);
            for (std::size_t i = 0; i < shape.memos.size(); ++i)
                if (shape.memos[i] == place) row.memos[i] = text;
            break;
        }
    }
}

// Where the table's records differ from the rows (the memo fields by their texts); empty when
// they do not.
inline std::string differences(const xbase::Table& t, const std::vector<Row>& rows) {
    if (t.recordCount() != rows.size())
        return "the table has " + std::to_string(t.recordCount()) + " records, the model " +
               std::to_string(rows.size());
    for (std::uint32_t r = 1; r <= t.recordCount(); ++r) {
        const char* rec = t.record(r);
        const Row& row = rows[r - 1];
        if (rec[0] != row.image[0]) return "record " + std::to_string(r) + ": the deleted flag";
        std::size_t m = 0;
        for (const xbase::Field& f : t.fields()) {
            if (f.type == 'M') {
                if (t.memo(rec, f) != row.memos[m++])
                    return "record " + std::to_string(r) + ": memo " + f.name;
                continue;
            }
            if (std::string_view(rec + f.offset, f.length) !=
                std::string_view(row.image.data() + f.offset, f.length))
                return "record " + std::to_string(r) + ": field " + f.name;
        }
    }
    return {};
}

// What the strict check finds in the table, a line each; empty when it finds nothing.
inline std::string checkFindings(const xbase::Table& t) {
    const xbase::CheckReport report = xbase::checkTable(t);
    std::string all;
    for (const std::string& p : report.problems)
        all += p + "\n";
    for (const std::string& w : report.warnings)
        all += w + "\n";
    return all;
}

}  // namespace fuzz

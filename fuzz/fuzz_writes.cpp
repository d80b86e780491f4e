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
#include "write_model.h"
#include "xbase/check.h"
#include "xbase/cursor.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/file.h"

namespace {

class Run {
  public:
    Run(fuzz::Choices& in, fuzz::Shape shape) : in_(in), shape_(std::move(shape)) {}

    void go() {
        const std::string path = fuzz::workDir() + "/w.dbf";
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
    void open(const std::string& path) { t_ = fuzz::openExclusive(path); }
    void log(const std::string& line) { log_ += "  " + line + "\n"; }

    void step(const std::string& path) {
        const unsigned op = in_.below(10);
        const auto count = static_cast<unsigned>(model_.size());
        try {
            if (op <= 2 || count == 0) {
                fuzz::Row row{t_->blankRecord(), std::vector<std::string>(shape_.memos.size())};
                for (std::size_t p = 0; p < t_->fields().size(); ++p)
                    if (in_.below(4) != 0) fuzz::setField(*t_, in_, shape_, row, p);
                log("append");
                t_->append(row.image);
                model_.push_back(row);
            } else if (op <= 4) {
                const unsigned r = in_.below(count);
                fuzz::Row row = model_[r];
                row.image.assign(t_->record(r + 1), t_->recordLength());
                const unsigned fields = 1 + in_.below(2);
                for (unsigned i = 0; i < fields; ++i)
                    fuzz::setField(*t_, in_, shape_, row,
                                   in_.below(static_cast<unsigned>(t_->fields().size())));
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
                std::string from = fuzz::textOf(in_, 5), to = fuzz::textOf(in_, 5);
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
                std::vector<fuzz::Row> kept;
                for (fuzz::Row& row : model_) {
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
            if (e.code() != xbase::code::kUniqueKeyViolation) fuzz::failed(log_, e.what());
            log("  refused: a unique tag holds the key");
        }
    }

    void judge() {
        const std::string differ = fuzz::differences(*t_, model_);
        if (!differ.empty()) fuzz::failed(log_, differ);
        const std::string findings = fuzz::checkFindings(*t_);
        if (!findings.empty()) fuzz::failed(log_, "the check: " + findings);
    }

    fuzz::Choices& in_;
    fuzz::Shape shape_;
    std::unique_ptr<xbase::Table> t_;
    std::vector<fuzz::Row> model_;
    std::string log_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ForgetFiles forget;
    fuzz::Choices in(data, size);
    Run(in, fuzz::shapeOf(in)).go();
    return 0;
}

// A pack, a pack that moves materials (as a transfer does, keeping the old files or not), a
// reindex, or the table's files put back from copies (as a restore does) on a table of a random
// shape, with the power failing at a write the input chooses:
// afterwards the table opens as it was before or as the operation leaves it, never anything
// else, and checks strictly. An operation the power does not stop is durable: the power failing
// right after it takes nothing of it back. Runs on files held in memory.
//
// Input: one byte after another, each read as the next choice: the shape, the records, the
// operation and the write at which the power fails.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "write_model.h"
#include "xbase/check.h"
#include "xbase/dbf.h"
#include "xbase/file.h"
#include "xbase/memory_files.h"
#include "xbase/replace_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ForgetFiles forget;
    fuzz::Choices in(data, size);
    fuzz::Shape shape = fuzz::shapeOf(in);
    const std::string path = fuzz::workDir() + "/c.dbf";
    try {
        xbase::createTable(path, shape.def);
    } catch (const xbase::Error&) {
        return 0;  // a shape the engine refuses to make
    }
    std::string log = "  created with " + std::to_string(shape.def.tags.size()) + " tags\n";
    std::vector<fuzz::Row> before;
    {
        auto t = fuzz::openExclusive(path);
        const unsigned records = in.below(40);
        for (unsigned i = 0; i < records; ++i) {
            fuzz::Row row{t->blankRecord(), std::vector<std::string>(shape.memos.size())};
            for (std::size_t p = 0; p < t->fields().size(); ++p)
                if (in.below(4) != 0) fuzz::setField(*t, in, shape, row, p);
            row.image[0] = in.below(4) == 0 ? '*' : ' ';
            try {
                t->append(row.image);
                before.push_back(row);
            } catch (const xbase::Error& e) {
                if (e.code() != xbase::code::kUniqueKeyViolation) fuzz::failed(log, e.what());
            }
        }
    }
    log += "  " + std::to_string(before.size()) + " records\n";
    xbase::memory::syncAll();  // the table as it stands is on the disk

    // The operation, and the table it leaves.
    enum Op : unsigned { kPack, kMovingPack, kReindex, kPutBack };
    const unsigned op = in.below(4);
    const bool keepOld = in.below(2) == 0;
    std::string from = fuzz::textOf(in, 5), to = fuzz::textOf(in, 5);
    std::vector<fuzz::Row> after;
    std::string fromBytes;
    xbase::Table::RecordRewrite rewrite;
    std::unique_ptr<xbase::Table> t = fuzz::openExclusive(path);
    {
        const xbase::Field& grup = t->fields()[0];
        std::string probe = t->blankRecord();
        t->setText(probe, grup, from);
        fromBytes.assign(t->raw(probe.data(), grup));
        const xbase::Table* table = t.get();
        rewrite = [table, &grup, fromBytes, to](const char* rec, std::string& changed) {
            if (std::string_view(rec + grup.offset, grup.length) != fromBytes) return false;
            changed.assign(rec, table->recordLength());
            table->setText(changed, grup, to);
            return true;
        };
    }
    std::vector<std::string> copies;
    if (op == kPutBack) {
        // Copies of the files as they stand; then a pack moving GRUP, which a restore of the
        // copies undoes.
        for (const char* name : {"c.dbf", "c.cdx", "c.fpt"})
            if (auto bytes = xbase::memory::get(fuzz::workDir() + "/" + name)) {
                copies.push_back(fuzz::workDir() + "/kept/" + name);
                xbase::memory::put(copies.back(), *bytes);
            }
        after = before;
        before.clear();
        for (const fuzz::Row& row : after) {
            if (row.image[0] == '*') continue;
            fuzz::Row kept = row;
            std::string changed;
            if (rewrite(row.image.data(), changed)) kept.image = changed;
            before.push_back(kept);
        }
        try {
            t->pack(rewrite);
        } catch (const xbase::Error& e) {
            if (e.code() != xbase::code::kUniqueKeyViolation) fuzz::failed(log, e.what());
            return 0;  // a move a unique tag refuses: nothing to put back
        }
        t.reset();
        xbase::memory::syncAll();
    } else if (op == kReindex) {
        after = before;
    } else {
        for (const fuzz::Row& row : before) {
            if (row.image[0] == '*') continue;
            fuzz::Row kept = row;
            std::string changed;
            if (op == kMovingPack && rewrite(row.image.data(), changed)) kept.image = changed;
            after.push_back(kept);
        }
    }
    const unsigned failAt = 1 + in.below(256);
    log += std::string("  ") +
           (op == kPutBack      ? "a pack moving GRUP, then the files before it put back"
            : op == kReindex    ? "reindex"
            : op == kMovingPack ? "pack moving GRUP"
                                : "pack") +
           (keepOld && op <= kMovingPack ? ", the old files kept" : "") +
           ", the power failing at write " + std::to_string(failAt) + "\n";
    unsigned writes = 0;
    xbase::setWriteHook([&](const std::string&, std::uint64_t) {
        if (++writes != failAt) return;
        xbase::memory::losePower();
        throw std::runtime_error("the power failed");
    });
    try {
        if (op == kPutBack)
            xbase::replaceWithCopies(path, copies);
        else if (op == kReindex)
            t->reindex();
        else
            t->pack(op == kMovingPack ? rewrite : xbase::Table::RecordRewrite{},
                    keepOld ? fuzz::workDir() + "/backup" : std::string());
    } catch (const std::exception&) {
        // the power failed, or the failure it left stopped the operation
    }
    xbase::setWriteHook(nullptr);
    t.reset();
    // Whether the operation ended or not, what it did not make durable goes with the power.
    xbase::memory::losePower();
    xbase::memory::restart();

    try {
        auto again = fuzz::openExclusive(path);
        const std::string asBefore = fuzz::differences(*again, before);
        const std::string asAfter = fuzz::differences(*again, after);
        if (!asBefore.empty() && !asAfter.empty())
            fuzz::failed(
                log, "neither the old table (" + asBefore + ") nor the new one (" + asAfter + ")");
        if (writes < failAt && !asAfter.empty())
            fuzz::failed(log, "the operation ended, but its table did not last: " + asAfter);
        const std::string findings = fuzz::checkFindings(*again);
        if (!findings.empty()) fuzz::failed(log, "the check: " + findings);
    } catch (const xbase::Error& e) {
        fuzz::failed(log, std::string("the table does not open: ") + e.what());
    }
    return 0;
}

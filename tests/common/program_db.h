#pragma once

// The program's data module over a demo database, for the suites that link it.

#include <memory>
#include <string>

#include "data/data.h"
#include "demo_db.h"
#include "store/store.h"

namespace testhelp {

// The program's data module on the database in `dir` (browsing it as ANSI, or as OEM), with a
// new local store kvd.abs beside it.
inline std::unique_ptr<data::TData> openProgram(const std::string& dir, bool ansi = true) {
    store::createStore(dir + "/kvd.abs");
    auto d = std::make_unique<data::TData>();
    d->openStore(dir + "/kvd.abs");
    d->openAccounting(dir + "/", ansi);
    return d;
}

}  // namespace testhelp

#pragma once

// A demo accounting database for a test (the program over one: program_db.h).

#include <cstdint>
#include <string>

#include "sample_db.h"

namespace testhelp {

// Writes a demo accounting database of `materials` materials in `groups` groups into `dir`, in
// code page 866 with `oem`, its character tags under `collation` when one is named.
inline void writeDemo(const std::string& dir, std::uint32_t materials, std::uint32_t groups,
                      bool oem = false, const std::string& collation = {}) {
    sample::DemoOptions o;
    o.materials = materials;
    o.groups = groups;
    o.oem = oem;
    o.collation = collation;
    sample::writeDemo(dir, o);
}

}  // namespace testhelp

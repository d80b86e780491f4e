#pragma once

// The built-in functions of the expression language, each described once: its name, how many
// arguments it takes and of which kinds, the kind of its result, and what it computes. The
// table is made at compile time; the parser looks names up in it.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "xbase/expr_tree.h"

namespace xbase::expr {

// The kind an argument must have, or a result has: one value type (an argument may always be
// null), any type, or the type of the first or second argument.
enum class Kind : std::uint8_t { Char, Number, Date, Logical, Any, First, Second };

struct Builtin {
    std::string_view name;
    std::uint8_t minArgs, maxArgs;
    // The kinds of the first three arguments; any further one has the kind of the third.
    std::array<Kind, 3> args;
    Kind result;
    // What it computes. UPPER() and LOWER() have none: the parser maps them over their argument
    // with the case table of the code page in force (CaseMap).
    Function fn;
};

// The built-in a call names: its full name in any letter case, or a cut of it of four letters
// or more (as xBase accepts). nullptr when none; err() when the cut fits several.
const Builtin* findBuiltin(std::string_view name);

// The type of a call's value, once its arguments have the kinds the built-in asks for: err()
// names the first that does not, and a wrong number of arguments.
ValueType resultType(const Builtin& fn, const std::vector<NodePtr>& args);

}  // namespace xbase::expr

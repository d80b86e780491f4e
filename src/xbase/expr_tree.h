#pragma once

// The compiled form of an xBase expression: a tree of nodes, each with the type of its value,
// evaluated on a record. The parser (expr_parser.cpp) builds it, the function library
// (expr_functions.h) supplies the calls; nothing outside the expression language uses it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xbase/expr.h"

namespace xbase {

class Translation;

namespace expr {

// What an evaluation reads: the bound table, the record (raw bytes, deleted flag first) and its
// number.
struct Ctx {
    const Table* table;
    const char* record;
    std::uint32_t recno;
};

// An error of the expression language, raised while compiling or evaluating and turned into
// Error (code::kExpression, or code::kUnsupported for what is beyond this engine) by Expression
// with the expression's text.
struct ExprError {
    std::string text;
    bool unsupported = false;  // a function this engine does not evaluate
};
[[noreturn]] void err(const std::string& text);

}  // namespace expr

// A node evaluates into a value of its own and hands out a reference to it, so that
// evaluating the same expression record after record reuses that storage instead of
// allocating and copying: a compiled expression is for one thread at a time.
struct Expression::Node {
    ValueType type = ValueType::Null;
    mutable Value result;
    virtual ~Node() = default;
    virtual const Value& eval(const expr::Ctx& c) const = 0;
    // Appends a character value to `out` without building it separately (index keys are
    // made this way); false when the value is null.
    virtual bool appendChars(const expr::Ctx& c, std::string& out) const {
        const Value& v = eval(c);
        if (v.type == ValueType::Null) return false;
        out += v.str;
        return true;
    }
};

namespace expr {

using Node = Expression::Node;
using NodePtr = std::shared_ptr<const Node>;

// The longest character value (Visual FoxPro's is a little shorter): a width beyond it is cut
// to it (SPACE(), PADL() ...), and a value that would grow past it is an error (REPLICATE(),
// STRTRAN(), joined texts), so that no expression takes the memory of the machine.
inline constexpr std::size_t kMaxText = std::size_t{1} << 24;

inline void setNull(Value& v) {
    v.type = ValueType::Null;
    v.str.clear();
}
inline void setNumber(Value& v, double n) {
    v.type = ValueType::Number;
    v.num = n;
}
inline void setLogical(Value& v, bool b) {
    v.type = ValueType::Logical;
    v.log = b;
}
inline void setChars(Value& v, std::string s) {
    v.type = ValueType::Char;
    v.str = std::move(s);
}
inline bool anyNull(const Value& a, const Value& b) {
    return a.type == ValueType::Null || b.type == ValueType::Null;
}
// The order of two values of one type: -1, 0 or 1. Character values compare as xBase does with
// SET EXACT OFF for ordering: the texts padded with blanks.
int compareValues(const Value& a, const Value& b);

struct Literal final : Node {
    Value v;
    explicit Literal(Value value) : v(std::move(value)) { type = v.type; }
    const Value& eval(const Ctx&) const override { return v; }
};

// A field of the bound table.
struct FieldRef final : Node {
    const Field* f;
    const Translation* toAnsi;  // set in ANSI mode for OEM tables
    FieldRef(const Field* field, const Translation* t);
    const Value& eval(const Ctx& c) const override {
        read(c, result);
        return result;
    }
    bool appendChars(const Ctx& c, std::string& out) const override;
    void read(const Ctx& c, Value& out) const;
};

// The arguments of a function call, evaluated when (and each time) a function asks for one.
class Args {
  public:
    Args(const Ctx& c, const std::vector<NodePtr>& nodes) : c_(c), nodes_(nodes) {}
    std::size_t size() const { return nodes_.size(); }
    const Ctx& ctx() const { return c_; }
    const Value& operator[](std::size_t i) const { return nodes_[i]->eval(c_); }

  private:
    const Ctx& c_;
    const std::vector<NodePtr>& nodes_;
};

// What a built-in function does: its result from its arguments, into `out`.
using Function = void (*)(const Args& args, Value& out);

struct Call final : Node {
    std::vector<NodePtr> args;
    Function fn = nullptr;
    const Value& eval(const Ctx& c) const override {
        fn(Args(c, args), result);
        return result;
    }
};

// UPPER() and LOWER(): a byte map of the code page over the argument.
struct CaseMap final : Node {
    NodePtr x;
    const unsigned char* map;
    CaseMap(NodePtr arg, const unsigned char* table) : x(std::move(arg)), map(table) {
        type = ValueType::Char;
    }
    const Value& eval(const Ctx& c) const override;
    bool appendChars(const Ctx& c, std::string& out) const override;
    void apply(std::string& s, std::size_t from) const {
        for (std::size_t i = from; i < s.size(); ++i)
            s[i] = static_cast<char>(map[static_cast<unsigned char>(s[i])]);
    }
};

// STR() of a numeric field with constant width and decimals: a stored number already in the
// form STR() gives ("  -12.50": no leading zeros, the same decimals, at most 15 digits) is
// copied as it stands; any other goes the general way.
struct StrOfField final : Node {
    NodePtr general;
    const Field* f;
    std::size_t width;
    std::size_t decimals;
    StrOfField(NodePtr call, const Field* field, std::size_t w, std::size_t d)
        : general(std::move(call)), f(field), width(w), decimals(d) {
        type = ValueType::Char;
    }
    // The stored number without its leading blanks, when it is in STR()'s own form.
    std::optional<std::string_view> plain(const Ctx& c) const;
    const Value& eval(const Ctx& c) const override;
    bool appendChars(const Ctx& c, std::string& out) const override;
};

enum class CompareOp { Eq, ExactEq, Ne, Lt, Gt, Le, Ge, Contains };

struct Compare final : Node {
    CompareOp op;
    NodePtr l, r;
    Compare(CompareOp o, NodePtr x, NodePtr y) : op(o), l(std::move(x)), r(std::move(y)) {
        type = ValueType::Logical;
    }
    const Value& eval(const Ctx& c) const override {
        compare(l->eval(c), r->eval(c), result);
        return result;
    }
    void compare(const Value& a, const Value& b, Value& out) const;
};

// .AND. and .OR.: the right side is evaluated only when the left one does not decide.
struct Logic final : Node {
    bool isAnd;
    NodePtr l, r;
    Logic(bool isAndOp, NodePtr x, NodePtr y) : isAnd(isAndOp), l(std::move(x)), r(std::move(y)) {
        type = ValueType::Logical;
    }
    const Value& eval(const Ctx& c) const override;
};

struct Not final : Node {
    NodePtr x;
    explicit Not(NodePtr n) : x(std::move(n)) { type = ValueType::Logical; }
    const Value& eval(const Ctx& c) const override;
};

struct Negate final : Node {
    NodePtr x;
    explicit Negate(NodePtr n) : x(std::move(n)) { type = ValueType::Number; }
    const Value& eval(const Ctx& c) const override;
};

enum class ArithOp {
    Add,
    Subtract,
    Multiply,
    Divide,
    Modulo,
    Power,
    Concat,             // character + character
    ConcatMovingBlanks  // character - character: the left side's trailing blanks go to the end
};

struct Arith final : Node {
    ArithOp op;
    NodePtr l, r;
    Arith(ArithOp o, NodePtr x, NodePtr y, ValueType t) : op(o), l(std::move(x)), r(std::move(y)) {
        type = t;
    }
    const Value& eval(const Ctx& c) const override;
    bool appendChars(const Ctx& c, std::string& out) const override;
    void combine(const Value& b, Value& out) const;
};

}  // namespace expr
}  // namespace xbase

// The nodes of a compiled expression: how each evaluates on a record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "xbase/bytes.h"
#include "xbase/codepage.h"
#include "xbase/dbf.h"
#include "xbase/expr_tree.h"

namespace xbase::expr {

void err(const std::string& text) {
    throw ExprError{text};
}

namespace {

// Character comparison as xBase does it with SET EXACT OFF: for "=" the right side is
// compared over its own length; ordering compares the texts padded with blanks.
int compareChars(const std::string& a, const std::string& b) {
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(i < a.size() ? a[i] : ' ');
        auto cb = static_cast<unsigned char>(i < b.size() ? b[i] : ' ');
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

}  // namespace

int compareValues(const Value& a, const Value& b) {
    switch (a.type) {
        case ValueType::Char:
            return compareChars(a.str, b.str);
        case ValueType::Logical:
            return (a.log ? 1 : 0) - (b.log ? 1 : 0);
        default:
            return a.num < b.num ? -1 : (a.num > b.num ? 1 : 0);
    }
}

FieldRef::FieldRef(const Field* field, const Translation* t) : f(field), toAnsi(t) {
    const dbffmt::FieldType* kind = dbffmt::fieldType(f->type);
    type = kind ? kind->value : ValueType::Number;
}

bool FieldRef::appendChars(const Ctx& c, std::string& out) const {
    if (f->type != 'C' || f->nullBit >= 0) return Node::appendChars(c, out);
    std::size_t at = out.size();
    out.append(c.record + f->offset, f->length);
    if (toAnsi) toAnsi->apply(out.data() + at, f->length);
    return true;
}

void FieldRef::read(const Ctx& c, Value& out) const {
    const char* p = c.record + f->offset;
    if (f->nullBit >= 0 && c.table->isNull(c.record, *f)) return setNull(out);
    switch (f->type) {
        case 'C':
        case 'V':
        case 'Q': {
            std::string_view b =
                f->type == 'C' ? std::string_view(p, f->length) : c.table->charBytes(c.record, *f);
            out.type = ValueType::Char;
            out.str.assign(b);
            if (toAnsi && f->type != 'Q') toAnsi->apply(out.str.data(), out.str.size());
            return;
        }
        case 'M': {
            out.type = ValueType::Char;
            out.str = c.table->memo(c.record, *f);
            if (!toAnsi && c.table->toAnsi())
                c.table->fromAnsi()->apply(out.str.data(), out.str.size());
            return;
        }
        case 'N':
        case 'F':
            return setNumber(out, parseNumber(std::string_view(p, f->length)));
        case 'I':
            return setNumber(out, static_cast<std::int32_t>(le32(ucp(p))));
        case 'B': {
            double d;
            std::memcpy(&d, p, 8);
            return setNumber(out, d);
        }
        case 'Y': {
            std::int64_t v;
            std::memcpy(&v, p, 8);
            return setNumber(out, static_cast<double>(v) / 10000.0);
        }
        case 'D':
            out.type = ValueType::Date;
            out.num = julianFromDtos(std::string_view(p, 8));
            return;
        case 'T':
            out.type = ValueType::Date;
            out.num = static_cast<std::int32_t>(le32(ucp(p)));
            return;
        case 'L':
            return setLogical(out, *p == 'T' || *p == 't' || *p == 'Y' || *p == 'y');
        default:
            return setNull(out);
    }
}

const Value& CaseMap::eval(const Ctx& c) const {
    const Value& v = x->eval(c);
    if (v.type == ValueType::Null) {
        setNull(result);
        return result;
    }
    result.type = ValueType::Char;
    result.str.assign(v.str);
    apply(result.str, 0);
    return result;
}

bool CaseMap::appendChars(const Ctx& c, std::string& out) const {
    std::size_t at = out.size();
    if (!x->appendChars(c, out)) return false;
    apply(out, at);
    return true;
}

std::optional<std::string_view> StrOfField::plain(const Ctx& c) const {
    std::string_view s(c.record + f->offset, f->length);
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    std::size_t start = i;
    bool negative = i < s.size() && s[i] == '-';
    if (negative) ++i;
    std::size_t intStart = i, digits = 0;
    bool nonZero = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        nonZero |= s[i++] != '0';
    std::size_t intDigits = i - intStart;
    if (intDigits == 0 || (intDigits > 1 && s[intStart] == '0')) return std::nullopt;
    digits = intDigits;
    if (decimals > 0) {
        if (i >= s.size() || s[i] != '.') return std::nullopt;
        ++i;
        std::size_t decStart = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            nonZero |= s[i++] != '0';
        if (i - decStart != decimals) return std::nullopt;
        digits += decimals;
    }
    if (i != s.size() || digits > 15 || (negative && !nonZero)) return std::nullopt;
    if (s.size() - start > width) return std::nullopt;
    return s.substr(start);
}

const Value& StrOfField::eval(const Ctx& c) const {
    auto p = plain(c);
    if (!p) return general->eval(c);
    result.type = ValueType::Char;
    result.str.assign(width - p->size(), ' ');
    result.str.append(*p);
    return result;
}

bool StrOfField::appendChars(const Ctx& c, std::string& out) const {
    auto p = plain(c);
    if (!p) return general->appendChars(c, out);
    out.append(width - p->size(), ' ');
    out.append(*p);
    return true;
}

void Compare::compare(const Value& a, const Value& b, Value& out) const {
    if (anyNull(a, b)) return setNull(out);
    if (op == CompareOp::Contains) return setLogical(out, b.str.find(a.str) != std::string::npos);
    if (a.type == ValueType::Char && (op == CompareOp::Eq || op == CompareOp::Ne)) {
        bool eq = a.str.size() >= b.str.size() && a.str.compare(0, b.str.size(), b.str) == 0;
        return setLogical(out, op == CompareOp::Eq ? eq : !eq);
    }
    if (op == CompareOp::ExactEq && a.type == ValueType::Char)
        return setLogical(out, a.str == b.str);
    int cmp = compareValues(a, b);
    switch (op) {
        case CompareOp::Eq:
        case CompareOp::ExactEq:
            return setLogical(out, cmp == 0);
        case CompareOp::Ne:
            return setLogical(out, cmp != 0);
        case CompareOp::Lt:
            return setLogical(out, cmp < 0);
        case CompareOp::Gt:
            return setLogical(out, cmp > 0);
        case CompareOp::Le:
            return setLogical(out, cmp <= 0);
        case CompareOp::Ge:
            return setLogical(out, cmp >= 0);
        case CompareOp::Contains:
            break;
    }
    setNull(out);
}

const Value& Logic::eval(const Ctx& c) const {
    const Value& a = l->eval(c);
    bool av = a.type == ValueType::Logical && a.log;
    if (isAnd == av) {  // .F. .AND. x is .F., .T. .OR. x is .T.: x is not evaluated
        const Value& b = r->eval(c);
        av = b.type == ValueType::Logical && b.log;
    }
    setLogical(result, av);
    return result;
}

const Value& Not::eval(const Ctx& c) const {
    const Value& a = x->eval(c);
    if (a.type == ValueType::Null)
        setNull(result);
    else
        setLogical(result, !a.log);
    return result;
}

const Value& Negate::eval(const Ctx& c) const {
    const Value& a = x->eval(c);
    if (a.type == ValueType::Null)
        setNull(result);
    else
        setNumber(result, -a.num);
    return result;
}

const Value& Arith::eval(const Ctx& c) const {
    const Value& a = l->eval(c);
    result.type = a.type;
    result.num = a.num;
    result.log = a.log;
    result.str.assign(a.str);
    combine(r->eval(c), result);
    return result;
}

bool Arith::appendChars(const Ctx& c, std::string& out) const {
    if (op != ArithOp::Concat) return Node::appendChars(c, out);
    const std::size_t at = out.size();
    const bool ok = l->appendChars(c, out) && r->appendChars(c, out);
    if (out.size() - at > kMaxText) err("the joined text is too long");
    return ok;
}

void Arith::combine(const Value& b, Value& out) const {
    if (anyNull(out, b)) return setNull(out);
    switch (op) {
        case ArithOp::Concat:
        case ArithOp::ConcatMovingBlanks:
            if (out.str.size() + b.str.size() > kMaxText) err("the joined text is too long");
            break;
        default:
            break;
    }
    switch (op) {
        case ArithOp::Concat:
            out.str += b.str;
            return;
        case ArithOp::ConcatMovingBlanks: {
            std::size_t end = out.str.find_last_not_of(' ');
            std::size_t blanks =
                end == std::string::npos ? out.str.size() : out.str.size() - end - 1;
            out.str.resize(out.str.size() - blanks);
            out.str += b.str;
            out.str.append(blanks, ' ');
            return;
        }
        case ArithOp::Add:
            out.num += b.num;
            if (out.type == ValueType::Number && b.type == ValueType::Date)
                out.type = ValueType::Date;
            return;
        case ArithOp::Subtract:
            if (out.type == ValueType::Date && b.type == ValueType::Date)
                return setNumber(out, out.num - b.num);
            out.num -= b.num;
            return;
        case ArithOp::Multiply:
            return setNumber(out, out.num * b.num);
        case ArithOp::Divide:
            if (b.num == 0) err("division by zero");
            return setNumber(out, out.num / b.num);
        case ArithOp::Modulo:
            if (b.num == 0) err("division by zero");
            return setNumber(out, out.num - b.num * std::floor(out.num / b.num));
        case ArithOp::Power:
            return setNumber(out, std::pow(out.num, b.num));
    }
}

}  // namespace xbase::expr

#include "xbase/expr_functions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "xbase/ascii.h"
#include "xbase/dbf.h"

namespace xbase::expr {

namespace {

using V = ValueType;

// ---- helpers of the functions ------------------------------------------------------------

// A count or position from a number: none for a negative number or NaN, and no more than any
// string of an expression can hold (so that no conversion overflows and no loop runs away).
std::size_t toCount(double n) {
    constexpr double kMost = 1 << 30;
    return !(n > 0)     ? 0
           : n >= kMost ? static_cast<std::size_t>(kMost)
                        : static_cast<std::size_t>(n);
}

// A small number argument (a width, a size) within [lo, hi]; lo for NaN.
int toSmall(double n, int lo, int hi) {
    return !(n > lo) ? lo : n >= hi ? hi : static_cast<int>(n);
}

enum class Side { Left, Centre, Right };

// `s` padded with `fill` to `width` on the given side (cut to the width when longer).
std::string pad(std::string s, double width, char fill, Side where) {
    std::size_t w = std::min(toCount(width), kMaxText);
    if (s.size() >= w) return s.substr(0, w);
    std::size_t extra = w - s.size();
    if (where == Side::Left) return std::string(extra, fill) + s;
    if (where == Side::Right) return s + std::string(extra, fill);
    std::size_t left = extra / 2;
    return std::string(left, fill) + s + std::string(extra - left, fill);
}

// Text of a value for the PAD functions, which take any type.
std::string asText(const Value& v) {
    switch (v.type) {
        case ValueType::Char:
            return v.str;
        case ValueType::Number: {
            std::string s = formatNumber(v.num, 20, v.num == std::floor(v.num) ? 0 : 2);
            std::size_t b = s.find_first_not_of(' ');
            return b == std::string::npos ? s : s.substr(b);
        }
        case ValueType::Date:
            return dtoc(v.num);
        case ValueType::Logical:
            return v.log ? ".T." : ".F.";
        case ValueType::Null:
            return ".NULL.";
    }
    return {};
}

void trimLeft(std::string& s) {
    std::size_t b = s.find_first_not_of(' ');
    s.erase(0, b == std::string::npos ? s.size() : b);
}

void trimRight(std::string& s) {
    std::size_t e = s.find_last_not_of(' ');
    s.resize(e == std::string::npos ? 0 : e + 1);
}

void trimBoth(std::string& s) {
    trimRight(s);
    trimLeft(s);
}

// The sound of a name, as Knuth gives it: its first letter and the codes of the consonants
// after it, a code repeated only where a vowel stands between (H and W do not part two
// letters of one code), padded with zeros to four characters.
char soundexCode(char c) {
    switch (c) {
        case 'B':
        case 'F':
        case 'P':
        case 'V':
            return '1';
        case 'C':
        case 'G':
        case 'J':
        case 'K':
        case 'Q':
        case 'S':
        case 'X':
        case 'Z':
            return '2';
        case 'D':
        case 'T':
            return '3';
        case 'L':
            return '4';
        case 'M':
        case 'N':
            return '5';
        case 'R':
            return '6';
        default:
            return '\0';
    }
}

void soundex(std::string& s) {
    std::string out;
    char last = '\0';
    for (char c : s) {
        c = ascii::upper(c);
        if (c < 'A' || c > 'Z') continue;
        const char code = soundexCode(c);
        if (out.empty()) {
            out += c;
        } else if (c == 'H' || c == 'W') {
            continue;
        } else if (code != '\0' && code != last) {
            out += code;
        }
        last = code;
        if (out.size() == 4) break;
    }
    if (out.empty()) out = "0";
    out.resize(4, '0');
    s = std::move(out);
}

// ---- the functions -------------------------------------------------------------------------

// A function of one character argument that reworks the text in place (null stays null).
template <void (*Rework)(std::string&)>
void reworked(const Args& a, Value& out) {
    const Value& v = a[0];
    if (v.type == V::Null) return setNull(out);
    out.type = V::Char;
    out.str.assign(v.str);
    Rework(out.str);
}

void substr(const Args& a, Value& out) {
    const std::string& s = a[0].str;
    double start = a[1].num;
    std::size_t b = start < 1 ? 0 : toCount(start) - 1;
    out.type = V::Char;
    if (b >= s.size()) return out.str.clear();
    std::size_t n = a.size() > 2 ? toCount(a[2].num) : std::string::npos;
    out.str.assign(s, b, n);
}

void left(const Args& a, Value& out) {
    out.type = V::Char;
    out.str.assign(a[0].str, 0, toCount(a[1].num));
}

void right(const Args& a, Value& out) {
    const std::string& s = a[0].str;
    std::size_t n = std::min(toCount(a[1].num), s.size());
    out.type = V::Char;
    out.str.assign(s, s.size() - n, n);
}

template <Side where>
void padded(const Args& a, Value& out) {
    std::string text = asText(a[0]);
    double width = a[1].num;
    char fill = ' ';
    if (a.size() > 2 && !a[2].str.empty()) fill = a[2].str[0];
    setChars(out, pad(std::move(text), width, fill, where));
}

void str(const Args& a, Value& out) {
    double n = a[0].num;
    int width = a.size() > 1 ? toSmall(a[1].num, -1, 255) : 10;
    int dec = a.size() > 2 ? toSmall(a[2].num, -1, 255) : 0;
    setChars(out, formatNumber(n, width, dec));
}

void val(const Args& a, Value& out) {
    setNumber(out, parseNumber(a[0].str));
}

void dtosOf(const Args& a, Value& out) {
    setChars(out, dtos(a[0].num));
}

void dtocOf(const Args& a, Value& out) {
    double jd = a[0].num;
    setChars(out, a.size() > 1 ? dtos(jd) : dtoc(jd));  // DTOC(d, 1) is DTOS
}

void ctodOf(const Args& a, Value& out) {
    out.type = V::Date;
    out.num = ctod(a[0].str);
}

void iif(const Args& a, Value& out) {
    const Value& cond = a[0];
    out = a[cond.type == V::Logical && cond.log ? 1 : 2];
}

// AT() and RAT(): the position of the n-th occurrence of the first text in the second, from
// the left or from the right; 0 when there is none.
template <bool fromRight>
void position(const Args& a, Value& out) {
    const std::string& needle = a[0].str;
    const std::string& hay = a[1].str;
    std::size_t occurrence = a.size() > 2 ? toCount(a[2].num) : 1;
    if (needle.empty() || occurrence == 0) return setNumber(out, 0);
    std::size_t pos = fromRight ? std::string::npos : 0;
    for (std::size_t k = 0; k < occurrence; ++k) {
        if (k > 0) {
            if (fromRight) {
                if (pos == 0) return setNumber(out, 0);
                --pos;
            } else {
                ++pos;
            }
        }
        pos = fromRight ? hay.rfind(needle, pos) : hay.find(needle, pos);
        if (pos == std::string::npos) return setNumber(out, 0);
    }
    setNumber(out, static_cast<double>(pos + 1));
}

void len(const Args& a, Value& out) {
    setNumber(out, static_cast<double>(a[0].str.size()));
}

void empty(const Args& a, Value& out) {
    const Value& v = a[0];
    switch (v.type) {
        case V::Char:
            return setLogical(out, v.str.find_first_not_of(" \t\r\n") == std::string::npos);
        case V::Number:
        case V::Date:
            return setLogical(out, v.num == 0);
        case V::Logical:
            return setLogical(out, !v.log);
        case V::Null:
            return setLogical(out, true);
    }
}

void deleted(const Args& a, Value& out) {
    setLogical(out, a.ctx().record != nullptr && markedDeleted(a.ctx().record));
}

void recno(const Args& a, Value& out) {
    setNumber(out, a.ctx().recno);
}

void space(const Args& a, Value& out) {
    out.type = V::Char;
    out.str.assign(std::min(toCount(a[0].num), kMaxText), ' ');
}

void replicate(const Args& a, Value& out) {
    std::string s = a[0].str;
    std::size_t n = s.empty() ? 0 : toCount(a[1].num);
    if (s.size() * n > kMaxText) err("REPLICATE() result too long");
    out.type = V::Char;
    out.str.clear();
    for (std::size_t k = 0; k < n; ++k)
        out.str += s;
}

void strtran(const Args& a, Value& out) {
    std::string s = a[0].str, what = a[1].str;
    std::string with = a.size() > 2 ? a[2].str : std::string();
    out.type = V::Char;
    if (what.empty()) {
        out.str = std::move(s);
        return;
    }
    out.str.clear();
    std::size_t pos = 0;
    while (true) {
        std::size_t k = s.find(what, pos);
        if (k == std::string::npos) break;
        out.str.append(s, pos, k - pos);
        out.str += with;
        pos = k + what.size();
        if (out.str.size() > kMaxText) err("STRTRAN() result too long");
    }
    out.str.append(s, pos, std::string::npos);
}

// A function of one number (null stays null).
template <double (*Op)(double)>
void numeric(const Args& a, Value& out) {
    const Value& v = a[0];
    if (v.type == V::Null) return setNull(out);
    setNumber(out, Op(v.num));
}

double integer(double x) {
    return std::trunc(x);
}

double absolute(double x) {
    return std::fabs(x);
}

void rounded(const Args& a, Value& out) {
    double x = a[0].num;
    double scale = std::pow(10.0, a[1].num);
    double r = std::round(std::fabs(x) * scale * (1 + 4 * 2.220446049250313e-16)) / scale;
    setNumber(out, x < 0 ? -r : r);
}

// MAX() and MIN() of values of one type; null when any is null.
template <bool wantMax>
void extreme(const Args& a, Value& out) {
    out = a[0];
    for (std::size_t i = 1; i < a.size(); ++i) {
        const Value& v = a[i];
        if (anyNull(out, v)) return setNull(out);
        int cmp = compareValues(v, out);
        if (wantMax ? cmp > 0 : cmp < 0) out = v;
    }
}

// BINTOC(): an integer as 1, 2 or 4 bytes, most significant first, with the sign bit flipped
// (the form index keys take).
void bintoc(const Args& a, Value& out) {
    double x = a[0].num;
    int size = a.size() > 1 ? toSmall(a[1].num, 0, 8) : 4;
    if (size != 1 && size != 2 && size != 4) err("BINTOC() size must be 1, 2 or 4");
    if (!(std::fabs(x) < 4294967296.0)) err("BINTOC() value out of range");
    auto v = static_cast<std::int64_t>(std::trunc(x));
    std::int64_t lim = std::int64_t{1} << (8 * size - 1);
    if (v < -lim || v >= lim) err("BINTOC() value out of range");
    auto u = static_cast<std::uint64_t>(v + lim);  // sign bit flipped
    out.type = V::Char;
    out.str.assign(static_cast<std::size_t>(size), '\0');
    for (int k = 0; k < size; ++k)
        out.str[static_cast<std::size_t>(k)] =
            static_cast<char>((u >> (8 * (size - 1 - k))) & 0xFF);
}

using K = Kind;
constexpr Builtin kBuiltins[] = {
    // name        args  kinds of the arguments     result     function
    {"UPPER", 1, 1, {K::Char, K::Any, K::Any}, K::Char, nullptr},
    {"LOWER", 1, 1, {K::Char, K::Any, K::Any}, K::Char, nullptr},
    {"ALLTRIM", 1, 1, {K::Char, K::Any, K::Any}, K::Char, reworked<trimBoth>},
    {"SOUNDEX", 1, 1, {K::Char, K::Any, K::Any}, K::Char, reworked<soundex>},
    {"LTRIM", 1, 1, {K::Char, K::Any, K::Any}, K::Char, reworked<trimLeft>},
    {"RTRIM", 1, 1, {K::Char, K::Any, K::Any}, K::Char, reworked<trimRight>},
    {"TRIM", 1, 1, {K::Char, K::Any, K::Any}, K::Char, reworked<trimRight>},
    {"SUBSTR", 2, 3, {K::Char, K::Number, K::Number}, K::Char, substr},
    {"LEFT", 2, 2, {K::Char, K::Number, K::Any}, K::Char, left},
    {"RIGHT", 2, 2, {K::Char, K::Number, K::Any}, K::Char, right},
    {"PADL", 2, 3, {K::Any, K::Number, K::Char}, K::Char, padded<Side::Left>},
    {"PADR", 2, 3, {K::Any, K::Number, K::Char}, K::Char, padded<Side::Right>},
    {"PADC", 2, 3, {K::Any, K::Number, K::Char}, K::Char, padded<Side::Centre>},
    {"STR", 1, 3, {K::Number, K::Number, K::Number}, K::Char, str},
    {"VAL", 1, 1, {K::Char, K::Any, K::Any}, K::Number, val},
    {"DTOS", 1, 1, {K::Date, K::Any, K::Any}, K::Char, dtosOf},
    {"DTOC", 1, 2, {K::Date, K::Any, K::Any}, K::Char, dtocOf},
    {"CTOD", 1, 1, {K::Char, K::Any, K::Any}, K::Date, ctodOf},
    {"IIF", 3, 3, {K::Logical, K::Any, K::Any}, K::Second, iif},
    {"AT", 2, 3, {K::Char, K::Char, K::Number}, K::Number, position<false>},
    {"RAT", 2, 3, {K::Char, K::Char, K::Number}, K::Number, position<true>},
    {"LEN", 1, 1, {K::Char, K::Any, K::Any}, K::Number, len},
    {"EMPTY", 1, 1, {K::Any, K::Any, K::Any}, K::Logical, empty},
    {"DELETED", 0, 0, {K::Any, K::Any, K::Any}, K::Logical, deleted},
    {"RECNO", 0, 0, {K::Any, K::Any, K::Any}, K::Number, recno},
    {"SPACE", 1, 1, {K::Number, K::Any, K::Any}, K::Char, space},
    {"REPLICATE", 2, 2, {K::Char, K::Number, K::Any}, K::Char, replicate},
    {"STRTRAN", 2, 3, {K::Char, K::Char, K::Char}, K::Char, strtran},
    {"INT", 1, 1, {K::Number, K::Any, K::Any}, K::Number, numeric<integer>},
    {"ABS", 1, 1, {K::Number, K::Any, K::Any}, K::Number, numeric<absolute>},
    {"ROUND", 2, 2, {K::Number, K::Number, K::Any}, K::Number, rounded},
    {"MAX", 2, 32, {K::Any, K::First, K::First}, K::First, extreme<true>},
    {"MIN", 2, 32, {K::Any, K::First, K::First}, K::First, extreme<false>},
    {"BINTOC", 1, 2, {K::Number, K::Number, K::Any}, K::Char, bintoc},
};

// The value type a kind stands for in a call, or Null for Kind::Any.
ValueType typeOf(Kind k, const std::vector<NodePtr>& args) {
    switch (k) {
        case K::Char:
            return V::Char;
        case K::Number:
            return V::Number;
        case K::Date:
            return V::Date;
        case K::Logical:
            return V::Logical;
        case K::First:
            return args[0]->type;
        case K::Second:
            return args[1]->type;
        case K::Any:
            break;
    }
    return V::Null;
}

}  // namespace

const Builtin* findBuiltin(std::string_view name) {
    const std::string upper = ascii::upper(std::string(name));
    for (const Builtin& b : kBuiltins)
        if (upper == b.name) return &b;
    const Builtin* found = nullptr;
    if (upper.size() >= 4) {
        for (const Builtin& b : kBuiltins) {
            if (b.name.substr(0, upper.size()) == upper) {
                if (found) err("function " + upper + "() is ambiguous");
                found = &b;
            }
        }
    }
    return found;
}

ValueType resultType(const Builtin& fn, const std::vector<NodePtr>& args) {
    const std::string name(fn.name);
    const std::size_t n = args.size();
    if (n < fn.minArgs || n > fn.maxArgs)
        err(name + "() takes " + std::to_string(fn.minArgs) +
            (fn.maxArgs != fn.minArgs ? " to " + std::to_string(fn.maxArgs) : "") +
            " arguments, not " + std::to_string(n));
    for (std::size_t i = 0; i < n; ++i) {
        const Kind k = fn.args[std::min<std::size_t>(i, fn.args.size() - 1)];
        if (k == K::Any) continue;
        const ValueType want = typeOf(k, args);
        if (args[i]->type != want && args[i]->type != V::Null)
            err("argument " + std::to_string(i + 1) + " of " + name + "() must be " +
                typeName(want) + ", not " + typeName(args[i]->type));
    }
    return typeOf(fn.result, args);
}

}  // namespace xbase::expr

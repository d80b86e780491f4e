#include "xbase/value.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "xbase/ascii.h"

namespace xbase {

const char* typeName(ValueType t) {
    switch (t) {
        case ValueType::Null:
            return "null";
        case ValueType::Char:
            return "character";
        case ValueType::Number:
            return "numeric";
        case ValueType::Date:
            return "date";
        case ValueType::Logical:
            return "logical";
    }
    return "?";
}

std::int32_t julianDay(int y, int m, int d) {
    int a = (14 - m) / 12;
    int yy = y + 4800 - a;
    int mm = m + 12 * a - 3;
    return d + (153 * mm + 2) / 5 + 365 * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
}

void civilFromJulian(std::int32_t jd, int& year, int& month, int& day) {
    // In 64 bits: any stored day number, however far off (a field of blanks, say), converts.
    const std::int64_t a = std::int64_t{jd} + 32044;
    const std::int64_t b = (4 * a + 3) / 146097;
    const std::int64_t c = a - 146097 * b / 4;
    const std::int64_t d = (4 * c + 3) / 1461;
    const std::int64_t e = c - 1461 * d / 4;
    const std::int64_t m = (5 * e + 2) / 153;
    day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
    month = static_cast<int>(m + 3 - 12 * (m / 10));
    year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

std::int32_t julianFromDtos(std::string_view s) {
    if (s.size() < 8) return 0;
    int v[8];
    for (int i = 0; i < 8; ++i) {
        char c = s[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') return 0;
        v[i] = c - '0';
    }
    int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
    int m = v[4] * 10 + v[5];
    int d = v[6] * 10 + v[7];
    if (m < 1 || m > 12 || d < 1 || d > 31) return 0;
    return julianDay(y, m, d);
}

namespace {

struct DateFormat {
    char order[3] = {'M', 'D', 'Y'};
    char separator = '/';
    bool century = true;
};

DateFormat& dateFormat() {
    static DateFormat f;
    return f;
}

// A day number a calendar date can have (past year 9999 none is written, nor can one be).
bool calendarDay(double jd) {
    return jd > 0 && jd <= 5373484;  // 9999-12-31
}

}  // namespace

std::string dtos(double jd) {
    if (!calendarDay(jd)) return std::string(8, ' ');
    int y, m, d;
    civilFromJulian(static_cast<std::int32_t>(jd), y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", y % 10000, m, d);
    return buf;
}

std::string dtoc(double jd) {
    const DateFormat& f = dateFormat();
    int width = f.century ? 10 : 8;
    if (!calendarDay(jd)) {
        std::string blank(static_cast<std::size_t>(width), ' ');
        blank[2] = f.separator;
        blank[5] = f.separator;
        return blank;
    }
    int y, m, d;
    civilFromJulian(static_cast<std::int32_t>(jd), y, m, d);
    std::string out;
    for (int i = 0; i < 3; ++i) {
        char buf[16];
        if (f.order[i] == 'D') std::snprintf(buf, sizeof buf, "%02d", d);
        if (f.order[i] == 'M') std::snprintf(buf, sizeof buf, "%02d", m);
        if (f.order[i] == 'Y') {
            if (f.century)
                std::snprintf(buf, sizeof buf, "%04d", y % 10000);
            else
                std::snprintf(buf, sizeof buf, "%02d", y % 100);
        }
        if (i > 0) out += f.separator;
        out += buf;
    }
    return out;
}

double ctod(std::string_view s) {
    int parts[3] = {0, 0, 0};
    int n = 0;
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (n >= 3) return 0;
            if (parts[n] > 99999) return 0;  // no date part has that many digits
            parts[n] = parts[n] * 10 + (c - '0');
            digit = true;
        } else if (digit) {
            ++n;
            digit = false;
        }
    }
    if (digit) ++n;
    if (n != 3) return 0;
    const DateFormat& f = dateFormat();
    int y = 0, m = 0, d = 0;
    for (int i = 0; i < 3; ++i) {
        if (f.order[i] == 'D') d = parts[i];
        if (f.order[i] == 'M') m = parts[i];
        if (f.order[i] == 'Y') y = parts[i];
    }
    if (y < 100) y += y < 50 ? 2000 : 1900;
    if (m < 1 || m > 12 || d < 1 || d > 31) return 0;
    int cy, cm, cd;
    std::int32_t jd = julianDay(y, m, d);
    civilFromJulian(jd, cy, cm, cd);
    if (cm != m) return 0;
    return jd;
}

void setDateFormat(std::string_view format) {
    DateFormat f;
    int n = 0;
    bool sepSet = false;
    int yCount = 0;
    char last = 0;
    for (char c : format) {
        char u = ascii::upper(c);
        if (u == 'C') u = 'Y';
        if (u == 'D' || u == 'M' || u == 'Y') {
            if (u == 'Y') ++yCount;
            if (u != last && n < 3) f.order[n++] = u;
            last = u;
        } else if (!sepSet) {
            f.separator = c;
            sepSet = true;
        }
    }
    if (n != 3) return;
    f.century = yCount >= 4;
    dateFormat() = f;
}

std::string formatNumber(double value, int width, int decimals) {
    if (width <= 0) return {};
    if (decimals < 0) decimals = 0;
    for (int dec = decimals; dec >= 0; --dec) {
        double scale = std::pow(10.0, dec);
        double r = std::round(std::fabs(value) * scale * (1 + 4 * 2.220446049250313e-16)) / scale;
        if (value < 0) r = -r;
        if (r == 0) r = 0;  // no "-0"
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.*f", dec, r);
        std::string s(buf);
        if (static_cast<int>(s.size()) <= width) {
            return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
        }
        if (dec == 0) break;
        // Without decimals the integer part alone must fit.
        if (dec > 0 && static_cast<int>(s.size()) - dec - 1 > width) break;
    }
    return std::string(static_cast<std::size_t>(width), '*');
}

namespace {

// The common shape of a stored number, "  -123.45": at most 15 digits, so that the digits as
// an integer and the power of ten are exact doubles and their quotient is the correctly
// rounded value, the same double strtod gives. nullopt for any other shape.
std::optional<double> parsePlainNumber(std::string_view s) {
    static const double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::size_t i = 0, n = s.size();
    while (i < n && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    std::uint64_t mantissa = 0;
    int digits = 0, decimals = -1;
    for (; i < n; ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            if (++digits > 15) return std::nullopt;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            if (decimals >= 0) ++decimals;
        } else if (c == '.' && decimals < 0) {
            decimals = 0;
        } else {
            break;
        }
    }
    for (; i < n; ++i)
        if (s[i] != ' ') return std::nullopt;  // exponents and the like: the general way
    if (digits == 0) return std::nullopt;
    double v = static_cast<double>(mantissa);
    if (decimals > 0) v /= kPow10[decimals];
    return negative ? -v : v;
}

}  // namespace

double parseNumber(std::string_view s) {
    if (auto plain = parsePlainNumber(s)) return *plain;
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    std::string digits;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) digits += s[i++];
    bool any = false, dot = false;
    while (i < s.size()) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            any = true;
        } else if (c == '.' && !dot) {
            dot = true;
        } else if ((c == 'e' || c == 'E') && any) {
            std::size_t j = i + 1;
            if (j < s.size() && (s[j] == '-' || s[j] == '+')) ++j;
            if (j < s.size() && s[j] >= '0' && s[j] <= '9') {
                digits += s.substr(i, j - i);
                i = j;
                continue;
            }
            break;
        } else {
            break;
        }
        digits += c;
        ++i;
    }
    if (!any) return 0;
    return std::strtod(digits.c_str(), nullptr);
}

}  // namespace xbase

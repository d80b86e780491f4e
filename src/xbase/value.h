#pragma once

// The values of the xBase expression language and the conversions between them and text:
// numbers as STR() and VAL() see them, dates as DTOS(), DTOC() and CTOD() do.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace xbase {

// The kind of a value. Null is the value of a nullable field that holds none (and of what is
// made of it); an expression's type is Null only where it is made of such values alone.
enum class ValueType { Null, Char, Number, Date, Logical };

// "character", "numeric", ...: how messages name a kind.
const char* typeName(ValueType t);

// A value of the xBase expression language. Character values are single-byte text; dates
// are Julian day numbers, 0 for the empty date.
struct Value {
    ValueType type = ValueType::Null;
    std::string str;
    double num = 0;
    bool log = false;

    static Value chars(std::string s) {
        Value v;
        v.type = ValueType::Char;
        v.str = std::move(s);
        return v;
    }
    static Value number(double n) {
        Value v;
        v.type = ValueType::Number;
        v.num = n;
        return v;
    }
    static Value date(double jd) {
        Value v;
        v.type = ValueType::Date;
        v.num = jd;
        return v;
    }
    static Value logical(bool b) {
        Value v;
        v.type = ValueType::Logical;
        v.log = b;
        return v;
    }
};

// STR() as xBase formats numbers: right-aligned in `width`, `decimals` places, asterisks when
// the number does not fit.
std::string formatNumber(double value, int width, int decimals);
// VAL(): the number at the start of the text, 0 when there is none.
double parseNumber(std::string_view s);

// Julian day numbers, as xBase stores dates in keys and T fields.
std::int32_t julianDay(int year, int month, int day);
void civilFromJulian(std::int32_t jd, int& year, int& month, int& day);
// "YYYYMMDD" to a Julian day number; 0 for a blank or invalid date.
std::int32_t julianFromDtos(std::string_view s);

// The date format of DTOC and CTOD ("MM/dd/yyyy" until set): the order of day, month and year
// as the letters d, M and y (or C for the century) stand in it, the first other character as
// the separator, and four or more year letters for the century. A format without all three
// parts is ignored.
void setDateFormat(std::string_view format);
// DTOS(): "YYYYMMDD", eight blanks for a day no calendar date has.
std::string dtos(double jd);
// DTOC(): the date in the date format; blanks and separators for a day no calendar date has.
std::string dtoc(double jd);
// CTOD(): the date a text in the date format stands for (a two-digit year before 50 in this
// century, else in the last); 0 for anything else.
double ctod(std::string_view s);

}  // namespace xbase

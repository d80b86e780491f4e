#pragma once

// The words of an xBase expression: numbers, quoted strings, {dates}, names, operators and the
// dotted words (.AND. .T. ...), one token after another.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace xbase::expr {

enum class Tok {
    End,
    Number,
    String,
    Date,
    Ident,
    Op,
    LParen,
    RParen,
    Comma,
    True,
    False,
    And,
    Or,
    Not
};

struct Token {
    Tok kind = Tok::End;
    std::string text;  // an operator ("<>" for "#", "!=" and "<>"), a name, a string's content
    double num = 0;
};

// The tokens of a whole expression, ending with Tok::End. An alias before a field ("alias.field",
// "alias->field") names the bound table and is dropped. Errors: err().
std::vector<Token> tokens(std::string_view text);

}  // namespace xbase::expr

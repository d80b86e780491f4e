#include "xbase/expr_lexer.h"

#include <cstdlib>

#include "xbase/ascii.h"
#include "xbase/expr_tree.h"

namespace xbase::expr {

namespace {

using ascii::upper;

bool identStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}
bool identChar(char c) {
    return identStart(c) || (c >= '0' && c <= '9');
}

class Lexer {
  public:
    explicit Lexer(std::string_view s) : s_(s) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            skipBlanks();
            if (i_ >= s_.size()) break;
            out.push_back(next());
        }
        out.push_back(Token{});
        return out;
    }

  private:
    void skipBlanks() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
            ++i_;
    }

    // A word between dots: .AND. .OR. .NOT. .T. .F. .Y. .N.
    bool dotWord(Token& t) {
        std::size_t j = i_ + 1;
        while (j < s_.size() && identChar(s_[j]))
            ++j;
        if (j >= s_.size() || s_[j] != '.' || j == i_ + 1) return false;
        std::string w = upper(std::string(s_.substr(i_ + 1, j - i_ - 1)));
        if (w == "AND")
            t.kind = Tok::And;
        else if (w == "OR")
            t.kind = Tok::Or;
        else if (w == "NOT")
            t.kind = Tok::Not;
        else if (w == "T" || w == "Y")
            t.kind = Tok::True;
        else if (w == "F" || w == "N")
            t.kind = Tok::False;
        else
            return false;
        i_ = j + 1;
        return true;
    }

    Token next() {
        const char c = s_[i_];
        Token t;
        if (c == '.' && dotWord(t)) return t;
        if ((c >= '0' && c <= '9') || (c == '.' && digitAt(i_ + 1))) return number();
        if (c == '\'' || c == '"' || c == '[') return quoted(c == '[' ? ']' : c);
        if (c == '{') return date();
        if (identStart(c)) return name();
        return symbol();
    }

    bool digitAt(std::size_t i) const { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; }

    Token number() {
        Token t;
        std::size_t j = i_;
        while (digitAt(j))
            ++j;
        if (j < s_.size() && s_[j] == '.' && digitAt(j + 1)) {
            ++j;
            while (digitAt(j))
                ++j;
        } else if (j < s_.size() && s_[j] == '.' && !(j + 1 < s_.size() && identStart(s_[j + 1]))) {
            ++j;  // "5." is a number
        }
        t.kind = Tok::Number;
        t.text = std::string(s_.substr(i_, j - i_));
        t.num = std::strtod(t.text.c_str(), nullptr);
        i_ = j;
        return t;
    }

    // A string in quotes or brackets; a quote doubled inside a quoted string stands for the
    // quote itself.
    Token quoted(char close) {
        Token t;
        t.kind = Tok::String;
        std::size_t j = i_ + 1;
        while (true) {
            std::size_t k = s_.find(close, j);
            if (k == std::string_view::npos) err("a string is not closed");
            t.text.append(s_.substr(j, k - j));
            if (close != ']' && k + 1 < s_.size() && s_[k + 1] == close) {
                t.text += close;
                j = k + 2;
                continue;
            }
            i_ = k + 1;
            return t;
        }
    }

    Token date() {
        std::size_t j = s_.find('}', i_ + 1);
        if (j == std::string_view::npos) err("a date is not closed");
        Token t;
        t.kind = Tok::Date;
        t.text = std::string(s_.substr(i_ + 1, j - i_ - 1));
        i_ = j + 1;
        return t;
    }

    Token name() {
        std::size_t j = i_;
        while (j < s_.size() && identChar(s_[j]))
            ++j;
        // An alias: "alias.field" or "alias->field"; the alias names this table.
        if (j + 1 < s_.size() && s_[j] == '-' && s_[j + 1] == '>') {
            i_ = j + 2;
            skipBlanks();
            if (i_ >= s_.size() || !identStart(s_[i_])) err("a field name must follow '->'");
            return next();
        }
        if (j < s_.size() && s_[j] == '.' && j + 1 < s_.size() && identStart(s_[j + 1])) {
            std::size_t save = i_;
            i_ = j;
            Token probe;
            if (!dotWord(probe)) {
                i_ = j + 1;
                return next();
            }
            i_ = save;
        }
        Token t;
        t.kind = Tok::Ident;
        t.text = std::string(s_.substr(i_, j - i_));
        i_ = j;
        return t;
    }

    // An operator or a punctuation mark.
    Token symbol() {
        const char c = s_[i_++];
        Token t;
        t.kind = Tok::Op;
        auto follows = [&](char next) {
            if (i_ >= s_.size() || s_[i_] != next) return false;
            ++i_;
            return true;
        };
        switch (c) {
            case '(':
                t.kind = Tok::LParen;
                return t;
            case ')':
                t.kind = Tok::RParen;
                return t;
            case ',':
                t.kind = Tok::Comma;
                return t;
            case '!':
                if (follows('=')) {
                    t.text = "<>";
                    return t;
                }
                t.kind = Tok::Not;
                return t;
            case '=':
                t.text = "=";
                if (follows('=')) {
                    t.text = "==";
                } else if (i_ < s_.size() && (s_[i_] == '>' || s_[i_] == '<')) {
                    // FoxPro takes "=>" and "=<" for ">=" and "<=".
                    t.text = std::string(1, s_[i_++]) + "=";
                }
                return t;
            case '<':
                t.text = "<";
                if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == '>')) t.text += s_[i_++];
                return t;
            case '>':
                t.text = follows('=') ? ">=" : ">";
                return t;
            case '#':
                t.text = "<>";
                return t;
            case '*':
                t.text = follows('*') ? "^" : "*";
                return t;
            case '+':
            case '-':
            case '/':
            case '%':
            case '^':
            case '$':
                t.text = std::string(1, c);
                return t;
            default:
                err(std::string("unexpected character '") + c + "'");
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::vector<Token> tokens(std::string_view text) {
    return Lexer(text).run();
}

}  // namespace xbase::expr

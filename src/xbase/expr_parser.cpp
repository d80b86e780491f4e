// The parser of the xBase expression language: tokens (expr_lexer.h) into the compiled tree
// (expr_tree.h), each node typed as it is built, so that a wrong type is an error of the
// compile, not of an evaluation.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "xbase/ascii.h"
#include "xbase/codepage.h"
#include "xbase/dbf.h"
#include "xbase/error.h"
#include "xbase/expr.h"
#include "xbase/expr_functions.h"
#include "xbase/expr_lexer.h"
#include "xbase/expr_tree.h"

namespace xbase {

namespace {

using namespace expr;
using ascii::upper;

// What a compile binds to: the table whose fields the names are, which text the expression
// sees, and the case tables of its code page (UPPER() and LOWER()).
struct CompileEnv {
    const Table* table;
    TextMode mode;
    const unsigned char* upper;
    const unsigned char* lower;
};

class Parser {
  public:
    Parser(std::vector<Token> toks, const CompileEnv& env) : t_(std::move(toks)), env_(env) {}

    NodePtr parse() {
        NodePtr n = orExpr();
        if (t_[p_].kind != Tok::End) err("unexpected '" + describe(t_[p_]) + "'");
        return n;
    }

  private:
    static std::string describe(const Token& t) {
        switch (t.kind) {
            case Tok::End:
                return "end";
            case Tok::And:
                return ".AND.";
            case Tok::Or:
                return ".OR.";
            case Tok::Not:
                return ".NOT.";
            case Tok::True:
                return ".T.";
            case Tok::False:
                return ".F.";
            case Tok::LParen:
                return "(";
            case Tok::RParen:
                return ")";
            case Tok::Comma:
                return ",";
            default:
                return t.text;
        }
    }
    const Token& peek() const { return t_[p_]; }
    bool isOp(const char* op) const { return peek().kind == Tok::Op && peek().text == op; }
    void expect(Tok k, const char* what) {
        if (peek().kind != k)
            err(std::string("expected ") + what + " before '" + describe(peek()) + "'");
        ++p_;
    }

    static void wantType(const NodePtr& n, ValueType t, const char* op) {
        if (n->type != t && n->type != ValueType::Null)
            err(std::string("operator ") + op + " needs " + typeName(t) + " operands, not " +
                typeName(n->type));
    }

    // Nesting (parentheses, arguments, signs) deep enough to overflow the stack is refused.
    struct Deeper {
        explicit Deeper(int& depth) : d(depth) {
            if (++d > 200) err("the expression is nested too deeply");
        }
        ~Deeper() { --d; }
        int& d;
    };
    NodePtr orExpr() {
        Deeper deeper(depth_);
        NodePtr l = andExpr();
        while (peek().kind == Tok::Or) {
            ++p_;
            NodePtr r = andExpr();
            wantType(l, ValueType::Logical, ".OR.");
            wantType(r, ValueType::Logical, ".OR.");
            l = std::make_shared<Logic>(false, l, r);
        }
        return l;
    }
    NodePtr andExpr() {
        NodePtr l = notExpr();
        while (peek().kind == Tok::And) {
            ++p_;
            NodePtr r = notExpr();
            wantType(l, ValueType::Logical, ".AND.");
            wantType(r, ValueType::Logical, ".AND.");
            l = std::make_shared<Logic>(true, l, r);
        }
        return l;
    }
    NodePtr notExpr() {
        if (peek().kind == Tok::Not) {
            ++p_;
            NodePtr x = notExpr();
            wantType(x, ValueType::Logical, ".NOT.");
            return std::make_shared<Not>(x);
        }
        return relExpr();
    }
    NodePtr relExpr() {
        NodePtr l = addExpr();
        static const std::pair<const char*, CompareOp> ops[] = {
            {"=", CompareOp::Eq},  {"==", CompareOp::ExactEq}, {"<>", CompareOp::Ne},
            {"<", CompareOp::Lt},  {">", CompareOp::Gt},       {"<=", CompareOp::Le},
            {">=", CompareOp::Ge}, {"$", CompareOp::Contains}};
        while (peek().kind == Tok::Op) {
            const CompareOp* found = nullptr;
            for (const auto& [text, op] : ops)
                if (peek().text == text) found = &op;
            if (!found) break;
            std::string opText = peek().text;
            ++p_;
            NodePtr r = addExpr();
            if (*found == CompareOp::Contains) {
                wantType(l, ValueType::Char, "$");
                wantType(r, ValueType::Char, "$");
            } else if (l->type != r->type && l->type != ValueType::Null &&
                       r->type != ValueType::Null) {
                err("cannot compare " + std::string(typeName(l->type)) + " with " +
                    typeName(r->type) + " by " + opText);
            }
            l = std::make_shared<Compare>(*found, l, r);
        }
        return l;
    }
    NodePtr addExpr() {
        NodePtr l = mulExpr();
        while (isOp("+") || isOp("-")) {
            const char op = peek().text[0];
            const ArithOp arith = op == '+' ? ArithOp::Add : ArithOp::Subtract;
            ++p_;
            NodePtr r = mulExpr();
            ValueType a = l->type, b = r->type;
            if (a == ValueType::Char && b == ValueType::Char) {
                l = std::make_shared<Arith>(
                    op == '+' ? ArithOp::Concat : ArithOp::ConcatMovingBlanks, l, r,
                    ValueType::Char);
            } else if (a == ValueType::Number && b == ValueType::Number) {
                l = std::make_shared<Arith>(arith, l, r, ValueType::Number);
            } else if (a == ValueType::Date && b == ValueType::Number) {
                l = std::make_shared<Arith>(arith, l, r, ValueType::Date);
            } else if (op == '+' && a == ValueType::Number && b == ValueType::Date) {
                l = std::make_shared<Arith>(arith, l, r, ValueType::Date);
            } else if (op == '-' && a == ValueType::Date && b == ValueType::Date) {
                l = std::make_shared<Arith>(arith, l, r, ValueType::Number);
            } else {
                err(std::string("operator ") + op + " cannot combine " + typeName(a) + " and " +
                    typeName(b));
            }
        }
        return l;
    }
    NodePtr mulExpr() {
        NodePtr l = powExpr();
        while (isOp("*") || isOp("/") || isOp("%")) {
            const char op = peek().text[0];
            ++p_;
            NodePtr r = powExpr();
            wantType(l, ValueType::Number, std::string(1, op).c_str());
            wantType(r, ValueType::Number, std::string(1, op).c_str());
            l = std::make_shared<Arith>(op == '*'   ? ArithOp::Multiply
                                        : op == '/' ? ArithOp::Divide
                                                    : ArithOp::Modulo,
                                        l, r, ValueType::Number);
        }
        return l;
    }
    NodePtr powExpr() {
        NodePtr l = unary();
        if (isOp("^")) {
            ++p_;
            NodePtr r = powExpr();
            wantType(l, ValueType::Number, "^");
            wantType(r, ValueType::Number, "^");
            l = std::make_shared<Arith>(ArithOp::Power, l, r, ValueType::Number);
        }
        return l;
    }
    NodePtr unary() {
        Deeper deeper(depth_);
        if (isOp("-")) {
            ++p_;
            NodePtr x = unary();
            wantType(x, ValueType::Number, "-");
            return std::make_shared<Negate>(x);
        }
        if (isOp("+")) {
            ++p_;
            NodePtr x = unary();
            wantType(x, ValueType::Number, "+");
            return x;
        }
        return primary();
    }
    NodePtr primary() {
        Token t = peek();
        switch (t.kind) {
            case Tok::Number:
                ++p_;
                return std::make_shared<Literal>(Value::number(t.num));
            case Tok::String:
                ++p_;
                return std::make_shared<Literal>(Value::chars(t.text));
            case Tok::True:
                ++p_;
                return std::make_shared<Literal>(Value::logical(true));
            case Tok::False:
                ++p_;
                return std::make_shared<Literal>(Value::logical(false));
            case Tok::Date:
                ++p_;
                return std::make_shared<Literal>(Value::date(dateLiteral(t.text)));
            case Tok::LParen: {
                ++p_;
                NodePtr n = orExpr();
                expect(Tok::RParen, "')'");
                return n;
            }
            case Tok::Ident: {
                ++p_;
                if (peek().kind == Tok::LParen) return call(t.text);
                return field(t.text);
            }
            case Tok::End:
                err("the expression ends too early");
            default:
                err("unexpected '" + describe(t) + "'");
        }
    }

    static double dateLiteral(const std::string& text) {
        std::string s = text;
        s.erase(0, s.find_first_not_of(' '));
        if (s.empty() || s == "/  /" || s == "^") return 0;
        if (s[0] == '^') {
            int y = 0, m = 0, d = 0;
            if (std::sscanf(s.c_str() + 1, "%d-%d-%d", &y, &m, &d) != 3 &&
                std::sscanf(s.c_str() + 1, "%d/%d/%d", &y, &m, &d) != 3)
                err("bad date {" + text + "}");
            if (m < 1 || m > 12 || d < 1 || d > 31) err("bad date {" + text + "}");
            return julianDay(y, m, d);
        }
        double jd = ctod(s);
        if (jd == 0) err("bad date {" + text + "}");
        return jd;
    }

    NodePtr field(const std::string& name) {
        const Field* f = env_.table ? env_.table->field(name) : nullptr;
        if (!f || f->type == '0') err("field " + upper(name) + " does not exist");
        const Translation* t = env_.mode == TextMode::Ansi ? env_.table->toAnsi() : nullptr;
        return std::make_shared<FieldRef>(f, t);
    }

    NodePtr call(const std::string& rawName) {
        const Builtin* fn = findBuiltin(rawName);
        if (!fn) throw ExprError{"the function " + upper(rawName) + "() is unsupported", true};
        ++p_;  // (
        auto node = std::make_shared<Call>();
        if (peek().kind != Tok::RParen) {
            while (true) {
                node->args.push_back(orExpr());
                if (peek().kind != Tok::Comma) break;
                ++p_;
            }
        }
        expect(Tok::RParen, "')'");
        node->type = resultType(*fn, node->args);
        node->fn = fn->fn;
        const std::string_view fname = fn->name;
        if (fname == "STR" && node->args.size() == 3) {
            const auto* field = dynamic_cast<const FieldRef*>(node->args[0].get());
            const auto* w = dynamic_cast<const Literal*>(node->args[1].get());
            const auto* d = dynamic_cast<const Literal*>(node->args[2].get());
            if (field && w && d && (field->f->type == 'N' || field->f->type == 'F') &&
                field->f->nullBit < 0 && w->v.num >= 1 && w->v.num <= 255 && d->v.num >= 0 &&
                d->v.num <= 15 && w->v.num == std::floor(w->v.num) &&
                d->v.num == std::floor(d->v.num))
                return std::make_shared<StrOfField>(node, field->f,
                                                    static_cast<std::size_t>(w->v.num),
                                                    static_cast<std::size_t>(d->v.num));
        }
        if (fname == "UPPER" || fname == "LOWER")
            return std::make_shared<CaseMap>(node->args[0],
                                             fname == "UPPER" ? env_.upper : env_.lower);
        return node;
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
    int depth_ = 0;
    CompileEnv env_;
};

}  // namespace

Expression Expression::compile(std::string_view text, const Table* table, TextMode mode) {
    auto fullText = std::string(text);
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\0'))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\0'))
        trimmed.remove_suffix(1);
    if (trimmed.empty()) fail(code::kExpression, "The expression is empty");
    int cpNumber = kAnsiCodePage;
    if (table && mode == TextMode::Raw) cpNumber = table->codePage();
    const CodePage& cp = CodePage::get(cpNumber);
    // The code page tables live for the whole program, so the tree may keep raw pointers.
    CompileEnv env{table, mode, cp.upperTable(), cp.lowerTable()};
    Expression e;
    try {
        Parser parser(tokens(trimmed), env);
        e.root_ = parser.parse();
    } catch (const ExprError& x) {
        fail(x.unsupported ? code::kUnsupported : code::kExpression,
             "Error in expression '" + fullText + "': " + x.text);
    }
    e.text_ = std::string(trimmed);
    e.type_ = e.root_->type;
    e.table_ = table;
    return e;
}

}  // namespace xbase

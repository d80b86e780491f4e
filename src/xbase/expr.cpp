// A compiled expression evaluated on the records of its table.
#include "xbase/expr.h"

#include "xbase/error.h"
#include "xbase/expr_tree.h"

namespace xbase {

Value Expression::evaluate(const char* record, std::uint32_t recno) const {
    return evaluateRef(record, recno);
}

const Value& Expression::evaluateRef(const char* record, std::uint32_t recno) const {
    if (!root_) fail(code::kExpression, "The expression is empty");
    try {
        return root_->eval(expr::Ctx{table_, record, recno});
    } catch (const expr::ExprError& x) {
        fail(code::kExpression, "Error in expression '" + text_ + "': " + x.text);
    }
}

bool Expression::appendChars(const char* record, std::uint32_t recno, std::string& out) const {
    if (!root_) fail(code::kExpression, "The expression is empty");
    try {
        return root_->appendChars(expr::Ctx{table_, record, recno}, out);
    } catch (const expr::ExprError& x) {
        fail(code::kExpression, "Error in expression '" + text_ + "': " + x.text);
    }
}

namespace {

using expr::Arith;
using expr::ArithOp;
using expr::CaseMap;
using expr::FieldRef;
using Node = Expression::Node;

bool collectKeyFields(const Node* n, std::vector<const Field*>& out) {
    if (const auto* f = dynamic_cast<const FieldRef*>(n)) {
        if (f->type != ValueType::Char) return false;
        out.push_back(f->f);
        return true;
    }
    if (const auto* a = dynamic_cast<const Arith*>(n))
        return a->op == ArithOp::Concat && collectKeyFields(a->l.get(), out) &&
               collectKeyFields(a->r.get(), out);
    if (const auto* m = dynamic_cast<const CaseMap*>(n)) return collectKeyFields(m->x.get(), out);
    return false;
}

}  // namespace

std::optional<std::vector<const Field*>> Expression::keyFields() const {
    std::vector<const Field*> out;
    if (!root_ || !collectKeyFields(root_.get(), out)) return std::nullopt;
    return out;
}

bool Expression::test(const char* record, std::uint32_t recno) const {
    const Value& v = evaluateRef(record, recno);
    if (v.type == ValueType::Null) return false;
    if (v.type != ValueType::Logical)
        fail(code::kExpression, "Error in expression '" + text_ + "': the result is " +
                                    typeName(v.type) + ", not logical");
    return v.log;
}

}  // namespace xbase

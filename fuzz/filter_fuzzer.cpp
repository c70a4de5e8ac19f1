// The filter-expression parser and evaluator: the bytes are an expression (UTF-8), parsed with and without
// ignore-case and evaluated against a few variables.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/core/filter_expr.h"
#include "common/utils/text_conv.h"

namespace {

// Answers four names with fixed values of four types, the last being the largest 64-bit unsigned
// value, and reports any other name as not found.
class Variables : public ExecContext {
 public:
  Value GetVariable(const UTF8String& name, bool& found) override {
    found = true;
    if (name == "status") return Value(std::int64_t{404});
    if (name == "method") return Value(UTF8String("GET"));
    if (name == "ratio") return Value(0.5);
    if (name == "bytes") return Value(std::uint64_t{18446744073709551615ULL});
    found = false;
    return Value();
  }
  // Only index 0 is found, so "user", defined at index 1 below, evaluates as a variable that is
  // not found.
  Value GetIndexedVariable(std::int32_t index, bool& found) override {
    found = index == 0;
    return found ? Value(UTF8String("host1")) : Value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
  // Each expression is parsed twice, once with no flags and once with strict names and ignore-case
  // together.
  for (int flags : {0, ExprParseStrictNames | ExprParseIgnoreCase}) {
    try {
      ExprParseContext context(flags);
      // Constants and indexed variables must be defined in the context before Parse reads the
      // expression.
      ExprParser::DefineConstants(context,
                                  {{"LIMIT", Value(std::int64_t{100})}, {"NAME", Value(UTF8String("x"))}});
      ExprParser::DefineIndexedVariables(context, {{"host", 0}, {"user", 1}});
      std::wistringstream in(text);
      ExprNode::Ptr root = ExprParser::Parse(context, in);
      Variables variables;
      // Evaluated with the variables and then with a null context, the second covering evaluation
      // with no variables at all.
      root->Evaluate(&variables);
      root->Evaluate(nullptr);
    } catch (const std::exception&) {
    }
  }
  return 0;
}

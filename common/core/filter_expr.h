// The filter language: boolean expressions over the named fields of an event, for example
// `level >= 3 and not (kind == 2)`. ExprParser turns a text into a tree of ExprNode objects; a tree is
// evaluated once per event against an ExecContext that supplies the variables. Truth values are the
// integers 0 and 1.
//
// A parse context is used by one thread at a time. A finished tree is immutable and may be evaluated by
// several threads at once, each with its own context.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/utils/text_conv.h"
#include "common/utils/value.h"

// The one error of the language: lexer, parser and evaluation.
class ExprException : public std::runtime_error {
 public:
  explicit ExprException(const std::string& message) : std::runtime_error(message) {}
};

// Token codes. A token of one character uses that character's code.
struct ExprToken {
  enum : std::int32_t {
    Error = 1,
    Identifier = 128,
    IntegerLiteral = 129,
    RealLiteral = 130,
    StringLiteral = 131,
    GreaterEqual = 132,
    LessEqual = 133,
    NotEqual = 134,
    Equal = 135,
    Or = 136,
    And = 137,
    Not = 138,
    End = 139,
  };
};

// Supplies the variables of one evaluation. The caller sets `found` to false before a call; an
// implementation sets it to true when it supplies the value. Borrowed by the evaluation, never deleted
// through this class.
class ExecContext {
 public:
  virtual Value GetVariable(const UTF8String& name, bool& found) = 0;
  virtual Value GetIndexedVariable(std::int32_t index, bool& found) = 0;

 protected:
  ~ExecContext() = default;
};

class ExprNode {
 public:
  typedef std::shared_ptr<ExprNode> Ptr;

  virtual ~ExprNode() = default;
  // `context` may be null: every variable is then undefined. Throws ExprException for the errors of the
  // language; exceptions of the context and Value::BadConversion of a binary compared with another type
  // pass out unchanged.
  virtual Value Evaluate(ExecContext* context) const = 0;
  virtual bool IsString() const { return false; }
};

// A chain of one operator ("a or b or c ...") is a left-deep tree; it is evaluated and destroyed without
// recursing once per link, so that only real nesting costs stack.
class ExprBinOper : public ExprNode {
 public:
  ExprBinOper(Ptr left, Ptr right) : left_(std::move(left)), right_(std::move(right)) {}
  ~ExprBinOper() override;
  const Ptr& left() const { return left_; }
  const Ptr& right() const { return right_; }

 protected:
  Ptr left_;
  Ptr right_;
};

class ExprUnaryOper : public ExprNode {
 public:
  explicit ExprUnaryOper(Ptr operand) : operand_(std::move(operand)) {}
  const Ptr& operand() const { return operand_; }

 protected:
  Ptr operand_;
};

#define NORVANE_EXPR_BINARY(Name)                        \
  class Name : public ExprBinOper {                      \
   public:                                               \
    using ExprBinOper::ExprBinOper;                      \
    Value Evaluate(ExecContext* context) const override; \
  };
NORVANE_EXPR_BINARY(ExprLogOr)
NORVANE_EXPR_BINARY(ExprLogAnd)
NORVANE_EXPR_BINARY(ExprBitOr)
NORVANE_EXPR_BINARY(ExprBitXor)
NORVANE_EXPR_BINARY(ExprBitAnd)
NORVANE_EXPR_BINARY(ExprLT)
NORVANE_EXPR_BINARY(ExprGT)
NORVANE_EXPR_BINARY(ExprLE)
NORVANE_EXPR_BINARY(ExprGE)
NORVANE_EXPR_BINARY(ExprEQ)
NORVANE_EXPR_BINARY(ExprNEQ)
#undef NORVANE_EXPR_BINARY

#define NORVANE_EXPR_UNARY(Name)                         \
  class Name : public ExprUnaryOper {                    \
   public:                                               \
    using ExprUnaryOper::ExprUnaryOper;                  \
    Value Evaluate(ExecContext* context) const override; \
  };
NORVANE_EXPR_UNARY(ExprLogNot)
NORVANE_EXPR_UNARY(ExprBitNot)
NORVANE_EXPR_UNARY(ExprUnaryMinus)
#undef NORVANE_EXPR_UNARY

class ExprVar : public ExprNode {
 public:
  explicit ExprVar(UTF8String name) : name_(std::move(name)) {}
  Value Evaluate(ExecContext* context) const override;
  const UTF8String& name() const { return name_; }

 private:
  UTF8String name_;
};

class ExprIndexedVar : public ExprNode {
 public:
  explicit ExprIndexedVar(std::int32_t index) : index_(index) {}
  Value Evaluate(ExecContext* context) const override;
  std::int32_t index() const { return index_; }

 private:
  std::int32_t index_;
};

class ExprStr : public ExprNode {
 public:
  explicit ExprStr(UTF8String text) : text_(std::move(text)) {}
  Value Evaluate(ExecContext*) const override { return Value(text_); }
  bool IsString() const override { return true; }
  const UTF8String& text() const { return text_; }

 private:
  UTF8String text_;
};

class ExprIntNum : public ExprNode {
 public:
  explicit ExprIntNum(std::int64_t value) : value_(value) {}
  Value Evaluate(ExecContext*) const override { return Value(value_); }
  std::int64_t value() const { return value_; }

 private:
  std::int64_t value_;
};

class ExprUintNum : public ExprNode {
 public:
  explicit ExprUintNum(std::uint64_t value) : value_(value) {}
  Value Evaluate(ExecContext*) const override { return Value(value_); }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_;
};

class ExprRealNum : public ExprNode {
 public:
  explicit ExprRealNum(double value) : value_(value) {}
  Value Evaluate(ExecContext*) const override { return Value(value_); }
  double value() const { return value_; }

 private:
  double value_;
};

// Evaluation helpers shared by the nodes.
std::int64_t ExprEvalInteger(const ExprNode& node, ExecContext* context);
bool ExprEvalBoolean(const ExprNode& node, ExecContext* context);
// -1, 0 or 1. Throws ExprException for values that cannot be compared; a binary left value compared with
// another type throws Value::BadConversion.
int ExprCompareValues(const Value& left, const Value& right);
// An ExprException of the comparison counts as not equal.
bool ExprValuesEqual(const Value& left, const Value& right);
int ExprCompareTexts(const UTF8String& left, const UTF8String& right);
const char* ExprTypeName(Value::Type type);

// Reads tokens from a wide stream. The stream is borrowed for the duration of one parse.
class ExprLexer {
 public:
  ExprLexer();

  void SetStream(std::basic_istream<wchar_t>& input);
  // Reads the next token into the current token; throws ExprException on a lexical error.
  void NextToken();

  std::int32_t token() const { return token_; }
  const UTF8String& token_text() const { return token_text_; }
  std::int64_t integer_value() const { return integer_value_; }
  double real_value() const { return real_value_; }

 private:
  [[noreturn]] void Fail(const char* message);
  void ReadString();
  void ReadIdentifier(wchar_t first);
  void ReadNumber(wchar_t first);

  std::basic_istream<wchar_t>* input_ = nullptr;
  std::int32_t token_ = 0;
  UTF8String token_text_;
  std::int64_t integer_value_ = 0;
  double real_value_ = 0;
  std::map<UTF8String, std::int32_t> keywords_;
};

enum ExprParseFlags {
  ExprParseStrictNames = 1,
  ExprParseIgnoreCase = 2,
};

// The parser state that a caller owns: the lexer, named constants and indexed variables, and options.
class ExprParseContext : public ExprLexer {
 public:
  explicit ExprParseContext(int flags);

  std::map<UTF8String, Value> constants;
  std::map<UTF8String, std::int32_t> indexed_variables;
  bool strict_names;
  bool ignore_case;
};

class ExprParser {
 public:
  // Expressions nested deeper than this (parentheses and prefix operators, or levels of the tree that
  // evaluation recurses into; a chain of one operator counts as one level) are refused, so that
  // parsing, evaluation and destruction never exhaust the stack.
  static constexpr int kMaxDepth = 256;

  // Returns the root of the tree; throws ExprException at the first error.
  static ExprNode::Ptr Parse(ExprParseContext& context, std::basic_istream<wchar_t>& input);
  // Replace the context's names; with ignore case, names equal after lower-casing throw ExprException.
  static void DefineConstants(ExprParseContext& context, const std::map<UTF8String, Value>& constants);
  static void DefineIndexedVariables(ExprParseContext& context,
                                     const std::map<UTF8String, std::int32_t>& variables);
  // With ignore case, lowers A to Z and drops invalid UTF-8; otherwise the name unchanged.
  static UTF8String NormalizeName(const ExprParseContext& context, const UTF8String& name);
  // The literal node of a constant; throws ExprException for an empty, time or binary value.
  static ExprNode::Ptr MakeConstantNode(const Value& value);
};

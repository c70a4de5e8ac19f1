/*
 * Implements the filter language in three stages that share one ExprParseContext. The lexer part
 * reads a wide stream one token at a time into the context's current token, text and numeric
 * value. Parser descends through the precedence levels, calling NextToken after it consumes each
 * token, and builds a tree of ExprNode while bounding its depth. The Evaluate methods then compute
 * a Value against one ExecContext. Constants and indexed variables must be defined on the context
 * before Parse, because names are resolved while parsing. Chains of one operator are flattened
 * into operand lists for evaluation and unlinked in a loop on destruction.
 */
#include "common/core/filter_expr.h"

#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <limits>
#include <vector>

namespace {

typedef std::char_traits<wchar_t> WTraits;

// Integer literals are capped at this value. The most negative int64 therefore cannot be written
// directly, while -9223372036854775807 can, because unary minus folds the literal.
const std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

// Takes int_type so that eof from peek() can be passed in; eof lies outside '0'..'9' and counts as
// no digit.
bool IsDigit(WTraits::int_type c) { return c >= L'0' && c <= L'9'; }
bool IsHexDigit(WTraits::int_type c) {
  return IsDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}
// Characters after the first of an identifier: the single-byte classification, so anything above 255
// ends the identifier.
bool IsIdentifierChar(WTraits::int_type c) {
  return c == L'_' || (c < 256 && std::isalnum(static_cast<int>(c)));
}

std::string OutOfBounds() {
  return "integer constant is out of bounds, max allowed values is " + std::to_string(kMaxInt);
}

// Number conversions of the language that do not throw: Value::ToDouble and Value::ToInt64 without the
// exception on refusal.
bool TryToDouble(const Value& value, double& out) {
  // Conversion follows the type: a uint64 above 2^53 loses precision, and a string must parse in
  // full ("3x" fails). Empty, time and binary values give false.
  switch (value.GetType()) {
    case Value::kDouble:
      out = boost::get<double>(value.GetVariant());
      return true;
    case Value::kInt64:
      out = static_cast<double>(boost::get<std::int64_t>(value.GetVariant()));
      return true;
    case Value::kUInt64:
      out = static_cast<double>(boost::get<std::uint64_t>(value.GetVariant()));
      return true;
    case Value::kString:
      return boost::conversion::try_lexical_convert(value.AsString(), out);
    default:
      return false;
  }
}

// Only int64 values and strings that parse completely as int64 succeed. A double 1.0 or any uint64
// gives false, so such values cannot act as integers or truth values.
bool TryToInt64(const Value& value, std::int64_t& out) {
  switch (value.GetType()) {
    case Value::kInt64:
      out = boost::get<std::int64_t>(value.GetVariant());
      return true;
    case Value::kString:
      return boost::conversion::try_lexical_convert(value.AsString(), out);
    default:
      return false;
  }
}

// The subtraction is done in uint64, so it wraps instead of overflowing. For example, bits 5 gives
// 2^64-5, which converts to int64 -5.
std::int64_t Negate(std::uint64_t bits) { return static_cast<std::int64_t>(std::uint64_t{0} - bits); }

template <typename T>
int Order(const T& left, const T& right) {
  // Uses only operator<, so it works for any ordered type, and maps the result to -1, 0 or 1.
  return left < right ? -1 : (right < left ? 1 : 0);
}

[[noreturn]] void CannotCompare(const Value& left, const Value& right) {
  throw ExprException(std::string("Cannot compare value of type ") + ExprTypeName(left.GetType()) +
                      " to value of type " + ExprTypeName(right.GetType()));
}

// Fallback for pairs without a type-specific rule. When both sides convert to double, including
// numeric strings, they compare as numbers: "10" against "9" gives 1, not the text order. NaN on
// either side always gives -1, so it is never equal. Otherwise two strings compare bytewise.
// Binary on either side is refused. Any remaining pair, such as a string left and a time right,
// compares its UTF-8 renderings.
int CompareByGeneralRule(const Value& left, const Value& right) {
  double l = 0;
  double r = 0;
  if (TryToDouble(left, l) && TryToDouble(right, r)) {
    if (std::isnan(l) || std::isnan(r)) return -1;
    if (l == r) return 0;
    return l > r ? 1 : -1;
  }
  if (left.GetType() == Value::kString && right.GetType() == Value::kString) {
    return ExprCompareTexts(left.AsString(), right.AsString());
  }
  if (left.GetType() == Value::kBinary || right.GetType() == Value::kBinary) CannotCompare(left, right);
  return ExprCompareTexts(left.ToUTF8String(), right.ToUTF8String());
}

// Truth values are int64 1 and 0, so they feed straight back into ExprEvalBoolean and the bitwise
// operators.
Value Truth(bool value) { return Value(std::int64_t{value ? 1 : 0}); }

}  // namespace

// ---- Evaluation

const char* ExprTypeName(Value::Type type) {
  // The table is indexed by the enum value, so its order must follow Value::Type from kEmpty to
  // kBinary. An out-of-range type gets no name.
  static const char* const kNames[] = {"Empty", "double", "int", "uint", "string", "time", "binary"};
  if (type < Value::kEmpty || type > Value::kBinary) return "";
  return kNames[type];
}

// Accepts what TryToInt64 accepts: "42" gives 42, while 4.0 or a uint64 throws ExprException
// naming the type.
std::int64_t ExprEvalInteger(const ExprNode& node, ExecContext* context) {
  const Value value = node.Evaluate(context);
  std::int64_t result = 0;
  if (!TryToInt64(value, result)) {
    throw ExprException(std::string("Cannot convert a value of type '") + ExprTypeName(value.GetType()) +
                        "' to an integer number");
  }
  return result;
}

// Any nonzero integer is true, so the string "0" is false and "7" is true. A non-numeric string
// such as "abc" throws instead of counting as false.
bool ExprEvalBoolean(const ExprNode& node, ExecContext* context) {
  const Value value = node.Evaluate(context);
  std::int64_t result = 0;
  if (!TryToInt64(value, result)) {
    throw ExprException(std::string("Cannot convert a value of type '") + ExprTypeName(value.GetType()) +
                        "' to a boolean value");
  }
  return result != 0;
}

int ExprCompareTexts(const UTF8String& left, const UTF8String& right) {
  // Compares the common prefix bytewise, then the lengths: "ab" against "abc" matches on 2 bytes,
  // and the shorter text gives -1.
  const std::size_t common = std::min(left.size(), right.size());
  // memcmp is skipped at length zero, so an empty text never has its data pointer passed to it.
  const int c = common == 0 ? 0 : std::memcmp(left.data(), right.data(), common);
  if (c != 0) return c < 0 ? -1 : 1;
  return Order(left.size(), right.size());
}

// Dispatches on the left value's type. Pairs without a rule here fall through to
// CompareByGeneralRule: double or string on the left, or an int or uint against anything but int
// or uint. Because dispatch looks only at the left side, the same pair can take different paths
// when swapped.
int ExprCompareValues(const Value& left, const Value& right) {
  const Value::Variant& l = left.GetVariant();
  const Value::Variant& r = right.GetVariant();
  switch (left.GetType()) {
    case Value::kEmpty:
      // Empty equals only empty and sorts below every other value.
      return right.IsEmpty() ? 0 : -1;
    case Value::kInt64:
      if (right.GetType() == Value::kInt64) {
        return Order(boost::get<std::int64_t>(l), boost::get<std::int64_t>(r));
      }
      if (right.GetType() == Value::kUInt64) {
        const std::uint64_t rv = boost::get<std::uint64_t>(r);
        // A uint64 above kMaxInt has no int64 form and is larger than any int64. For example, -1
        // against 2^63 gives -1 without any conversion.
        if (rv > static_cast<std::uint64_t>(kMaxInt)) return -1;
        return Order(boost::get<std::int64_t>(l), static_cast<std::int64_t>(rv));
      }
      break;
    case Value::kUInt64:
      if (right.GetType() == Value::kUInt64) {
        return Order(boost::get<std::uint64_t>(l), boost::get<std::uint64_t>(r));
      }
      if (right.GetType() == Value::kInt64) {
        const std::uint64_t lv = boost::get<std::uint64_t>(l);
        // Mirror of the case above: a uint64 too large for int64 is always the greater side.
        if (lv > static_cast<std::uint64_t>(kMaxInt)) return 1;
        return Order(static_cast<std::int64_t>(lv), boost::get<std::int64_t>(r));
      }
      break;
    case Value::kTime:
      // A time compares only with another time; any other right type throws.
      if (right.GetType() != Value::kTime) CannotCompare(left, right);
      return Order(boost::get<boost::posix_time::ptime>(l), boost::get<boost::posix_time::ptime>(r));
    case Value::kBinary:
      if (right.GetType() != Value::kBinary) right.ToBinary();  // throws Value::BadConversion
      // Binaries support equality only: any difference reports -1, so "<" is true and ">" is false
      // for any two unequal binaries.
      return boost::get<Value::Binary>(l) == boost::get<Value::Binary>(r) ? 0 : -1;
    default:
      break;
  }
  // Reached by double and string left values, and by int or uint left values with a right type
  // other than int or uint.
  return CompareByGeneralRule(left, right);
}

bool ExprValuesEqual(const Value& left, const Value& right) {
  // An incomparable pair, such as a time against an int, is simply unequal here, whereas "<" on
  // the same pair throws. Value::BadConversion from a binary is not caught and still passes out.
  try {
    return ExprCompareValues(left, right) == 0;
  } catch (const ExprException&) {
    return false;
  }
}

Value ExprVar::Evaluate(ExecContext* context) const {
  if (context != nullptr) {
    // found starts false, as ExecContext requires; a null context or a miss both end in the
    // undefined-identifier error.
    bool found = false;
    Value value = context->GetVariable(name_, found);
    if (found) return value;
  }
  throw ExprException("undefined identifier " + name_);
}

Value ExprIndexedVar::Evaluate(ExecContext* context) const {
  if (context != nullptr) {
    bool found = false;
    Value value = context->GetIndexedVariable(index_, found);
    if (found) return value;
  }
  throw ExprException("undefined variable index " + std::to_string(index_));
}

ExprBinOper::~ExprBinOper() {
  // Unlinks the left spine one node at a time; each node's own destructor then finds its left side empty.
  Ptr next = std::move(left_);
  // A node with another owner is not destroyed now, so the walk stops there; it also stops at the
  // first node that is not a binary operator.
  while (next && next.use_count() == 1) {
    auto* binary = dynamic_cast<ExprBinOper*>(next.get());
    if (binary == nullptr) break;
    Ptr left = std::move(binary->left_);
    next = std::move(left);
  }
}

namespace {

// The operands of a chain of Node, leftmost first: the left operand of the lowest link, then every
// link's right operand.
template <typename Node>
std::vector<const ExprNode*> ChainOperands(const Node& top) {
  // Walks left links for as long as the node is a Node. For example, (a or b) or c collects c,
  // then b, then the leaf a, and the reversal gives a, b, c. A right operand that is itself a
  // chain, as in a or (b or c), is not flattened; it evaluates through its own Evaluate.
  std::vector<const ExprNode*> rights;
  const ExprNode* node = &top;
  while (const Node* link = dynamic_cast<const Node*>(node)) {
    rights.push_back(link->right().get());
    node = link->left().get();
  }
  rights.push_back(node);
  return std::vector<const ExprNode*>(rights.rbegin(), rights.rend());
}

template <typename Node>
Value EvaluateLogicalChain(const Node& top, ExecContext* context, bool stop_at) {
  // Short-circuits left to right. Operands after the deciding one are never evaluated, so in `0
  // and x` an undefined x raises no error.
  for (const ExprNode* operand : ChainOperands(top)) {
    if (ExprEvalBoolean(*operand, context) == stop_at) return Truth(stop_at);
  }
  return Truth(!stop_at);
}

template <typename Node, typename Op>
Value EvaluateBitwiseChain(const Node& top, ExecContext* context, Op op) {
  // The vector is never empty, because ChainOperands always pushes the leaf. Every operand is
  // evaluated and must be an integer; for example, 12 & 10 & 9 folds to 8 and then 8.
  const std::vector<const ExprNode*> operands = ChainOperands(top);
  std::int64_t result = ExprEvalInteger(*operands[0], context);
  for (std::size_t i = 1; i < operands.size(); ++i)
    result = op(result, ExprEvalInteger(*operands[i], context));
  return Value(result);
}

}  // namespace

// "or" stops at the first true operand and otherwise yields 0.
Value ExprLogOr::Evaluate(ExecContext* context) const { return EvaluateLogicalChain(*this, context, true); }

// "and" stops at the first false operand and otherwise yields 1.
Value ExprLogAnd::Evaluate(ExecContext* context) const { return EvaluateLogicalChain(*this, context, false); }

Value ExprLogNot::Evaluate(ExecContext* context) const { return Truth(!ExprEvalBoolean(*operand_, context)); }

Value ExprBitOr::Evaluate(ExecContext* context) const {
  return EvaluateBitwiseChain(*this, context, [](std::int64_t a, std::int64_t b) { return a | b; });
}

Value ExprBitXor::Evaluate(ExecContext* context) const {
  return EvaluateBitwiseChain(*this, context, [](std::int64_t a, std::int64_t b) { return a ^ b; });
}

Value ExprBitAnd::Evaluate(ExecContext* context) const {
  return EvaluateBitwiseChain(*this, context, [](std::int64_t a, std::int64_t b) { return a & b; });
}

// Bitwise complement of the int64, so ~0 is -1.
Value ExprBitNot::Evaluate(ExecContext* context) const { return Value(~ExprEvalInteger(*operand_, context)); }

// Integers are negated as int64, so uint 3 becomes int -3. The most negative int64 stays
// unchanged, since 0 - 2^63 wraps to itself. Other types go through TryToDouble: the string "2.5"
// gives the double -2.5, while a time throws.
Value ExprUnaryMinus::Evaluate(ExecContext* context) const {
  const Value value = operand_->Evaluate(context);
  switch (value.GetType()) {
    case Value::kInt64:
      return Value(Negate(static_cast<std::uint64_t>(boost::get<std::int64_t>(value.GetVariant()))));
    case Value::kUInt64:
      return Value(Negate(boost::get<std::uint64_t>(value.GetVariant())));
    default: {
      double number = 0;
      if (!TryToDouble(value, number)) {
        throw ExprException(std::string("Cannot convert a value of type '") + ExprTypeName(value.GetType()) +
                            "' to a numeric");
      }
      return Value(-number);
    }
  }
}

// The right operand is evaluated before the left, so when both fail, the right one's error is the
// one reported. An incomparable pair throws here, unlike in EQ and NEQ.
#define NORVANE_EXPR_COMPARISON(Name, condition)     \
  Value Name::Evaluate(ExecContext* context) const { \
    const Value right = right_->Evaluate(context);   \
    const Value left = left_->Evaluate(context);     \
    const int c = ExprCompareValues(left, right);    \
    return Truth(condition);                         \
  }
// With NaN, CompareByGeneralRule gives -1 in both orders, so x < NaN and NaN < x are both true.
NORVANE_EXPR_COMPARISON(ExprLT, c < 0)
NORVANE_EXPR_COMPARISON(ExprGT, c > 0)
NORVANE_EXPR_COMPARISON(ExprLE, c <= 0)
NORVANE_EXPR_COMPARISON(ExprGE, c >= 0)
#undef NORVANE_EXPR_COMPARISON

Value ExprEQ::Evaluate(ExecContext* context) const {
  const Value right = right_->Evaluate(context);
  const Value left = left_->Evaluate(context);
  return Truth(ExprValuesEqual(left, right));
}

// Incomparable values count as unequal, so a time against an int yields 1 here.
Value ExprNEQ::Evaluate(ExecContext* context) const {
  const Value right = right_->Evaluate(context);
  const Value left = left_->Evaluate(context);
  return Truth(!ExprValuesEqual(left, right));
}

// ---- Lexer

ExprLexer::ExprLexer() : keywords_{{"and", ExprToken::And}, {"or", ExprToken::Or}, {"not", ExprToken::Not}} {}

// token_ 0 means no token has been read yet; NextToken must run before the parser reads token().
// The stream must outlive the parse.
void ExprLexer::SetStream(std::basic_istream<wchar_t>& input) {
  input_ = &input;
  token_ = 0;
}

void ExprLexer::Fail(const char* message) {
  // The token is marked Error before throwing, so the context still reports the failure after the
  // exception.
  token_ = ExprToken::Error;
  throw ExprException(message);
}

void ExprLexer::NextToken() {
  wchar_t c = 0;
  // Formatted extraction skips leading whitespace unless skipws was cleared on the stream; a
  // failed read means end of input.
  if (!(*input_ >> c)) {
    token_ = ExprToken::End;
    return;
  }
  switch (c) {
    case L'!':
      // get() consumes the following character even when it is not '=', so "!x" fails here with
      // '!' and 'x' both read.
      if (input_->get() != L'=') Fail("= character expected");
      token_ = ExprToken::NotEqual;
      return;
    case L'=':
      if (input_->get() != L'=') Fail("= expected");
      token_ = ExprToken::Equal;
      return;
    case L'<':
    case L'>':
      // Only '=' is consumed; after a bare '<' the next character stays for the next token.
      if (input_->peek() == L'=') {
        input_->get();
        token_ = c == L'<' ? ExprToken::LessEqual : ExprToken::GreaterEqual;
      } else {
        token_ = c;
      }
      return;
    case L'&':
    case L'(':
    case L')':
    case L'-':
    case L'^':
    case L'|':
    case L'~':
      token_ = c;
      return;
    case L'"':
      ReadString();
      return;
    default:
      break;
  }
  // The first character may be any letter iswalpha accepts in the current locale, but the
  // following characters are limited by IsIdentifierChar. A number must start with a digit, so
  // ".5" is an invalid character.
  if (c == L'_' || std::iswalpha(static_cast<std::wint_t>(c))) {
    ReadIdentifier(c);
  } else if (IsDigit(c)) {
    ReadNumber(c);
  } else {
    Fail("Invalid character");
  }
}

void ExprLexer::ReadString() {
  std::wstring text;
  for (;;) {
    WTraits::int_type c = input_->get();
    if (c == WTraits::eof()) Fail("unterminated character string");
    if (c == L'"') break;
    if (c == L'\\') {
      c = input_->get();
      if (c == WTraits::eof()) Fail("unterminated character string");
      if (c == L'r') {
        c = L'\r';
      } else if (c == L't') {
        c = L'\t';
      } else if (c == L'n') {
        c = L'\n';
      }
    }
    text += static_cast<wchar_t>(c);
  }
  token_text_ = WideToUtf8(text);
  token_ = ExprToken::StringLiteral;
}

void ExprLexer::ReadIdentifier(wchar_t first) {
  std::wstring text(1, first);
  while (IsIdentifierChar(input_->peek())) text += static_cast<wchar_t>(input_->get());
  token_text_ = WideToUtf8(text);
  // Keyword lookup is exact and ignores ExprParseIgnoreCase, so "AND" is an identifier, not the
  // operator.
  auto keyword = keywords_.find(token_text_);
  token_ = keyword != keywords_.end() ? keyword->second : ExprToken::Identifier;
}

void ExprLexer::ReadNumber(wchar_t first) {
  std::string text(1, static_cast<char>(first));
  // A leading '0' followed by 'x' starts a hex literal. "0x" with no digits yields 0, and a hex
  // literal never takes a point.
  if (first == L'0') {
    const WTraits::int_type next = input_->peek();
    if (next == L'x') {
      text += static_cast<char>(input_->get());
      std::uint64_t value = 0;
      while (IsHexDigit(input_->peek())) {
        const char digit = static_cast<char>(input_->get());
        text += digit;
        const int v = std::isdigit(static_cast<unsigned char>(digit))
                          ? digit - '0'
                          : std::tolower(static_cast<unsigned char>(digit)) - 'a' + 10;
        // value*16+v stays within kMaxInt exactly when value <= (kMaxInt-v)/16 with floor
        // division, so 0x7fffffffffffffff is accepted and any further digit throws.
        if (value > (static_cast<std::uint64_t>(kMaxInt) - static_cast<std::uint64_t>(v)) / 16) {
          token_text_ = text;
          token_ = ExprToken::Error;
          throw ExprException(OutOfBounds());
        }
        value = value * 16 + static_cast<std::uint64_t>(v);
      }
      token_text_ = text;
      integer_value_ = static_cast<std::int64_t>(value);
      token_ = ExprToken::IntegerLiteral;
      return;
    }
  }
  bool has_point = false;
  for (;;) {
    const WTraits::int_type next = input_->peek();
    // At most one point is taken: "1.2.3" reads "1.2" and leaves ".3", which the next call refuses
    // as an invalid character. Letters end the number, so "1e5" reads 1 and then the identifier
    // e5.
    if (IsDigit(next) || (next == L'.' && !has_point)) {
      has_point = has_point || next == L'.';
      text += static_cast<char>(input_->get());
    } else {
      break;
    }
  }
  token_text_ = text;
  if (has_point) {
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed. ERANGE is treated as an error only for overflow to
    // infinity; an underflowing value is kept.
    if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(value))) {
      Fail("Numeric constant is ill formed.");
    }
    real_value_ = value;
    token_ = ExprToken::RealLiteral;
    return;
  }
  std::uint64_t value = 0;
  for (char digit : text) {
    const auto v = static_cast<std::uint64_t>(digit - '0');
    // Same bound as for hex, in base 10: "9223372036854775807" is accepted, "9223372036854775808"
    // throws, and leading zeros as in "007" give 7.
    if (value > (static_cast<std::uint64_t>(kMaxInt) - v) / 10) {
      token_ = ExprToken::Error;
      throw ExprException(OutOfBounds());
    }
    value = value * 10 + v;
  }
  integer_value_ = static_cast<std::int64_t>(value);
  token_ = ExprToken::IntegerLiteral;
}

// ---- Parser

ExprParseContext::ExprParseContext(int flags)
    : strict_names((flags & ExprParseStrictNames) != 0), ignore_case((flags & ExprParseIgnoreCase) != 0) {}

namespace {

const std::string kTooDeep =
    "expression is nested too deeply, max allowed depth is " + std::to_string(ExprParser::kMaxDepth);

// A parsed sub-tree with the number of node levels it has.
struct SubTree {
  ExprNode::Ptr node;
  // A leaf has depth 1; each operator or prefix node adds levels as counted by Join, Chain and
  // Wrap.
  int depth;
};

// The written form of a token that carries no text of its own.
std::string TokenSpelling(std::int32_t token) {
  switch (token) {
    case ExprToken::GreaterEqual:
      return ">=";
    case ExprToken::LessEqual:
      return "<=";
    case ExprToken::NotEqual:
      return "!=";
    case ExprToken::Equal:
      return "==";
    default:
      // Single-character tokens are spelled as that character; tokens outside that range get an
      // empty spelling.
      return token > 0 && token < 128 ? std::string(1, static_cast<char>(token)) : std::string();
  }
}

// Recursive descent over one expression. Counts the nesting of parentheses and prefix operators, and the
// depth of every sub-tree, against ExprParser::kMaxDepth.
class Parser {
 public:
  explicit Parser(ExprParseContext& context) : context_(context) {}

  // Starts at the lowest precedence level, "or".
  SubTree Expression() { return Binary(1); }

 private:
  // Counts the recursion of prefix operators and parentheses, which the tree depth alone does not
  // see: parentheses create no node, and folded minus signs leave a depth of 1. The destructor
  // also undoes the count when an exception unwinds.
  class Nesting {
   public:
    explicit Nesting(int& level) : level_(level) {
      if (++level_ > ExprParser::kMaxDepth) throw ExprException(kTooDeep);
    }
    ~Nesting() { --level_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

   private:
    int& level_;
  };

  template <typename Node>
  static SubTree Join(const SubTree& left, const SubTree& right) {
    // For example, a < b over two leaves has depth 2.
    const int depth = std::max(left.depth, right.depth) + 1;
    if (depth > ExprParser::kMaxDepth) throw ExprException(kTooDeep);
    return SubTree{std::make_shared<Node>(left.node, right.node), depth};
  }

  // A link of a chain of one operator, which evaluation walks without recursing: the chain adds one level
  // over its deepest operand.
  template <typename Node>
  static SubTree Chain(const SubTree& left, const SubTree& right) {
    if (!std::dynamic_pointer_cast<Node>(left.node)) return Join<Node>(left, right);
    // Only right operands cost recursion, so a link reaches no higher than its left chain or its
    // right operand plus one. For example, a or b or c has depth 2, from Join and then max(2,
    // 1+1), and stays at 2 however many links follow.
    const int depth = std::max(left.depth, right.depth + 1);
    if (depth > ExprParser::kMaxDepth) throw ExprException(kTooDeep);
    return SubTree{std::make_shared<Node>(left.node, right.node), depth};
  }

  template <typename Node>
  static SubTree Wrap(const SubTree& operand) {
    // Each prefix operator adds exactly one level.
    if (operand.depth + 1 > ExprParser::kMaxDepth) throw ExprException(kTooDeep);
    return SubTree{std::make_shared<Node>(operand.node), operand.depth + 1};
  }

  static void CheckNotString(const SubTree& operand) {
    // Only string literal nodes are caught, including a parenthesized literal such as ("a"),
    // because parentheses return the inner node. A variable holding a string passes and is checked
    // during evaluation.
    if (operand.node->IsString()) throw ExprException("integer or boolean expression expected");
  }

  // Levels 1 to 5: "or", "and", "|", "^", "&"; level 6 is the comparison.
  SubTree Binary(int level) {
    // The levels form a fixed recursion of six calls, so they need no Nesting count.
    if (level == 6) return Comparison();
    // Indexed by level, so entry 0 is never used.
    static const std::int32_t kOperators[] = {0, ExprToken::Or, ExprToken::And, '|', '^', '&'};
    SubTree left = Binary(level + 1);
    // The loop makes each operator left-associative, which is the shape Chain and ChainOperands
    // rely on.
    while (context_.token() == kOperators[level]) {
      CheckNotString(left);
      context_.NextToken();
      const SubTree right = Binary(level + 1);
      CheckNotString(right);
      switch (level) {
        case 1:
          left = Chain<ExprLogOr>(left, right);
          break;
        case 2:
          left = Chain<ExprLogAnd>(left, right);
          break;
        case 3:
          left = Chain<ExprBitOr>(left, right);
          break;
        case 4:
          left = Chain<ExprBitXor>(left, right);
          break;
        default:
          left = Chain<ExprBitAnd>(left, right);
          break;
      }
    }
    return left;
  }

  // Comparisons chain left to right, so a < b < c compares the 0 or 1 of a < b with c. Each
  // comparison is a Join and adds one level.
  SubTree Comparison() {
    SubTree left = Unary();
    for (;;) {
      const std::int32_t op = context_.token();
      if (op != '<' && op != '>' && op != ExprToken::LessEqual && op != ExprToken::GreaterEqual &&
          op != ExprToken::Equal && op != ExprToken::NotEqual) {
        return left;
      }
      context_.NextToken();
      const SubTree right = Unary();
      switch (op) {
        case '<':
          left = Join<ExprLT>(left, right);
          break;
        case '>':
          left = Join<ExprGT>(left, right);
          break;
        case ExprToken::LessEqual:
          left = Join<ExprLE>(left, right);
          break;
        case ExprToken::GreaterEqual:
          left = Join<ExprGE>(left, right);
          break;
        case ExprToken::Equal:
          left = Join<ExprEQ>(left, right);
          break;
        default:
          left = Join<ExprNEQ>(left, right);
          break;
      }
    }
  }

  SubTree Unary() {
    const std::int32_t op = context_.token();
    if (op != '~' && op != ExprToken::Not && op != '-') return Primary();
    Nesting nesting(nesting_);
    context_.NextToken();
    const SubTree operand = Unary();
    if (op == '~') return Wrap<ExprBitNot>(operand);
    if (op == ExprToken::Not) return Wrap<ExprLogNot>(operand);
    // Minus folds into a literal node, so -5 is the leaf ExprIntNum(-5) of depth 1, and --5 folds
    // back to 5. Constants that became ExprIntNum or ExprRealNum fold too; a uint constant gets an
    // ExprUnaryMinus node.
    if (auto integer = std::dynamic_pointer_cast<ExprIntNum>(operand.node)) {
      return SubTree{std::make_shared<ExprIntNum>(Negate(static_cast<std::uint64_t>(integer->value()))), 1};
    }
    if (auto real = std::dynamic_pointer_cast<ExprRealNum>(operand.node)) {
      return SubTree{std::make_shared<ExprRealNum>(-real->value()), 1};
    }
    return Wrap<ExprUnaryMinus>(operand);
  }

  SubTree Primary() {
    SubTree result;
    // Each case leaves the current token on the primary's last token, and the single NextToken
    // after the switch consumes it; for parentheses, that token is the ')'.
    switch (context_.token()) {
      case '(': {
        Nesting nesting(nesting_);
        context_.NextToken();
        result = Expression();
        if (context_.token() != ')') throw ExprException(") expected");
        break;
      }
      case ExprToken::Identifier:
        result = SubTree{Identifier(), 1};
        break;
      case ExprToken::IntegerLiteral:
        result = SubTree{std::make_shared<ExprIntNum>(context_.integer_value()), 1};
        break;
      case ExprToken::RealLiteral:
        result = SubTree{std::make_shared<ExprRealNum>(context_.real_value()), 1};
        break;
      case ExprToken::StringLiteral:
        result = SubTree{std::make_shared<ExprStr>(context_.token_text()), 1};
        break;
      default:
        throw ExprException("primary expression expected");
    }
    context_.NextToken();
    return result;
  }

  ExprNode::Ptr Identifier() {
    // Constants take precedence over indexed variables of the same name. They are copied into
    // literal nodes, so a later DefineConstants does not change trees already built. Unknown names
    // become ExprVar unless strict names are set. The error message quotes the name as written.
    const UTF8String name = ExprParser::NormalizeName(context_, context_.token_text());
    auto constant = context_.constants.find(name);
    if (constant != context_.constants.end()) return ExprParser::MakeConstantNode(constant->second);
    auto indexed = context_.indexed_variables.find(name);
    if (indexed != context_.indexed_variables.end()) return std::make_shared<ExprIndexedVar>(indexed->second);
    if (context_.strict_names) throw ExprException("unknown variable " + context_.token_text());
    return std::make_shared<ExprVar>(name);
  }

  ExprParseContext& context_;
  int nesting_ = 0;
};

template <typename T>
void DefineNames(ExprParseContext& context, const std::map<UTF8String, T>& given,
                 std::map<UTF8String, T>& target, const char* duplicate) {
  // The target is replaced entirely, so a call with an empty map removes all names. After a
  // duplicate throws, it holds only the names before that point in map order.
  target.clear();
  if (!context.ignore_case) {
    target = given;
    return;
  }
  for (const auto& entry : given) {
    UTF8String name = ExprParser::NormalizeName(context, entry.first);
    // With ignore case, "Level" and "level" both become "level", so the second one throws.
    if (target.count(name) != 0) throw ExprException(duplicate + name);
    target.emplace(std::move(name), entry.second);
  }
}

}  // namespace

ExprNode::Ptr ExprParser::Parse(ExprParseContext& context, std::basic_istream<wchar_t>& input) {
  context.SetStream(input);
  // Primes the first token, which Parser expects to be current.
  context.NextToken();
  Parser parser(context);
  SubTree tree = parser.Expression();
  const std::int32_t token = context.token();
  // Anything left over is an error: "a b" reports b. Token kinds that carry text are quoted with
  // it; the rest are spelled with TokenSpelling.
  if (token != ExprToken::End) {
    const bool has_text = token == ExprToken::Identifier || token == ExprToken::IntegerLiteral ||
                          token == ExprToken::RealLiteral || token == ExprToken::StringLiteral ||
                          token == ExprToken::And || token == ExprToken::Or || token == ExprToken::Not;
    throw ExprException("End of expression expected instead of " +
                        (has_text ? context.token_text() : TokenSpelling(token)));
  }
  return tree.node;
}

void ExprParser::DefineConstants(ExprParseContext& context, const std::map<UTF8String, Value>& constants) {
  // The name is resolved while parsing, so this must be called before Parse for its names to take
  // effect.
  DefineNames(context, constants, context.constants, "duplicated const definition: ");
}

void ExprParser::DefineIndexedVariables(ExprParseContext& context,
                                        const std::map<UTF8String, std::int32_t>& variables) {
  DefineNames(context, variables, context.indexed_variables, "duplicated indexed variable definition: ");
}

UTF8String ExprParser::NormalizeName(const ExprParseContext& context, const UTF8String& name) {
  return context.ignore_case ? ToLowerUtf8(name) : name;
}

// Strings become ExprStr, so a string constant is refused as an operand of "or", "and", "|", "^"
// and "&" at parse time. The error gives the type as its numeric code.
ExprNode::Ptr ExprParser::MakeConstantNode(const Value& value) {
  switch (value.GetType()) {
    case Value::kDouble:
      return std::make_shared<ExprRealNum>(boost::get<double>(value.GetVariant()));
    case Value::kInt64:
      return std::make_shared<ExprIntNum>(boost::get<std::int64_t>(value.GetVariant()));
    case Value::kUInt64:
      return std::make_shared<ExprUintNum>(boost::get<std::uint64_t>(value.GetVariant()));
    case Value::kString:
      return std::make_shared<ExprStr>(value.AsString());
    default:
      throw ExprException("value type " + std::to_string(static_cast<int>(value.GetType())) +
                          " is not supported");
  }
}

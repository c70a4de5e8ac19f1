/*
 * Builds the caret line of a HintStream message by counting columns. column_offset_ says where the
 * input text starts, the hint's column is added to it, and blanks, dashes and carets are written
 * so that the caret lands under the marked character.
 */
#include "common/utils/parser_hints.h"

#include <algorithm>
#include <ostream>

#include "common/utils/logger.h"

namespace {

// Carets beyond this column are brought 38 columns closer behind the arrow.
constexpr std::int64_t kFarColumn = 140;
const wchar_t kArrow[] = L"    ----- see hint on the right ----->";
constexpr std::int64_t kArrowWidth = 38;

}  // namespace

HintStream::HintStream() : column_offset_(Logger::kMessageColumn) {}

HintStream& HintStream::StartInputLine() {
  *this << L'\n' << std::wstring(Logger::kHintIndent, L' ');
  column_offset_ = Logger::kHintIndent;
  return *this;
}

HintStream& HintStream::PrintHint(std::int32_t column, std::uint64_t length, const std::wstring& text) {
  return PrintHint(Hint{column, length, text});
}

HintStream& HintStream::PrintHint(const Hint& hint) {
  *this << std::endl;
  // Example: an offset of 4, column 10 and text "bad" give col 14 and start 14 - 3 - 6 = 5, so
  // five blanks and "bad -----^" put the caret in column 14.
  std::int64_t col = std::max<std::int64_t>(0, std::int64_t{column_offset_} + hint.column);
  std::int64_t start =
      hint.text.empty() ? col : col - static_cast<std::int64_t>(hint.text.size()) - 6;  // 6: " -----"
  std::size_t inner_dashes = hint.length > 1 ? static_cast<std::size_t>(hint.length - 2) : 0;
  // With fewer than four columns free on the left, the text goes right of the caret instead, as
  // "^----- text".
  if (start >= 4) {
    if (start > kFarColumn) {
      *this << kArrow;
      start -= kArrowWidth;
    }
    *this << std::wstring(static_cast<std::size_t>(start), L' ') << hint.text
          << (hint.text.empty() ? L"^" : L" -----^");
    if (hint.length > 1) *this << std::wstring(inner_dashes, L'-') << L'^';
  } else {
    if (col > kFarColumn) {
      *this << kArrow;
      col -= kArrowWidth;
    }
    *this << std::wstring(static_cast<std::size_t>(col), L' ');
    if (hint.length > 1) *this << L'^' << std::wstring(inner_dashes, L'-');
    *this << L"^----- " << hint.text;
  }
  return *this;
}

std::wstring HintStream::Text() const {
  const std::vector<wchar_t>& buffer = vector();
  return std::wstring(buffer.begin(), buffer.end());
}

// Multi-line diagnostics for rejected input: the message, the input on a line of its own and, below it, a
// caret line that marks the place of the error with a short hint.
#pragma once

#include <boost/interprocess/streams/vectorstream.hpp>
#include <cstdint>
#include <string>
#include <vector>

// A wide text stream over an in-memory buffer that composes one such message; the caller logs Text() as one
// statement. The caret line is aligned by counting characters: it starts at the left margin of the log file,
// where the input text starts at the column offset (75, the column of a log line's message text, until
// StartInputLine puts the input on a line of its own). Confined to one thread.
//
// Usage:
//   HintStream hint;
//   hint << L"Parser '" << name << L"' error:";
//   hint.StartInputLine() << input;
//   hint.PrintHint({column, 1, L"unexpected character"});
//   LOG_WARNG(hint.Text());
class HintStream : public boost::interprocess::basic_vectorstream<std::vector<wchar_t>> {
 public:
  struct Hint {
    std::int32_t column;   // zero-based position of the first marked character in the input
    std::uint64_t length;  // characters to mark; 0 and 1 both mark one
    std::wstring text;     // may be empty
  };

  HintStream();

  // Writes a line feed and four blanks; the input text written next stands on a line of its own.
  HintStream& StartInputLine();
  // Writes a line end and the caret line under the input text written before.
  HintStream& PrintHint(const Hint& hint);
  HintStream& PrintHint(std::int32_t column, std::uint64_t length, const std::wstring& text);

  // The text composed so far.
  std::wstring Text() const;

 private:
  std::int32_t column_offset_;
};

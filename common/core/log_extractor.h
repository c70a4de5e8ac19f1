// Cuts the decoded text of a log file into event entries. An entry starts where the event marker (a
// regular expression) matches and runs up to the next match; entries leave in batches through the
// entries handler, each batch with the byte offset in the file just after its last entry, so that the
// owner can bookmark exactly what it has handed over. When extraction stops in the middle of an entry,
// the stream is put back to the first byte of that entry.
//
// Only a line feed ends a line: "^" in the marker matches at the start of the text and after a line feed,
// never after CR, FF, NEL, U+2028 or U+2029 (which the regular-expression library takes for line ends
// too); for the marker these characters read as a vertical tab, except a CR before a line feed.
//
// An entry longer than kMaxEntryChars is delivered in consecutive pieces, cut between characters; each
// piece's batch offset resumes with the next piece. The marker is not looked for at such an offset when
// the object knows it (the last call stopped there); otherwise the text before the first marker there
// is dropped as usual, which keeps a continuation whole only with a marker that matches at any line start,
// such as the default "^".
//
// The owner sets the public members before the first call and may replace the callbacks between calls.
// Extract keeps no other state in the object, runs the callbacks on the calling thread and is
// interruptible (boost::thread interruption) at the start of every pass and during every wait. One thread
// at a time.
#pragma once

#include <boost/regex.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <locale>
#include <memory>
#include <string>

class LogExtractor {
 public:
  typedef std::list<std::wstring> Entries;
  // `resume_offset` is the byte offset in the file just after the batch's last entry: an extraction that
  // starts there yields exactly the entries not yet delivered. -1 when the stream cannot tell positions.
  typedef std::function<void(Entries& entries, std::int64_t resume_offset)> EntriesHandler;
  typedef std::function<bool()> StopCondition;
  typedef std::function<std::chrono::steady_clock::time_point()> Clock;

  static constexpr std::size_t kBufferChars = 32768;
  static constexpr std::size_t kMaxEntryChars = 16384;
  static constexpr std::size_t kBatchEntries = 32;
  // A batch is delivered when an entry is added more than this long after the last delivery.
  static constexpr std::chrono::nanoseconds kBatchInterval{400000001};
  static constexpr std::chrono::milliseconds kRetryWait{200};

  // Reads the stream until no more characters are available now, or until the stop condition holds, and
  // delivers every complete entry. The stream must tell and take byte offsets of the file through its
  // buffer's seeks (a relative seek of 0 gives the offset of the next character to read) and carry a
  // std::codecvt<wchar_t, char, std::mbstate_t> in its locale. Exceptions of the stream, of the entries
  // handler and boost::thread_interrupted pass out; the entries collected before are delivered first and
  // the stream is left at the first entry not delivered.
  void Extract(std::basic_istream<wchar_t>& stream) const;

  boost::wregex event_marker{L"^"};
  EntriesHandler entries_handler;
  StopCondition stop_condition;  // may be empty: never stop
  // The number of waits one read may spend for the rest of a partly written line; a read whose characters
  // end with a line feed does not wait.
  std::uint64_t read_retries = 0;
  // When set, an entry whose text ends inside a line (the data read ends without a line feed, after the
  // waits of read_retries) is kept back like an unfinished one: the stream is put back to its start, and
  // HeldCutLine() tells the owner, who decides when such a line is delivered as it stands (a call with
  // this unset). A writer's line cut between two of its writes then arrives whole.
  bool hold_cut_lines = false;
  Clock clock = &std::chrono::steady_clock::now;

  // Whether the last call kept back an entry that ends inside a line (hold_cut_lines).
  bool HeldCutLine() const { return held_cut_line_; }
  // How many waits of read_retries the extractors of this process have made. Thread-safe.
  static std::uint64_t WaitsMade();

 private:
  // Where the last call left the stream inside an entry it delivered in part; -1 for none.
  mutable std::int64_t continuation_ = -1;
  mutable bool held_cut_line_ = false;
};

// The global locale plus the decoding facet of the character set: "UTF-16LE" and "UTF-16BE" the UTF-16
// facets (byte-order mark consumed), "UTF-8" and any other name the UTF-8 facet.
std::unique_ptr<std::locale> MakeCharsetLocale(const std::wstring& charset);

// The same for a file whose first bytes (up to two) are `file_start`, to be read from any offset: a
// UTF-16 file decodes in the byte order its start decides at every offset, and no byte-order mark is
// looked for where reading starts (a reader from offset 0 skips the mark itself: it decodes to U+FEFF).
// A stored resume offset must be read this way.
std::unique_ptr<std::locale> MakeCharsetLocale(const std::wstring& charset, const std::string& file_start);

// When a followed file's reader delivers a line that its writer has cut between two writes.
#pragma once

#include <chrono>
#include <cstdint>

// A reader whose data ends inside a line keeps that line back (LogExtractor::hold_cut_lines) and reads it
// again, from its first byte, at its next pass: the writer usually writes the rest at once, and a
// copy-and-truncate rotation that comes first leaves the whole line in the copy, which is then read from
// that line's start. A line that stays cut, with the file unchanged, for kHold (far beyond a writer's
// pause between the parts of one line) is delivered as it stands: the last line of a file without a line
// feed still arrives.
class CutLineHold {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHold{5};

  // Before a pass from `position` of a file of `size` bytes: true when the line held there is to be
  // delivered as it stands, because the file has not changed since it was held kHold ago.
  bool Due(std::int64_t position, std::int64_t size, Clock::time_point now) const {
    return held_ && position == position_ && size == size_ && now - since_ >= kHold;
  }
  // After the pass: whether it kept a cut line back at `position` (where the reading stands now) in a file
  // that was `size` bytes long. A line held again in an unchanged file keeps the time it was first held.
  void Note(bool held, std::int64_t position, std::int64_t size, Clock::time_point now) {
    if (held && held_ && position == position_ && size == size_) return;
    held_ = held;
    position_ = position;
    size_ = size;
    since_ = now;
  }
  bool held() const { return held_; }
  // When the held line is due, if the file does not change meanwhile.
  Clock::time_point due() const { return since_ + kHold; }

 private:
  bool held_ = false;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  Clock::time_point since_{};
};

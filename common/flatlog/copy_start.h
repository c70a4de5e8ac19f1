// Where the reading of a copy made by a copy-and-truncate rotation of a followed file starts: the rule
// that both file collectors follow.
#pragma once

#include <cstddef>
#include <cstdint>

// How many of a followed file's contents before its last truncations its reader keeps in mind (where their
// reading ended and the bytes that tell them), so that a copy of one of them is known however late it is
// looked at: a rotation a second for longer than a copy waits to be looked at again.
constexpr std::size_t kCopiedContentsKept = 64;

// `held`: how far the finished copy is known to hold what the followed file's reader read of the copied
// content (its first bytes and the bytes before `held` are those read); `read_end`: how far that reader read
// the content before it found the file truncated; `copy_size`: the copy's length. What the reader read is
// not read again from the copy: the copy starts where that reading ended, or at its own end when it ends
// before (the lines written between the copy and the truncation were read from the followed file alone),
// and never before `held`.
std::uint64_t CopyReadStart(std::uint64_t held, std::uint64_t read_end, std::uint64_t copy_size);

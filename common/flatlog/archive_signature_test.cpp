#include "common/flatlog/archive_signature.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"

extern char** environ;

namespace {

const char* KindName(ArchiveProbe::Kind kind) {
  switch (kind) {
    case ArchiveProbe::kText:
      return "text";
    case ArchiveProbe::kUndecided:
      return "undecided";
    case ArchiveProbe::kArchive:
      return "archive";
  }
  return "?";
}

ArchiveProbe Probe(const std::string& bytes) { return ProbeArchive(bytes.data(), bytes.size()); }

// A tar header of one member as tar writes it: the name, mode, ids, size and time fields, the checksum, the
// type and the magic ("ustar\0" "00", or the older GNU "ustar  \0").
std::string TarHeader(const std::string& name, bool gnu = false) {
  std::string header(512, '\0');
  header.replace(0, name.size(), name);
  header.replace(100, 8, std::string("0000644") + '\0');
  header.replace(108, 8, std::string("0001750") + '\0');
  header.replace(116, 8, std::string("0001750") + '\0');
  header.replace(124, 12, std::string("00000000014") + '\0');
  header.replace(136, 12, std::string("15106051337") + '\0');
  header[156] = '0';
  header.replace(257, 8, gnu ? std::string("ustar  ") + '\0' : std::string("ustar") + '\0' + "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  char field[8];
  std::snprintf(field, sizeof(field), "%06o", sum);
  header.replace(148, 8, std::string(field) + '\0' + ' ');
  return header;
}

std::string Bytes(std::initializer_list<int> values, const std::string& rest = "payload") {
  std::string bytes;
  for (int value : values) bytes += static_cast<char>(value);
  return bytes + rest;
}

// Text that must be read: log lines in UTF-8 (with and without a byte-order mark), UTF-16 in both byte orders
// with and without one, a file whose start is a hole of NUL bytes (written at its old offset after a
// copy-and-truncate rotation), lines that begin with the letters or the punctuation signatures begin with,
// and a long line with "ustar" where a tar header has it.
std::vector<std::pair<std::string, std::string>> TextSamples() {
  std::vector<std::pair<std::string, std::string>> samples = {
      {"log line", "2026-12-13T10:00:00Z host app: started\n"},
      {"bracketed", "[2026-12-13 10:00:00] INFO started\n"},
      {"utf-8 mark", "\xEF\xBB\xBFline one\nline two\n"},
      {"utf-16le mark", std::string("\xFF\xFEh\0i\0\n\0", 8)},
      {"utf-16le", std::string("h\0i\0\n\0", 6)},
      {"utf-16be mark", std::string("\xFE\xFF\0h\0i\0\n", 8)},
      {"utf-16be", std::string("\0h\0i\0\n", 6)},
      {"hole", std::string(300, '\0') + "line after the hole\n"},
      {"letters", "PK is a name\nBZh9 is not bzip2\nLZIP, Rar!, 7z\n"},
      {"punctuation", "(started)\n]done\n_x\n"},
      {"ustar", std::string(257, 'a') + "ustar  " + std::string(300, 'b') + "\n"},
      {"named like tar", "app.log" + std::string(120, ' ') + "\n"},
  };
  return samples;
}

TEST(ArchiveSignatureTest, EachSignatureIsKnownAtItsLastByteAndNotBefore) {
  const struct {
    const char* format;
    std::string bytes;
    std::size_t signature_size;  // the bytes that decide
  } cases[] = {
      {"gzip", Bytes({0x1F, 0x8B, 0x08, 0x00}), 2},
      {"compress", Bytes({0x1F, 0x9D, 0x90}), 2},
      {"bzip2", "BZh91AY&SY" + Bytes({0x4E, 0xEC}), 10},
      {"bzip2", Bytes({'B', 'Z', 'h', '1', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90}), 10},
      {"xz", Bytes({0xFD, '7', 'z', 'X', 'Z', 0x00, 0x00, 0x04}), 6},
      {"lzma", Bytes({0x5D, 0x00, 0x00, 0x80, 0x00, 0xFF}), 3},
      {"zstd", Bytes({0x28, 0xB5, 0x2F, 0xFD, 0x04}), 4},
      {"zstd", Bytes({0x50, 0x2A, 0x4D, 0x18}), 4},
      {"zstd", Bytes({0x5F, 0x2A, 0x4D, 0x18}), 4},
      {"lz4", Bytes({0x04, 0x22, 0x4D, 0x18, 0x64}), 4},
      {"lz4", Bytes({0x02, 0x21, 0x4C, 0x18, 0x0D}), 4},
      {"lzip", Bytes({'L', 'Z', 'I', 'P', 0x01, 0x0C}), 5},
      {"lzop", Bytes({0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}), 9},
      {"zip", Bytes({'P', 'K', 0x03, 0x04, 0x14}), 4},
      {"zip", Bytes({'P', 'K', 0x05, 0x06}, std::string(18, '\0')), 4},
      {"zip", Bytes({'P', 'K', 0x07, 0x08}), 4},
      {"7-Zip", Bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04}), 6},
      {"RAR", Bytes({'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}), 6},
      {"tar", TarHeader("app.log.1") + "contents", 512},
      {"tar", TarHeader("app.log.1", true), 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.bytes.size()) + " bytes");
    const ArchiveProbe whole = Probe(c.bytes);
    ASSERT_EQ(ArchiveProbe::kArchive, whole.kind) << KindName(whole.kind);
    EXPECT_STREQ(c.format, whole.format);
    const ArchiveProbe at_last = Probe(c.bytes.substr(0, c.signature_size));
    EXPECT_EQ(ArchiveProbe::kArchive, at_last.kind) << KindName(at_last.kind);
    // A tar file's name is written with its header; from the NUL after it, the file waits for the rest.
    const std::size_t waits_from = std::string(c.format) == "tar" ? c.bytes.find('\0') + 1 : 0;
    for (std::size_t size = waits_from; size < c.signature_size; ++size) {
      const ArchiveProbe part = Probe(c.bytes.substr(0, size));
      EXPECT_EQ(ArchiveProbe::kUndecided, part.kind) << size << " bytes: " << KindName(part.kind);
    }
  }
}

TEST(ArchiveSignatureTest, TextIsNeverTakenForAnArchive) {
  EXPECT_EQ(ArchiveProbe::kUndecided, Probe("").kind);  // nothing written yet
  for (const auto& sample : TextSamples()) {
    SCOPED_TRACE(sample.first);
    EXPECT_EQ(ArchiveProbe::kText, Probe(sample.second).kind);
    EXPECT_EQ(nullptr, Probe(sample.second).format);
    for (std::size_t size = 0; size < sample.second.size(); ++size) {
      EXPECT_NE(ArchiveProbe::kArchive, Probe(sample.second.substr(0, size)).kind) << size << " bytes";
    }
  }
  const struct {
    const char* what;
    std::string bytes;
    ArchiveProbe::Kind kind;
  } near_misses[] = {
      {"one byte of a signature", "(", ArchiveProbe::kUndecided},
      {"a signature's beginning", Bytes({0xFD, '7', 'z'}, ""), ArchiveProbe::kUndecided},
      {"its last byte wrong", Bytes({0xFD, '7', 'z', 'X', 'Z', 0x01}), ArchiveProbe::kText},
      {"bzip2 block size 0", "BZh01AY&SY", ArchiveProbe::kText},
      {"bzip2 magic one off", "BZh91AY&SX", ArchiveProbe::kText},
      {"lzip version 2", Bytes({'L', 'Z', 'I', 'P', 0x02}), ArchiveProbe::kText},
      {"zip record 3 5", Bytes({'P', 'K', 0x03, 0x05}), ArchiveProbe::kText},
      {"skippable frame 0x4F", Bytes({0x4F, 0x2A, 0x4D, 0x18}), ArchiveProbe::kText},
      {"tar name, padding", "app.log" + std::string(93, '\0'), ArchiveProbe::kUndecided},
      {"tar name, padding, text", "app.log" + std::string(10, '\0') + "more text", ArchiveProbe::kText},
      {"tar magic too early", "app.log" + std::string(93, '\0') + std::string(157, '0') + "ustaX",
       ArchiveProbe::kText},
  };
  for (const auto& c : near_misses) {
    EXPECT_EQ(c.kind, Probe(c.bytes).kind) << c.what << ": " << KindName(Probe(c.bytes).kind);
  }
  // A tar header whose checksum does not add up.
  std::string header = TarHeader("app.log.1");
  header[0] = 'b';
  EXPECT_EQ(ArchiveProbe::kText, Probe(header).kind);
}

// Runs a shell command line to its end; its exit status.
int RunShellLine(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The signatures as the compressors and archivers installed here write them: each output is an archive,
// and none of its beginnings is taken for text before the whole signature is there.
TEST(ArchiveSignatureTest, OutputOfTheInstalledToolsIsKnown) {
  testing_util::TempDir dir;
  const std::string text = (dir / "app.log").string();
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += "2026-12-13T10:00:00Z host app: line " + std::to_string(i) + "\n";
  testing_util::WriteFile(text, lines);
  const struct {
    const char* tool;
    const char* command;  // from app.log to out
    const char* format;
  } tools[] = {
      {"gzip", "gzip -c app.log > out", "gzip"},
      {"bzip2", "bzip2 -c app.log > out", "bzip2"},
      {"xz", "xz -c app.log > out", "xz"},
      {"xz", "xz --format=lzma -c app.log > out", "lzma"},
      {"zstd", "zstd -q -c app.log > out", "zstd"},
      {"lz4", "lz4 -q -c app.log > out", "lz4"},
      {"lzip", "lzip -c app.log > out", "lzip"},
      {"lzop", "lzop -c app.log > out", "lzop"},
      {"zip", "zip -q out.zip app.log && mv out.zip out", "zip"},
      {"7z", "7z a -bd out.7z app.log > /dev/null && mv out.7z out", "7-Zip"},
      {"tar", "tar cf out app.log", "tar"},
  };
  int run = 0;
  for (const auto& t : tools) {
    SCOPED_TRACE(t.command);
    if (RunShellLine(std::string("command -v ") + t.tool + " > /dev/null") != 0) continue;
    ASSERT_EQ(0, RunShellLine("cd '" + dir.str() + "' && rm -f out && " + t.command));
    ++run;
    const std::string out = testing_util::ReadFile(dir / "out");
    const ArchiveProbe probe = Probe(out.substr(0, kArchiveProbeSize));
    ASSERT_EQ(ArchiveProbe::kArchive, probe.kind) << KindName(probe.kind);
    EXPECT_STREQ(t.format, probe.format);
    const std::size_t waits_from = std::string(t.format) == "tar" ? out.find('\0') + 1 : 0;
    for (std::size_t size = waits_from; size < kArchiveProbeSize && size < out.size(); ++size) {
      EXPECT_NE(ArchiveProbe::kText, Probe(out.substr(0, size)).kind) << size << " bytes";
    }
  }
  if (run == 0) GTEST_SKIP() << "no compressor is installed";
}

}  // namespace

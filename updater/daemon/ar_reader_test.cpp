/*
 * Tests ArArchive against archives made by the ar tool and by dpkg-deb, against hand-built headers
 * at the edges of the format, and against malformed or unreadable files, checking each error
 * message word for word. The helpers run external tools, failing the test on a non-zero exit. They
 * also read a member in chosen piece sizes and collect every member's name and data from the first
 * one. Header builds a member header field by field, so any bytes can be placed in any field.
 */
#include "updater/daemon/ar_reader.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/utils/posix/shell_command.h"
#include "common/utils/testing/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using testing_util::ReadFile;
using testing_util::WriteFile;

void RunTool(const std::vector<std::string>& argv) {
  Miscutil::ProgramCommand command;
  command.argv = argv;
  std::string output;
  ASSERT_EQ(0, Miscutil::RunProgramCaptureAll(command, output)) << argv[0] << ": " << output;
}

// The current member's data, read in pieces of `piece` bytes.
std::string ReadMember(ArArchive& archive, std::uint64_t piece = 4096) {
  std::string data;
  std::vector<char> buffer(piece);
  while (std::int64_t count = archive.Read(buffer.data(), buffer.size())) data.append(buffer.data(), count);
  return data;
}

std::vector<std::pair<std::string, std::string>> AllMembers(ArArchive& archive) {
  std::vector<std::pair<std::string, std::string>> members;
  // Rewind is called first, so the result never depends on which member an earlier step left
  // current.
  archive.Rewind();
  // do-while, because an open archive always has a current member; NextMember returning false ends
  // the list.
  do {
    members.emplace_back(archive.GetMemberName(), ReadMember(archive));
  } while (archive.NextMember());
  return members;
}

// One member header; every field is written as given, padded with blanks.
std::string Header(const std::string& name, const std::string& size, const std::string& mode = "100644",
                   const std::string& time = "0", const std::string& user = "0",
                   const std::string& group = "0", const std::string& end = "`\n") {
  // Text is cut to the field width and then padded, so an empty string becomes an all-blank field,
  // as the empty-name and empty-group cases need.
  auto field = [](const std::string& text, std::size_t width) {
    std::string padded = text.substr(0, width);
    padded.resize(width, ' ');
    return padded;
  };
  // The widths 16 + 12 + 6 + 6 + 8 + 10 make 58 bytes, and the two ending bytes bring the header
  // to 60.
  return field(name, 16) + field(time, 12) + field(user, 6) + field(group, 6) + field(mode, 8) +
         field(size, 10) + end;
}

const std::string kSignature = "!<arch>\n";

TEST(ArArchiveTest, ReadsTheMembersOfAnArchiveMadeByAr) {
  testing_util::TempDir temp;
  std::string binary;
  // Since 7 and 256 share no factor, i * 7 % 256 takes every byte value, and 70001 is odd, so a
  // padding byte follows the data.
  for (int i = 0; i < 70001; ++i) binary += static_cast<char>(i * 7 % 256);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"debian-binary", "2.0\n"}, {"odd.txt", "12345"}, {"empty", ""}, {"blob.bin", binary}};
  std::vector<std::string> argv = {"ar", "rc", (temp / "test.a").string()};
  for (const auto& file : files) {
    WriteFile(temp / file.first, file.second);
    argv.push_back((temp / file.first).string());
  }
  RunTool(argv);

  ArArchive archive((temp / "test.a").string());
  EXPECT_EQ(files, AllMembers(archive));

  // Small pieces, and a stale error number left by an unrelated call, read the same bytes.
  archive.Rewind();
  // Three steps from debian-binary reach blob.bin, the fourth member.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(archive.NextMember());
  EXPECT_EQ("blob.bin", archive.GetMemberName());
  // A stale errno must not be taken for a read error, since Read clears errno before each stream
  // operation.
  errno = ENOENT;
  EXPECT_EQ(binary, ReadMember(archive, 333));
  // An exhausted member returns 0 without touching the buffer, so nullptr is accepted.
  EXPECT_EQ(0, archive.Read(nullptr, 10));

  // At the last member NextMember returns false and leaves that member current.
  EXPECT_FALSE(archive.NextMember());
  EXPECT_EQ("blob.bin", archive.GetMemberName());
  archive.Rewind();
  EXPECT_EQ("debian-binary", archive.GetMemberName());
  EXPECT_EQ("2.0\n", ReadMember(archive));
}

TEST(ArArchiveTest, ReadsADebianPackageBuiltByDpkgDeb) {
  testing_util::TempDir temp;
  const fs::path root = temp / "pkg";
  fs::create_directories(root / "DEBIAN");
  fs::create_directories(root / "usr/share/tiny");
  WriteFile(root / "DEBIAN/control",
            "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.com>\n"
            "Description: tiny test package\n");
  WriteFile(root / "usr/share/tiny/hello.txt", "hello\n");
  const std::string deb = (temp / "tiny.deb").string();
  // --root-owner-group and -Zgzip fix the owners and the compression, so the members are named
  // control.tar.gz and data.tar.gz.
  RunTool({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.string(), deb});

  ArArchive archive(deb);
  const auto members = AllMembers(archive);
  ASSERT_EQ(3u, members.size());
  EXPECT_EQ("debian-binary", members[0].first);
  EXPECT_EQ("2.0\n", members[0].second);
  EXPECT_EQ("control.tar.gz", members[1].first);
  EXPECT_EQ("data.tar.gz", members[2].first);

  // Listing the extracted member with tar shows that its bytes came out intact.
  WriteFile(temp / "data.tar.gz", members[2].second);
  Miscutil::ProgramCommand list;
  list.argv = {"tar", "-tzf", (temp / "data.tar.gz").string()};
  EXPECT_NE(std::string::npos, Miscutil::RunProgramCaptureOutput(list).find("./usr/share/tiny/hello.txt"));
}

TEST(ArArchiveTest, HandBuiltArchivesAtTheEdgesOfTheFormat) {
  struct Case {
    std::string content;
    std::vector<std::pair<std::string, std::string>> members;
  };
  // The first case is 68 bytes, the smallest file accepted. In the second, 3 data bytes plus
  // padding end at 72, so no header fits and NextMember returns false.
  const Case cases[] = {
      // Exactly the signature and one header of an empty member.
      {kSignature + Header("empty/", "0"), {{"empty", ""}}},
      // An odd-sized only member with its padding byte.
      {kSignature + Header("odd/", "3") + "abc\n", {{"odd", "abc"}}},
      // The GNU form and the common form of a padded name, a full 16-byte name, octal mode with blanks.
      {kSignature + Header("debian-binary/", "4") + "2.0\n" + Header("debian-binary", "2", "644") + "ok" +
           Header("abcdefghijklmnop", "1") + "x\n",
       {{"debian-binary", "2.0\n"}, {"debian-binary", "ok"}, {"abcdefghijklmnop", "x"}}},
      // Bytes of 0x80 and above are taken as they are.
      {kSignature + Header("\xc3\xa9t\xc3\xa9/", "1") + "e\n", {{"\xc3\xa9t\xc3\xa9", "e"}}},
  };
  for (const Case& c : cases) {
    testing_util::TempDir temp;
    WriteFile(temp / "fixture.a", c.content);
    ArArchive archive((temp / "fixture.a").string());
    EXPECT_EQ(c.members, AllMembers(archive)) << c.content;
  }
}

TEST(ArArchiveTest, MalformedArchivesGiveClearErrors) {
  // The call in which the case expects the error: opening, naming the member, reading it, or
  // stepping through every member.
  enum Step { kOpen, kName, kRead, kNext };
  struct Case {
    std::string content;
    Step step;
    std::string message;  // "%p" stands for the archive's path
  };
  const std::string bad_name = "Invalid file name or unsupported 'ar' format.";
  // Each case breaks one rule. "!<arc" is 5 bytes, too short for the signature, and 59 header
  // bytes make a 67-byte file. "a/b" has a '/' before its last non-blank. "" is an all-blank name.
  // "-1" does not start with a digit, "1 2" has a digit after a blank, "684" is not octal, " 4"
  // starts with a blank, and "`\r" is the wrong ending. In the last case members a and b are
  // whole, and c's header claims 1000 bytes that are not there.
  const Case cases[] = {
      {"!<arc", kOpen, "Failed to read header of next file in %p."},
      {"<arch>!\n" + Header("a/", "0"), kOpen, "Invalid archive file header: %p."},
      {kSignature + Header("a/", "0").substr(0, 59), kOpen, "There is no file entries in archive file %p."},
      {kSignature + Header("a\x01/", "0"), kOpen, bad_name},
      {kSignature + Header("a/b", "0"), kOpen, bad_name},
      {kSignature + Header("", "0"), kOpen, bad_name},
      {kSignature + Header("a/", "0", "100644", "-1"), kOpen,
       "Invalid last modification time in file header."},
      {kSignature + Header("a/", "0", "100644", "0", "1 2"), kOpen, "Invalid used id in file header."},
      {kSignature + Header("a/", "0", "100644", "0", "0", ""), kOpen, "Invalid group id in file header."},
      {kSignature + Header("a/", "0", "684"), kOpen, "Invalid mode in file header."},
      {kSignature + Header("a/", " 4") + "abcd", kOpen, "Invalid file size in file header."},
      {kSignature + Header("a/", "0", "644", "0", "0", "0", "`\r"), kOpen,
       "Invalid ending characters in file header."},
      {kSignature + Header("a/", "9999999999") + "abcd", kOpen,
       "The package %p is truncated: a member of 9999999999 bytes ends past the end of the file."},
      // The header fits but the data is cut short, by fewer bytes than a header.
      {kSignature + Header("short/", "50") + std::string(45, 'x'), kOpen,
       "The package %p is truncated: a member of 50 bytes ends past the end of the file."},
      {kSignature + Header("/", "4") + "abcd", kName, "Unsupported 'ar' header format."},
      {kSignature + Header("//", "4") + "abcd", kName, "Unsupported 'ar' header format."},
      {kSignature + Header("a/", "2") + "ab" + Header("b/", "x"), kNext, "Invalid file size in file header."},
      {kSignature + Header("a/", "1") + "a\n" + Header("b/", "1") + "b\n" + Header("c/", "1000"), kNext,
       "The package %p is truncated: a member of 1000 bytes ends past the end of the file."},
  };
  for (const Case& c : cases) {
    testing_util::TempDir temp;
    const std::string path = (temp / "bad.a").string();
    WriteFile(path, c.content);
    std::string expected = c.message;
    const auto at = expected.find("%p");
    // Only the first "%p" is replaced, with this case's own temporary path.
    if (at != std::string::npos) expected.replace(at, 2, path);
    try {
      ArArchive archive(path);
      if (c.step == kName) archive.GetMemberName();
      if (c.step == kRead) ReadMember(archive);
      if (c.step == kNext) {
        while (archive.NextMember()) {
        }
      }
      // Reached only when no step threw.
      ADD_FAILURE() << "no error, expected: " << expected;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(expected, e.what());
    }
  }
}

// A missing file fails at open with ENOENT. A directory opens read-only, and the first read fails
// with EISDIR, which CheckStream reports.
TEST(ArArchiveTest, FilesThatCannotBeReadAsArchives) {
  testing_util::TempDir temp;
  const std::string missing = (temp / "missing.deb").string();
  const std::string directory = temp.str();
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Failed to open '" + missing + "'. Error: No such file or directory"},
      {directory, "Error when trying to read from " + directory + ". Error: Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      ArArchive archive(c.first);
      ADD_FAILURE() << c.first;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.second, e.what());
    }
  }
}

}  // namespace

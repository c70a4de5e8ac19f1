/*
 * Tests ZipWriter, ZipFileWriter, ZipReader and ZipFileReader by writing archives and checking
 * them with Info-ZIP's unzip, a Python zipfile script and the reader itself. Helpers build
 * repeatable entry data, write each entry in 64 KiB slices and read entries back. ExpectReadsBack
 * compares every entry with the list it was written from, with times rounded down to even seconds
 * as the DOS format stores them. The tests cover time zones and the DOS epoch, UTF-8 names,
 * replacing versus appending, error texts and exceptions, reading a large archive from a stream,
 * and the zip64 records needed at 65,535 entries.
 */
#include "common/utils/zip_archive.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/testing/test_env.h"
#include "common/utils/text_conv.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using testing_util::ReadFile;
using testing_util::RunCommandOutput;
using testing_util::ScopedTimeZone;
using testing_util::TempDir;

namespace {

// Lists an archive with Python's zipfile, one line per entry, and extracts it into extract_dir.
std::string PythonListing(const fs::path& archive, const fs::path& extract_dir) {
  // Each printed line is name|size|date time|flag bits masked with 0x800 in hex|compression
  // method. testzip() makes the script fail on a bad CRC, and extractall lets the caller compare
  // the extracted contents.
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print('%s|%d|%04d-%02d-%02d %02d:%02d:%02d|%x|%d' % ((i.filename, i.file_size) + i.date_time +\n"
      "          (i.flag_bits & 0x800, i.compress_type)))\n"
      "z.extractall(sys.argv[2])\n";
  // The script is written next to extract_dir, so it lands in the caller's temporary directory and
  // not inside the extraction target.
  const fs::path script_path = extract_dir.parent_path() / "list.py";
  testing_util::WriteFile(script_path, script);
  int status = -1;
  // Uses /usr/bin/python3 when it exists and otherwise leaves the lookup to PATH; stderr is merged
  // into the output so a traceback appears in the failure message.
  const char* python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::string out = RunCommandOutput(std::string(python) + " '" + script_path.string() + "' '" +
                                         archive.string() + "' '" + extract_dir.string() + "' 2>&1",
                                     &status);
  EXPECT_EQ(0, status) << out;
  return out;
}

void ExpectUnzipTestPasses(const fs::path& archive) {
  int status = -1;
  // unzip -t checks every entry's CRC without extracting; a nonzero exit status fails the test and
  // prints unzip's report.
  std::string out = RunCommandOutput("unzip -t '" + archive.string() + "' 2>&1", &status);
  EXPECT_EQ(0, status) << out;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  // A fixed seed makes the data the same on every run; random bytes barely compress, so the
  // deflated entry stays about as large as its input.
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

std::string LogText(std::size_t n) {
  std::string text;
  // Numbered lines are appended until the text reaches n, then resize cuts it to exactly n, so the
  // last line is usually partial; with n of 0 the loop never runs.
  for (int i = 0; text.size() < n; ++i) {
    text += "2024-03-05 14:07:09.123456 0x00007f0000000001 <trace> Worker:42            | event " +
            std::to_string(i) + "\n";
  }
  text.resize(n);
  return text;
}

struct Entry {
  std::string name;
  std::string data;
  pt::ptime time;
};

void WriteArchive(const fs::path& path, const std::vector<Entry>& entries) {
  // true creates the archive and replaces any existing file, as
  // CreateReplacesAnExistingArchiveAndAddAppends shows.
  ZipWriter writer(path, true);
  for (const auto& e : entries) {
    ZipFileWriter file = writer.OpenFile(e.name, e.time);
    // Writes in 64 KiB slices, so entries above 65536 bytes take several Write calls; 300000 bytes
    // go as four slices of 65536 and one of 37856.
    for (std::size_t at = 0; at < e.data.size(); at += 65536) {
      const std::size_t n = std::min<std::size_t>(65536, e.data.size() - at);
      file.Write(e.data.data() + at, static_cast<std::uint32_t>(n));
    }
    // A zero-length write after the data must leave the entry unchanged; for the empty entry it is
    // the only write.
    file.Write(e.data.data(), 0);
    file.Close();
  }
  writer.Close();
}

std::string ReadEntry(ZipFileReader& file) {
  std::string out;
  char buf[10000];
  std::size_t n;
  while ((n = file.Read(buf, sizeof(buf))) > 0) out.append(buf, n);
  return out;
}

// Example: 23:30:45.5 loses 1 second for the odd second and 0.5 for the fraction, giving 23:30:44;
// 12:00:00 stays as it is.
pt::ptime EvenSeconds(const pt::ptime& t) {
  return t - pt::seconds(t.time_of_day().seconds() % 2) -
         pt::microseconds(t.time_of_day().fractional_seconds());
}

void ExpectReadsBack(ZipReader& reader, const std::vector<Entry>& entries) {
  // ASSERT stops the check on a count mismatch, so the loop below cannot index past the list.
  ASSERT_EQ(entries.size(), reader.EntryCount());
  std::size_t i = 0;
  // A ZipFileReader converts to false once there is no further entry, which ends the walk.
  for (ZipFileReader file = reader.GoToFirstFile(); file; file = reader.GoToNextFile(), ++i) {
    ASSERT_LT(i, entries.size());
    EXPECT_EQ(entries[i].name, WideToUtf8(file.name()));
    EXPECT_EQ(entries[i].data.size(), file.size());
    // Stored times have two-second resolution, so the expected value is rounded down the same way.
    EXPECT_EQ(EvenSeconds(entries[i].time), file.time()) << entries[i].name;
    // Comparing with == inside EXPECT_TRUE keeps a mismatch in binary data from being printed in
    // full.
    EXPECT_TRUE(entries[i].data == ReadEntry(file)) << entries[i].name;
  }
  EXPECT_EQ(entries.size(), i);
}

}  // namespace

// Entries are checked by unzip, Python's zipfile and the reader (by path and over a stream), in a zone
// with a fixed offset and in one with daylight saving time.
TEST(ZipArchiveTest, EntriesReadBackByIndependentReaders) {
  // POSIX TZ strings count offsets west of UTC as positive, so XYZ-03:00 is three hours ahead:
  // 12:00:01 UTC is 15:00:01 local, stored as 15:00:00. In EST5EDT, July falls under daylight
  // saving time (UTC-4) and January does not (UTC-5), giving 08:00:00 and 18:30:44.
  const struct {
    const char* tz;
    const char* utc[3];
    const char* local[3];  // wall-clock time as stored, seconds rounded down to even
  } zones[] = {
      {"XYZ-03:00",
       {"2024-07-01 12:00:01", "2024-01-15 23:30:45", "2031-12-31 22:59:59"},
       {"2024-07-01 15:00:00", "2024-01-16 02:30:44", "2032-01-01 01:59:58"}},
      {"EST5EDT,M3.2.0,M11.1.0",
       {"2024-07-01 12:00:01", "2024-01-15 23:30:45", "2031-12-31 22:59:59"},
       {"2024-07-01 08:00:00", "2024-01-15 18:30:44", "2031-12-31 17:59:58"}},
  };
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    ScopedTimeZone tz(zone.tz);
    TempDir dir;
    const std::vector<Entry> entries = {
        {"agent_2024-07-01_00.log", LogText(300000), pt::time_from_string(zone.utc[0])},
        {"config/random.bin", RandomBytes(200000, 1), pt::time_from_string(zone.utc[1])},
        {"empty.txt", "", pt::time_from_string(zone.utc[2])},
    };
    const fs::path archive = dir / "out.zip";
    WriteArchive(archive, entries);

    ExpectUnzipTestPasses(archive);
    const std::string listing = PythonListing(archive, dir / "extracted");
    std::string expected_listing;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      expected_listing +=
          entries[i].name + "|" + std::to_string(entries[i].data.size()) + "|" + zone.local[i] + "|800|8\n";
      EXPECT_TRUE(entries[i].data == ReadFile(dir / "extracted" / entries[i].name)) << entries[i].name;
    }
    EXPECT_EQ(expected_listing, listing);

    // Every local header carries a zip64 extra field.
    const std::string bytes = ReadFile(archive);
    // Guards the header reads below: a local file header has 30 fixed bytes, followed by the name
    // and then the extra field.
    ASSERT_GT(bytes.size(), 34u);
    EXPECT_EQ(std::string("PK\x03\x04", 4), bytes.substr(0, 4));
    // Bytes 26–27 and 28–29 of the first local header hold the name and extra-field lengths,
    // little-endian. The extra field starts right after the name, and its first tag must be 1, the
    // zip64 extra field ID.
    const std::size_t name_length =
        static_cast<unsigned char>(bytes[26]) | static_cast<unsigned char>(bytes[27]) << 8;
    EXPECT_GT(static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29]) << 8, 0);
    EXPECT_EQ(std::string("\x01\x00", 2), bytes.substr(30 + name_length, 2));

    ZipReader by_path(archive);
    ExpectReadsBack(by_path, entries);
    // The same archive is read a second time through a std::istream, and the stream-backed reader
    // must return identical entries.
    std::ifstream in(archive.string(), std::ios::binary);
    ZipReader by_stream(in);
    ExpectReadsBack(by_stream, entries);
  }
}

// Info-ZIP's unzip reads names of archives made on a DOS host as OEM text, so this is left to Python.
TEST(ZipArchiveTest, Utf8NamesAreFlaggedAndReadBack) {
  TempDir dir;
  const std::vector<Entry> entries = {
      {"\xc3\xbcn\xc3\xaf"
       "code-\xe2\x82\xac.txt",
       "x", pt::time_from_string("2024-01-01 00:00:00")}};
  WriteArchive(dir / "u.zip", entries);
  // The search covers only the name followed by "|1|", so the stored date plays no part.
  EXPECT_NE(std::string::npos, PythonListing(dir / "u.zip", dir / "x").find(entries[0].name + "|1|"));
  ZipReader reader(dir / "u.zip");
  // The reader returns the name as wide text, converted from the UTF-8 bytes that were written.
  EXPECT_EQ(L"\u00fcn\u00efcode-\u20ac.txt", reader.GoToFirstFile().name());
}

TEST(ZipArchiveTest, EntryTimesAtAndBeforeTheDosEpoch) {
  // The zone is UTC+5, so any conversion between UTC and local time would move the stored times by
  // five hours.
  ScopedTimeZone tz("XYZ-05:00");
  TempDir dir;
  const fs::path archive = dir / "t.zip";
  {
    ZipWriter writer(archive, true);
    // The DOS epoch is stored as it is, without a zone shift.
    writer.OpenFile("epoch", pt::time_from_string("1980-01-01 00:00:00")).Close();
    // Earlier local times are stored as the epoch, not wrapped into the future.
    writer.OpenFile("seventies", pt::time_from_string("1975-06-01 10:00:00")).Close();
    // Times before 1970 are rejected with std::out_of_range rather than clamped to the DOS epoch
    // like 1975. A default-constructed ptime, which holds no date-time, is rejected too.
    EXPECT_THROW(writer.OpenFile("sixties", pt::time_from_string("1969-12-31 23:59:59")), std::out_of_range);
    EXPECT_THROW(writer.OpenFile("nat", pt::ptime()), std::out_of_range);
    writer.Close();
  }
  ExpectUnzipTestPasses(archive);
  // The 1975 entry reads back at the DOS epoch, the same as the entry written at the epoch.
  EXPECT_EQ("epoch|0|1980-01-01 00:00:00|800|8\nseventies|0|1980-01-01 00:00:00|800|8\n",
            PythonListing(archive, dir / "x"));
  ZipReader reader(archive);
  ZipFileReader file = reader.GoToFirstFile();
  EXPECT_EQ(pt::time_from_string("1980-01-01 00:00:00"), file.time());
}

TEST(ZipArchiveTest, WriterMadeForUtcStoresEntryTimesWithoutTheLocalZone) {
  // Tokyo is nine hours ahead of UTC, so any zone shift would show in every stored time.
  ScopedTimeZone tz("Asia/Tokyo");
  // Without zone data the name would not resolve to Tokyo's offset, and the checks below would not
  // show whether a shift happens.
  ASSERT_TRUE(fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) << "no time zone data";
  TempDir dir;
  const fs::path archive = dir / "utc.zip";
  {
    // kUtc stores the given times as they are: 12:00:00 reads back as 12:00:00 despite the UTC+9
    // zone, and 23:30:11 reads as 23:30:10 after even-second rounding.
    ZipWriter writer(archive, true, ZipWriter::StoredTime::kUtc);
    writer.OpenFile("noon", pt::time_from_string("2024-03-05 12:00:00")).Close();
    writer.OpenFile("late", pt::time_from_string("2024-03-05 23:30:11")).Close();
    writer.OpenFile("seventies", pt::time_from_string("1975-06-01 10:00:00")).Close();
    EXPECT_THROW(writer.OpenFile("sixties", pt::time_from_string("1969-12-31 23:59:59")), std::out_of_range);
    EXPECT_THROW(writer.OpenFile("nat", pt::ptime()), std::out_of_range);
    writer.Close();
  }
  ExpectUnzipTestPasses(archive);
  EXPECT_EQ(
      "noon|0|2024-03-05 12:00:00|800|8\nlate|0|2024-03-05 23:30:10|800|8\n"
      "seventies|0|1980-01-01 00:00:00|800|8\n",
      PythonListing(archive, dir / "x"));
}

TEST(ZipArchiveTest, CreateReplacesAnExistingArchiveAndAddAppends) {
  TempDir dir;
  const fs::path archive = dir / "r.zip";
  const pt::ptime t = pt::time_from_string("2024-02-03 04:05:06");
  // Writing again with the create flag must leave only the new entry.
  WriteArchive(archive, {{"old1", "a", t}, {"old2", "b", t}});
  WriteArchive(archive, {{"new", "c", t}});
  {
    ZipReader reader(archive);
    EXPECT_EQ(1u, reader.EntryCount());
    EXPECT_EQ(L"new", reader.GoToFirstFile().name());
  }
  {
    // false opens the existing archive and adds entries after the ones already in it.
    ZipWriter writer(archive, false);
    ZipFileWriter file = writer.OpenFile("added", t);
    // There is no Close call here: the destructors must finish the entry and the archive for the
    // checks below to find "added".
    file.Write("dd", 2);
  }  // destruction closes entry and archive
  ZipReader reader(archive);
  EXPECT_EQ(2u, reader.EntryCount());
  // first is fetched only to move the reader on to the second entry.
  ZipFileReader first = reader.GoToFirstFile();
  ZipFileReader second = reader.GoToNextFile();
  EXPECT_EQ(L"added", second.name());
  EXPECT_EQ("dd", ReadEntry(second));
  // Rewind restarts the entry from its beginning, so the second read yields the same two bytes.
  second.Rewind();
  EXPECT_EQ("dd", ReadEntry(second));
  // After the last entry, GoToNextFile returns a reader that converts to false.
  EXPECT_FALSE(reader.GoToNextFile());
}

TEST(ZipArchiveTest, ErrorTexts) {
  // Codes not in the known set, including -101 and the positive 7, map to "unknown error", while
  // -1 gets a text that carries the code.
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "no error"},        {-1, "zip error code -1"}, {-100, "end of list"}, {-102, "invalid argument"},
      {-103, "bad zip file"}, {-104, "internal error"},  {-105, "crc error"},   {-101, "unknown error"},
      {7, "unknown error"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, ZipErrorText(c.code)) << c.code;
}

TEST(ZipArchiveTest, FailuresBecomeZipErrors) {
  TempDir dir;
  // Passes only when action throws a ZipError whose message starts with prefix; any other
  // exception type propagates and fails the test.
  auto expect_error = [](const std::function<void()>& action, const std::string& prefix) {
    try {
      action();
      ADD_FAILURE() << "no error, expected " << prefix;
    } catch (const ZipError& e) {
      EXPECT_EQ(0u, std::string(e.what()).find(prefix)) << e.what();
    }
  };
  // The parent directory does not exist, so creating the archive fails and the message carries the
  // system's error text.
  expect_error(
      [&] { ZipWriter w(dir / "missing" / "a.zip", true); },
      "Cannot create " + (dir / "missing" / "a.zip").string() + ". Error: No such file or directory");
  expect_error([&] { ZipReader r(dir / "none.zip"); },
               "Cannot open file " + (dir / "none.zip").string() + ".");
  expect_error(
      [] {
        // Random bytes are not a zip archive, so opening a reader over the stream must throw.
        std::istringstream garbage(RandomBytes(5000, 3));
        ZipReader r(garbage);
      },
      "Cannot open zip file on given stream.");

  WriteArchive(dir / "empty.zip", {});  // minizip opens no archive without entries
  expect_error([&] { ZipReader r(dir / "empty.zip"); }, "Cannot open file");

  // A full disk surfaces when the archive is closed, not later in silence.
  expect_error(
      [] {
        // /dev/full can be opened, but every write to it fails for lack of space, so some step of
        // this sequence must throw.
        ZipWriter writer("/dev/full", true);
        const std::string data = RandomBytes(300000, 4);
        ZipFileWriter file = writer.OpenFile("big", pt::time_from_string("2024-01-01 00:00:00"));
        file.Write(data.data(), static_cast<std::uint32_t>(data.size()));
        file.Close();
        writer.Close();
      },
      "Cannot ");
}

// An archive over 9 MiB read from a stream: the caching device serves its head, tail and central
// directory from separate blocks.
TEST(ZipArchiveTest, LargeArchiveReadFromStream) {
  TempDir dir;
  const pt::ptime t = pt::time_from_string("2023-05-06 07:08:10");
  // The 10 MiB random entry barely compresses, so it pushes the archive past 9 MiB; the 300 small
  // entries of 100 to 399 bytes add a long central directory at the end.
  std::vector<Entry> entries = {{"big.bin", RandomBytes(10 * 1024 * 1024, 9), t}};
  for (int i = 0; i < 300; ++i) entries.push_back({"small/" + std::to_string(i), LogText(100 + i), t});
  const fs::path archive = dir / "large.zip";
  WriteArchive(archive, entries);
  std::ifstream in(archive.string(), std::ios::binary);
  ZipReader reader(in);
  ExpectReadsBack(reader, entries);
}

// 65,535 entries and more need the zip64 end records, which unzip, Python's zipfile, minizip (adding to
// the archive) and the reader find.
TEST(ZipArchiveTest, ArchivesOfManyEntriesAreSound) {
  TempDir dir;
  const pt::ptime t = pt::time_from_string("2023-05-06 07:08:10");
  const fs::path archive = dir / "many.zip";
  {
    ZipWriter writer(archive, true);
    // 65534 empty entries is one short of 65535, the count from which the zip64 end records are
    // needed.
    for (int i = 0; i < 65534; ++i) writer.OpenFile(std::to_string(i), t).Close();
    writer.Close();
  }
  // Every round after the first appends one entry named after its index, taking the archive to
  // 65535 and then 65536 entries, so the last name is "65535".
  for (std::size_t count : {std::size_t{65534}, std::size_t{65535}, std::size_t{65536}}) {
    SCOPED_TRACE(count);
    if (count > 65534) {
      ZipWriter writer(archive, false);
      writer.OpenFile(std::to_string(count - 1), t).Close();
      writer.Close();
    }
    int status = -1;
    // -q reduces unzip's output to a summary instead of one line per entry.
    const std::string out = RunCommandOutput("unzip -tq '" + archive.string() + "' 2>&1", &status);
    EXPECT_EQ(0, status) << out;
    ZipReader reader(archive);
    EXPECT_EQ(count, reader.EntryCount());
  }
  int status = -1;
  const std::string python = RunCommandOutput(
      "python3 -c \"import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
      "print(len(z.infolist()), z.infolist()[-1].filename)\" '" +
          archive.string() + "' 2>&1",
      &status);
  EXPECT_EQ(0, status);
  // Python must see all 65536 entries and the last name added, 65535.
  EXPECT_EQ("65536 65535\n", python);
}

/*
 * Tests the SMBIOS reader and MemoryMap against crafted memory images written to a temporary
 * directory. Structure and EntryPoint build the byte layouts the reader parses. Image places entry
 * points inside the scanned window at kBase and packs the tables at the end of the file. ErrorOf
 * turns the thrown message into a string for comparison. The cases cover a normal read, the choice
 * among several entry points, broken tables, a device that cannot be opened, and mapping at
 * unaligned offsets.
 */
#include "common/utils/posix/smbios.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"

namespace {

constexpr std::uint64_t kBase = 0x3000;
constexpr std::uint64_t kWindow = 0xFFFE;
constexpr std::uint64_t kPage = 4096;

// Builds one structure: a formatted part of `length` bytes filled with 0x5a, holding the type, the
// length, handle 1 and, from offset 8, the bytes uuid_start, uuid_start + 1 and so on, as far as
// the length allows. Each string follows NUL-terminated, then a final NUL, or two NULs when there
// are no strings.
std::string Structure(std::uint8_t type, std::uint8_t length, const std::vector<std::string>& strings,
                      std::uint8_t uuid_start = 0) {
  std::string s(length, '\x5a');
  s[0] = static_cast<char>(type);
  s[1] = static_cast<char>(length);
  s[2] = '\x01';
  s[3] = '\x00';
  for (std::size_t i = 0; i < 16 && 8 + i < length; ++i) s[8 + i] = static_cast<char>(uuid_start + i);
  for (const std::string& text : strings) s += text + '\0';
  if (strings.empty()) s += '\0';
  s += '\0';
  return s;
}

// Builds a 0x1F-byte entry point that points at a table, with byte 4 set so that all bytes sum to
// zero modulo 256, or to one when good_checksum is false.
std::string EntryPoint(std::uint64_t table_address, std::uint16_t table_length, bool good_checksum) {
  std::string e(0x1F, '\0');
  std::memcpy(&e[0], "_SM_", 4);
  e[5] = 0x1F;
  e[6] = 2;
  e[7] = 8;
  std::memcpy(&e[0x10], "_DMI_", 5);
  e[0x16] = static_cast<char>(table_length & 0xFF);
  e[0x17] = static_cast<char>(table_length >> 8);
  for (int i = 0; i < 4; ++i) e[0x18 + i] = static_cast<char>(table_address >> (8 * i));
  std::uint8_t sum = 0;
  for (char c : e) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  // Byte 4 was still zero while summing, so storing -sum makes the total zero. Adding 1 makes it
  // one, which the reader rejects.
  e[4] = static_cast<char>(-sum + (good_checksum ? 0 : 1));
  return e;
}

// A crafted physical-memory image: the entry-point window at kBase, then the tables one after another,
// the last ending the file at a page boundary so that reading beyond it touches no mapped byte. Add every
// table before asking for addresses.
class Image {
 public:
  void AddTable(const std::string& table) { tables_.push_back(table); }
  void PutEntryPoint(std::uint64_t window_offset, const std::string& entry) {
    entry_points_.push_back({window_offset, entry});
  }

  std::uint64_t FileSize() const {
    // Leaves room for the whole window past kBase. Example: with 100 bytes of tables, 0x3000 +
    // 0xFFFE + 0x123 + 100 rounds up to 0x14000, and the table starts at 0x13F9C.
    return (kBase + kWindow + 0x123 + TablesSize() + kPage - 1) / kPage * kPage;
  }
  std::uint64_t Address(std::size_t table) const {
    // The tables sit back to back, ending at FileSize, so adding a table moves every address.
    std::uint64_t address = FileSize() - TablesSize();
    for (std::size_t i = 0; i < table; ++i) address += tables_[i].size();
    return address;
  }

  std::string Write(const testing_util::TempDir& dir) const {
    std::string bytes(FileSize(), '\0');
    // Entry-point offsets are relative to kBase, the base the tests pass to the reader.
    for (const auto& e : entry_points_) bytes.replace(kBase + e.first, e.second.size(), e.second);
    for (std::size_t i = 0; i < tables_.size(); ++i) bytes.replace(Address(i), tables_[i].size(), tables_[i]);
    std::string path = (dir / "mem.img").string();
    testing_util::WriteFile(path, bytes);
    return path;
  }

 private:
  std::uint64_t TablesSize() const {
    std::uint64_t size = 0;
    for (const std::string& t : tables_) size += t.size();
    return size;
  }

  std::vector<std::string> tables_;
  std::vector<std::pair<std::uint64_t, std::string>> entry_points_;
};

// Returns the message GetSystemUuid throws, or "(no error)" when it returns normally.
std::string ErrorOf(const std::string& path) {
  try {
    GetSystemUuid(path, kBase);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// A type 0 structure, a system information structure whose UUID bytes run from 0x00 to 0x0F, and
// an end structure of type 127.
const std::string kStandardTable = Structure(0, 0x18, {"Vendor", "1.0"}) +
                                   Structure(1, 0x1B, {"Maker", "Model"}, 0x00) + Structure(127, 4, {});

TEST(SmbiosTest, ReadsTheSystemUuidFromAnImage) {
  testing_util::TempDir dir;
  Image image;
  image.AddTable(kStandardTable);
  image.PutEntryPoint(0x40,
                      EntryPoint(image.Address(0), static_cast<std::uint16_t>(kStandardTable.size()), true));
  std::string path = image.Write(dir);

  EXPECT_EQ(L"00010203-0405-0607-0809-0a0b0c0d0e0f", GetSystemUuid(path, kBase));

  // The same reader serves several lookups, and each lookup reloads the table.
  SmbiosReader reader(path, kBase);
  const std::uint8_t* end = reader.FindStructure(127);
  EXPECT_EQ(127, end[0]);
  // The end structure has no strings, so its 4-byte formatted part plus two NULs are the table's
  // last 6 bytes.
  EXPECT_EQ(0, std::memcmp(end, kStandardTable.data() + kStandardTable.size() - 6, 6));
  try {
    reader.FindStructure(2);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Cannot find structure type = 2 in SMBIOS Structure Table.", e.what());
  }
}

// One entry point to place: its window offset, whether its checksum is valid, which table it
// points to, and the anchor written over its first four bytes.
struct EntryPointSpec {
  std::uint64_t offset;
  bool good;
  int table;  // 0 or 1
  const char* anchor;
};

TEST(SmbiosTest, ChoosesTheEntryPoint) {
  // Two tables, told apart by their UUIDs; the second one ends the file.
  const std::string tables[2] = {Structure(1, 0x19, {}, 0x00), Structure(1, 0x19, {}, 0x10)};
  const std::wstring uuids[2] = {L"00010203-0405-0607-0809-0a0b0c0d0e0f",
                                 L"10111213-1415-1617-1819-1a1b1c1d1e1f"};
  struct Case {
    std::vector<EntryPointSpec> entries;
    std::wstring uuid;  // empty: no entry point found
  };
  // The first valid checksum wins, and with none valid the last anchored candidate wins. 0xFFD0 is
  // the last offset scanned, so 0xFFE0 is missed. 0x18 is not a multiple of 16, "_SM3" is not an
  // anchor, and an image with no entry point fails.
  const Case cases[] = {
      {{{0x10, false, 0, "_SM_"}}, uuids[0]},
      {{{0x0, true, 1, "_SM_"}}, uuids[1]},
      {{{0x10, false, 0, "_SM_"}, {0x100, true, 1, "_SM_"}}, uuids[1]},
      {{{0x10, true, 0, "_SM_"}, {0x100, false, 1, "_SM_"}}, uuids[0]},
      {{{0x10, false, 0, "_SM_"}, {0x100, false, 1, "_SM_"}}, uuids[1]},
      {{{0x10, true, 0, "_SM_"}, {0x100, true, 1, "_SM_"}}, uuids[0]},
      {{{0xFFD0, true, 1, "_SM_"}}, uuids[1]},
      {{{0xFFE0, true, 1, "_SM_"}}, L""},
      {{{0x18, true, 1, "_SM_"}}, L""},
      {{{0x10, true, 1, "_SM3"}}, L""},
      {{}, L""},
  };
  for (const Case& c : cases) {
    testing_util::TempDir dir;
    Image image;
    image.AddTable(tables[0]);
    image.AddTable(tables[1]);
    for (const EntryPointSpec& e : c.entries) {
      // Addresses are requested only after both tables are added, as Image requires.
      std::string entry =
          EntryPoint(image.Address(e.table), static_cast<std::uint16_t>(tables[e.table].size()), e.good);
      // The checksum was computed with "_SM_", so a different anchor also changes the byte sum.
      std::memcpy(&entry[0], e.anchor, 4);
      image.PutEntryPoint(e.offset, entry);
    }
    std::string path = image.Write(dir);
    SCOPED_TRACE(testing::Message() << "case with " << c.entries.size() << " entries, first at "
                                    << (c.entries.empty() ? 0 : c.entries[0].offset));
    if (c.uuid.empty())
      EXPECT_EQ("Cannot find SMBIOS Entry Point Structure.", ErrorOf(path));
    else
      EXPECT_EQ(c.uuid, GetSystemUuid(path, kBase));
  }
}

TEST(SmbiosTest, BrokenTablesAreReportedWithoutReadingBeyondThem) {
  const std::string uuid_structure = Structure(1, 0x19, {});
  // A formatted part followed by text with no pair of zero bytes before the end of the table.
  const std::string unterminated = Structure(0, 0x18, {}).substr(0, 0x18) + "strings without end";
  struct Case {
    const char* name;
    std::string table;
    std::uint64_t declared_length;  // announced length + 1; 0 announces the whole table
    std::int64_t address_shift;     // added to the table's address
    std::string error;
  };
  // The cases are: a structure of length 3; an all-zero table, whose first length is 0; a system
  // information structure of length 0x18; no type 1; a declared length of zero; a string set that
  // never ends; a type 1 header whose length 0x19 exceeds the 0x10 bytes left; and a table address
  // shifted by one byte, so that its last byte lies past the end of the file.
  const Case cases[] = {
      {"short structure", Structure(2, 3, {"x"}) + uuid_structure, 0, 0,
       "Invalid structure length 3. SMBIOS table is broken."},
      {"zero length", std::string(8, '\0'), 0, 0, "Invalid structure length 0. SMBIOS table is broken."},
      {"old system information", Structure(1, 0x18, {}), 0, 0,
       "Old version SMBIOS, doesn't contain system uuid."},
      {"type absent", Structure(0, 0x18, {"a"}) + Structure(127, 4, {}), 0, 0,
       "Cannot find structure type = 1 in SMBIOS Structure Table."},
      {"empty table", uuid_structure, 1, 0, "Cannot find structure type = 1 in SMBIOS Structure Table."},
      {"unterminated strings", unterminated, 0, 0,
       "Cannot find structure type = 1 in SMBIOS Structure Table."},
      {"structure cut by the table end", Structure(0, 0x18, {"a"}) + uuid_structure.substr(0, 0x10), 0, 0,
       "Structure type = 1 runs past the end of the SMBIOS Structure Table."},
      {"table beyond the device", uuid_structure, 0, 1, "mmap failed. The region lies beyond the end of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::TempDir dir;
    Image image;
    image.AddTable(c.table);
    std::uint64_t address = image.Address(0) + c.address_shift;
    // Example: declared_length 1 announces a zero-length table, which Load leaves empty.
    std::uint64_t length = c.declared_length ? c.declared_length - 1 : c.table.size();
    // Offset 0x20 is a multiple of 16 inside the scanned range.
    image.PutEntryPoint(0x20, EntryPoint(address, static_cast<std::uint16_t>(length), true));
    std::string path = image.Write(dir);
    std::string error = ErrorOf(path);
    // Only the prefix is compared, since some messages end with the image path.
    EXPECT_EQ(c.error, error.substr(0, c.error.size())) << error;
  }
}

TEST(SmbiosTest, DeviceThatCannotBeOpened) {
  // The text after the path is the strerror message for ENOENT.
  EXPECT_EQ("Cannot open /nonexistent/mem. No such file or directory", ErrorOf("/nonexistent/mem"));
}

TEST(MemoryMapTest, MapsAnyOffsetOfTheFile) {
  testing_util::TempDir dir;
  std::string bytes(3 * kPage + 100, '\0');
  // The pattern repeats every 251 bytes, which does not divide 4096, so reading from the wrong
  // page shows up as a mismatch.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  std::string path = (dir / "data").string();
  testing_util::WriteFile(path, bytes);

  MemoryMap map(path);
  // The offsets are the start, 5000 (not page-aligned, 904 bytes into the second page), an exact
  // page boundary, and the last byte of the file with length 1.
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{5000}, kPage, 3 * kPage + 99}) {
    const std::uint8_t* p = map.Map(offset, bytes.size() - offset);
    EXPECT_EQ(0, std::memcmp(p, bytes.data() + offset, bytes.size() - offset)) << offset;
  }
  try {
    // Asks for one byte past the end of the file, which the regular-file size check refuses before
    // mmap is called.
    map.Map(bytes.size() - 1, 2);
    FAIL() << "mapped beyond the end of the file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("mmap failed. The region lies beyond the end of " + path + ".", e.what());
  }
  try {
    // Opening a missing file throws from the constructor.
    MemoryMap missing((dir / "missing").string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ("Cannot open " + (dir / "missing").string() + ". No such file or directory", e.what());
  }
}

}  // namespace

#include "common/flatlog/flog_file_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "common/utils/testing/temp_dir.h"
#include "common/utils/text_conv.h"

namespace {

namespace fs = boost::filesystem;

struct Identity {
  std::uint64_t device;
  std::uint64_t inode;
};

Identity IdentityOf(int fd) {
  struct stat status;
  EXPECT_EQ(0, ::fstat(fd, &status));
  return Identity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::wstring Wide(const fs::path& path) { return Utf8ToWide(path.string()); }

// A text of `size` bytes that differs from one offset to the next.
std::string Text(std::size_t size, char salt) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26 + salt) % 26);
  return text;
}

// The stored bookmark of a file whose content is `text`, read up to `position`, last seen at `place`.
EventBookmark MarkOf(const std::string& text, std::uint64_t position, const std::string& place) {
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(kCrcDataSize, position));
  const std::uint64_t head = position >= kCrcDataSize ? Crc64(text.data(), kCrcDataSize) : 0;
  const std::uint64_t anchor = Crc64(text.data() + position - window, window);
  return EventBookmark{kFileCollectorId, "web", FormatFileSourceId(head, anchor, position), place};
}

class FilePlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "old");
    live_ = dir_ / "logs" / "app.log";
    testing_util::WriteFile(live_, "line\n");
    fd_ = ::open(live_.string().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    id_ = IdentityOf(fd_);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  FilePlace Locate(std::wstring* renamed = nullptr) const {
    return LocateFollowedFile(id_.device, id_.inode, Wide(live_), renamed);
  }

  testing_util::TempDir dir_;
  fs::path live_;
  int fd_ = -1;
  Identity id_{};
};

TEST_F(FilePlaceTest, FollowedFileIsLocatedWhereverItWent) {
  EXPECT_EQ(FilePlace::kAtName, Locate());
  EXPECT_EQ(L"", CurrentPathOf(-1));
  EXPECT_EQ(Wide(live_), CurrentPathOf(fd_));

  // Renamed in its directory: followed under the new name, which is where it is reached now.
  const fs::path rotated = dir_ / "logs" / "app.log.1";
  fs::rename(live_, rotated);
  testing_util::WriteFile(live_, "new file\n");
  std::wstring renamed;
  EXPECT_EQ(FilePlace::kRenamed, Locate(&renamed));
  EXPECT_EQ(Wide(rotated), renamed);
  EXPECT_EQ(Wide(rotated), CurrentPathOf(fd_));

  // Moved to another directory: out of view, and its place there is known from the descriptor.
  const fs::path moved = dir_ / "old" / "app.log.1";
  fs::rename(rotated, moved);
  EXPECT_EQ(FilePlace::kOutOfView, Locate());
  EXPECT_EQ(Wide(moved), CurrentPathOf(fd_));

  // Deleted while held open: out of view as a moved file, with no place to be found again.
  fs::remove(moved);
  EXPECT_EQ(FilePlace::kOutOfView, Locate());
  EXPECT_EQ(L"", CurrentPathOf(fd_));
}

TEST_F(FilePlaceTest, DeletedFileIsOutOfViewAlsoWhenItsNameWasTaken) {
  // As logrotate's rotate 0 does: renamed, the live name taken by a new file, then the rotated one deleted.
  const fs::path rotated = dir_ / "logs" / "app.log.1";
  fs::rename(live_, rotated);
  testing_util::WriteFile(live_, "new file\n");
  fs::remove(rotated);
  EXPECT_EQ(FilePlace::kOutOfView, Locate());
  EXPECT_EQ(L"", CurrentPathOf(fd_));
}

TEST(FilePlaceQuietTest, FileOutOfViewIsLetGoOnceQuietForASecond) {
  const auto grown = std::chrono::steady_clock::now();
  EXPECT_FALSE(MayLetGo(grown, grown));
  EXPECT_FALSE(MayLetGo(grown, grown + std::chrono::milliseconds(999)));
  EXPECT_TRUE(MayLetGo(grown, grown + std::chrono::milliseconds(1000)));
}

TEST(BookmarksAtPlacesTest, OnlyPlacesThatStillHoldTheReadContentAreTaken) {
  testing_util::TempDir dir;
  const std::string text = Text(1000, 0);
  const std::string kept = (dir / "kept.log.1").string();
  const std::string other = (dir / "other.log.1").string();
  const std::string shorter = (dir / "short.log.1").string();
  testing_util::WriteFile(kept, text);
  testing_util::WriteFile(other, Text(1000, 3));          // another content at the place
  testing_util::WriteFile(shorter, text.substr(0, 500));  // ends before the position
  const std::string missing = (dir / "gone.log.1").string();

  FileBookmarkMap bookmarks;
  const auto add = [&](const EventBookmark& mark) {
    bookmarks.emplace(ParseHexField(mark.sourceId, 0, 16), mark);
  };
  add(MarkOf(text, 600, kept));
  add(MarkOf(text, 800, kept));  // a newer row of the same file: the one resumed from
  add(MarkOf(text, 900, ""));    // in view: not looked for at a place
  add(MarkOf(text, 700, other));
  add(MarkOf(text, 700, shorter));
  add(MarkOf(text, 700, missing));
  add(MarkOf(text, 100, "relative/app.log"));  // a place is an absolute path

  const std::vector<BookmarkAtPlace> found = TakeBookmarksAtPlaces(bookmarks);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(Utf8ToWide(kept), found[0].path);
  EXPECT_EQ(800u, found[0].position);
  // The others stay, to be claimed otherwise or removed as unclaimed.
  EXPECT_EQ(6u, bookmarks.size());
  for (const auto& entry : bookmarks) {
    EXPECT_FALSE(entry.second.value == kept && ParseHexField(entry.second.sourceId, 34, 16) == 800u);
  }
}

TEST(BookmarksAtPlacesTest, ShortFileIsFoundByItsAnchorAlone) {
  // Read to byte 100 of a file that had fewer than 256 bytes then: its head CRC is 0.
  testing_util::TempDir dir;
  const std::string text = Text(150, 1);
  const std::string place = (dir / "app.log.1").string();
  testing_util::WriteFile(place, text);
  FileBookmarkMap bookmarks;
  bookmarks.emplace(0, MarkOf(text, 100, place));
  const std::vector<BookmarkAtPlace> found = TakeBookmarksAtPlaces(bookmarks);
  ASSERT_EQ(1u, found.size());
  EXPECT_EQ(100u, found[0].position);
  EXPECT_TRUE(bookmarks.empty());
}

}  // namespace

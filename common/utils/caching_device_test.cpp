/*
 * Checks CachingDevice against the plain bytes it wraps. Random seeks, reads and cache blocks must
 * return exactly the matching substring of the source, both when called directly and when read
 * through the boost.iostreams adapter BoostCachingDevice. The test keeps its own model of the
 * position and updates it after each step. Failures report the seed, step and position so that a
 * run can be replayed. The other tests pin down when Seek accepts a position past the data, and
 * use CountingBuf to prove which reads are served from cache without reaching the stream.
 */
#include "common/utils/caching_device.h"

#include <gtest/gtest.h>

#include <boost/iostreams/stream.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// A string stream that counts the reads that reach it.
class CountingBuf : public std::stringbuf {
 public:
  explicit CountingBuf(const std::string& data) : std::stringbuf(data, std::ios_base::in) {}
  // Counts calls, not bytes: one bulk xsgetn of 40,000 bytes adds 1, and so does each underflow
  // refill. Tests therefore compare counts before and after an action, never absolute values.
  int reads = 0;

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    ++reads;
    return std::stringbuf::xsgetn(s, n);
  }
  int_type underflow() override {
    ++reads;
    return std::stringbuf::underflow();
  }
};

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string data(n, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

// Seeks absolutely, then shrinks the result to the count Read returns. A read that runs off the
// end keeps only the bytes that exist: 100 bytes asked at size − 10 give 10.
std::string ReadAt(CachingDevice& device, std::int64_t position, std::streamsize n) {
  device.Seek(position, std::ios_base::beg);
  std::string out(static_cast<std::size_t>(n), '\0');
  out.resize(static_cast<std::size_t>(device.Read(&out[0], n)));
  return out;
}

}  // namespace

// Random reads and seeks, also through boost.iostreams, return what a plain stream returns.
TEST(CachingDeviceTest, SameBytesAsPlainStreamForRandomAccess) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::string data = RandomBytes(2 * 1024 * 1024 + 777, seed);
    std::istringstream source(data);
    auto device = std::make_shared<CachingDevice>(source);
    // The adapter gets its own device over its own source stream, so its reads never move the
    // first device's stream or cache.
    std::istringstream plain_source(data);
    auto plain_device_source = std::make_shared<CachingDevice>(plain_source);
    boost::iostreams::stream<BoostCachingDevice> wrapped(plain_device_source);

    std::mt19937 rng(seed * 7919);
    std::int64_t position = 0;
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    for (int step = 0; step < 500; ++step) {
      // The operation comes from rng() % 10. 0 seeks back from the end, 1–2 seek relative, 3 adds
      // a cache block, 4–5 seek absolutely, and 6–9 only read. Case 3 and skipped relative seeks
      // read nothing.
      const int kind = static_cast<int>(rng() % 10);
      if (kind == 0) {
        const std::int64_t back = rng() % 70000;
        // back is clamped to size, so the target never goes before byte 0. The model takes
        // whatever Seek returns.
        position = device->Seek(-std::min(back, size), std::ios_base::end);
      } else if (kind <= 2) {
        const std::int64_t delta = static_cast<std::int64_t>(rng() % 120000) - 40000;
        // A move that would leave [0, size] is skipped together with its read, so the model
        // position stays inside the data.
        if (position + delta < 0 || position + delta > size) continue;
        position = device->Seek(delta, std::ios_base::cur);
      } else if (kind == 3) {
        const std::uint64_t start = rng() % data.size();
        // The start lies inside the data, but the end can be up to 1,499,999 bytes further on,
        // past the end of the data. The third argument ranges from 1 to 1,500,000.
        device->AddCacheBlock(start, start + rng() % 1500000, 1 + rng() % 1500000);
        continue;
      } else if (kind <= 5) {
        // rng() % (size + 1) lets the position land exactly at the end, where the read must return
        // nothing.
        position = device->Seek(rng() % (data.size() + 1), std::ios_base::beg);
      }
      // Mostly small reads; sometimes long ones that run across blocks and off the end.
      const std::streamsize n = (rng() % 16 == 0) ? 1 + rng() % 1200000 : 1 + rng() % 5000;
      std::string got(static_cast<std::size_t>(n), '\0');
      got.resize(static_cast<std::size_t>(device->Read(&got[0], n)));
      // substr clips at the end of data, so this is the short read a correct device gives; at
      // position == size it is empty.
      const std::string expected =
          data.substr(static_cast<std::size_t>(position), static_cast<std::size_t>(n));
      ASSERT_EQ(expected.size(), got.size()) << "seed " << seed << " step " << step << " at " << position;
      ASSERT_TRUE(expected == got) << "seed " << seed << " step " << step << " at " << position;
      // The model advances by the bytes actually read, which is where the device now stands.
      position += static_cast<std::int64_t>(got.size());

      std::string via_stream(static_cast<std::size_t>(n), '\0');
      // clear() drops the eof or fail bit that a previous short read left; while either bit is
      // set, seekg and read do nothing.
      wrapped.clear();
      // Seeks to the start of this step's read, so the wrapped stream reads the same range the
      // device just read.
      wrapped.seekg(position - static_cast<std::int64_t>(got.size()));
      wrapped.read(&via_stream[0], n);
      via_stream.resize(static_cast<std::size_t>(wrapped.gcount()));
      ASSERT_TRUE(expected == via_stream) << "stream, seed " << seed << " step " << step;
    }
  }
}

TEST(CachingDeviceTest, SeekBoundsFollowWhatIsKnownOfTheSize) {
  const std::string data = RandomBytes(1000, 5);
  std::istringstream source(data);
  CachingDevice device(source);
  // Before the end has been reached, a position beyond the 1,000 bytes is accepted. Seeking to the
  // end then fixes the size.
  EXPECT_EQ(5000, device.Seek(5000, std::ios_base::beg));  // size not known yet
  EXPECT_EQ(1000, device.Seek(0, std::ios_base::end));
  EXPECT_EQ(10, device.Seek(10, std::ios_base::beg));

  const struct {
    std::int64_t offset;
    std::ios_base::seekdir direction;
    const char* text;
  } failures[] = {
      {5000, std::ios_base::beg,
       "Cannot seek to given position: offset 5000 relative to std::ios_base::beg. Position is outside of "
       "file "
       "boundaries.)."},
      {-11, std::ios_base::cur,
       "Cannot seek to given position: offset -11 relative to std::ios_base::cur. Position is outside of "
       "file "
       "boundaries.)."},
      {1, std::ios_base::end,
       "Cannot seek to given position: offset 1 relative to std::ios_base::end. Position is outside of file "
       "boundaries.)."},
  };
  // Each bad seek must throw and leave the position at 10. -11 from 10 gives -1, and 1 from the
  // end gives 1,001 for 1,000 bytes.
  for (const auto& f : failures) {
    try {
      device.Seek(f.offset, f.direction);
      ADD_FAILURE() << "no error for " << f.offset;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(f.text, e.what());
    }
    EXPECT_EQ(10, device.Seek(0, std::ios_base::cur));
  }
}

TEST(CachingDeviceTest, ReadsServedFromCacheDoNotTouchTheStream) {
  const std::string data = RandomBytes(300000, 6);
  CountingBuf buf(data);
  std::istream source(&buf);
  CachingDevice device(source);

  // At the known end nothing is read.
  device.Seek(0, std::ios_base::end);
  // The device stands at the known end after the seek above, so the read returns 0 with no stream
  // access.
  char c;
  const int before_end_read = buf.reads;
  EXPECT_EQ(0, device.Read(&c, 1));
  EXPECT_EQ(before_end_read, buf.reads);

  // A covered range adds nothing and reads nothing.
  device.AddCacheBlock(1000, 60000, 1 << 20);
  const int after_block = buf.reads;
  // 2,000–50,000 lies inside 1,000–60,000, so nothing reaches the stream.
  device.AddCacheBlock(2000, 50000, 1 << 20);
  EXPECT_EQ(after_block, buf.reads);
  EXPECT_EQ(data.substr(1500, 40000), ReadAt(device, 1500, 40000));
  EXPECT_EQ(after_block, buf.reads);

  // A read 40,000 bytes past the block's end drops it and caches from 32,768 bytes before the position.
  const std::int64_t far = 60000 + 40000;
  // 100,000 is 40,000 past the block's end of 60,000. The new cache starts at 100,000 − 32,768 =
  // 67,232, so the next read there costs no stream access.
  EXPECT_EQ(data.substr(far, 100), ReadAt(device, far, 100));
  const int after_far = buf.reads;
  EXPECT_EQ(data.substr(far - 32768, 100), ReadAt(device, far - 32768, 100));
  EXPECT_EQ(after_far, buf.reads);
  EXPECT_EQ(data.substr(2000, 10), ReadAt(device, 2000, 10));  // the dropped block is gone
  EXPECT_GT(buf.reads, after_far);
}

TEST(CachingDeviceTest, ReadsPastABlockExtendAndSlideIt) {
  const std::string data = RandomBytes(400000, 7);
  CountingBuf buf(data);
  std::istream source(&buf);
  CachingDevice device(source);
  // The 100,000 here is the capacity that the slide below keeps.
  device.AddCacheBlock(0, 1000, 100000);

  // Runs past the end: all bytes arrive and the block grows to the new position.
  EXPECT_EQ(data.substr(500, 20000), ReadAt(device, 500, 20000));
  int reads = buf.reads;
  // 0–20,500 now lies in the grown block, since the previous read ended at 20,500.
  EXPECT_EQ(data.substr(0, 20500), ReadAt(device, 0, 20500));
  EXPECT_EQ(reads, buf.reads);

  // A small gap behind the block is read through; the block then holds its capacity and slides.
  EXPECT_EQ(data.substr(50000, 100000), ReadAt(device, 50000, 100000));
  reads = buf.reads;
  EXPECT_EQ(data.substr(50000, 100000), ReadAt(device, 50000, 100000));
  EXPECT_EQ(reads, buf.reads);
  // Byte 0 lies outside 50,000–150,000, so this read must reach the stream.
  EXPECT_EQ(data.substr(0, 10), ReadAt(device, 0, 10));  // slid out of the window
  EXPECT_GT(buf.reads, reads);
}

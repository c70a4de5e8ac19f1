/*
 * Encodes typed values as a header byte plus a minimal little-endian payload, and decodes them
 * back. Writers pick the smallest size class for each value and build the bytes through Header,
 * PutLittleEndian and WriteInteger. Readers first call ReadType, which stores the pending type and
 * size class, then a typed read. That read's TakeHeader checks and consumes the header before
 * ReadLittleEndian or ReadBytes fetch the payload. Times travel as TimeToTicks counts and come
 * back as offsets from the 1970 epoch.
 */
#include "common/utils/serializer.h"

#include <algorithm>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <limits>

namespace pt = boost::posix_time;

namespace {

// These codes sit in the low five bits of every header, so renumbering one makes existing data
// read as another type.
enum TypeCode {
  kEmptyCode = 0,
  kDoubleCode = 1,
  kInt64Code = 2,
  kUInt64Code = 3,
  kStringCode = 4,
  kTimeCode = 5,
  kBinaryCode = 6,
};

constexpr std::int64_t kTicksPerDay = 86400000000LL;
constexpr std::int64_t kPosInfinityTicks = std::numeric_limits<std::int64_t>::max();
// Not-a-date-time sits one below +infinity; ReadTime maps both back before its range check.
constexpr std::int64_t kNotADateTimeTicks = kPosInfinityTicks - 1;
constexpr std::int64_t kNegInfinityTicks = std::numeric_limits<std::int64_t>::min();
// Texts and byte vectors are read in pieces of this size, so that a corrupt length cannot make the
// reader allocate more than the input holds.
constexpr std::size_t kReadChunk = 65536;

// size_class must be 0 to 7 and type 0 to 31, or the bits overlap; e.g. Header(1, 2) is 0x22.
std::uint8_t Header(int size_class, int type) { return static_cast<std::uint8_t>((size_class << 5) | type); }

// Stores the `count` low bytes of `value` little-endian at `out`.
void PutLittleEndian(std::uint64_t value, int count, char* out) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes a header followed by `count` bytes; counts of 7 and 8 use size class 7 and all 8 bytes.
void WriteInteger(std::ostream& out, int type, std::uint64_t bits, int count) {
  char buffer[9];
  // Counts up to six have their own size class; seven significant bytes take class 7 and a full
  // eight-byte payload.
  const int size_class = std::min(count, 7);
  const int bytes = count <= 6 ? count : 8;
  buffer[0] = static_cast<char>(Header(size_class, type));
  PutLittleEndian(bits, bytes, buffer + 1);
  out.write(buffer, bytes + 1);
}

const pt::ptime& EpochTime() {
  static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return epoch;
}

}  // namespace

std::int64_t TimeToTicks(const pt::ptime& time) {
  if (time.is_not_a_date_time()) return kNotADateTimeTicks;
  if (time.is_pos_infinity()) return kPosInfinityTicks;
  if (time.is_neg_infinity()) return kNegInfinityTicks;
  return static_cast<std::int64_t>(time.date().day_number()) * kTicksPerDay + time.time_of_day().ticks();
}

void Serializer::WriteEmpty() { out_.put(static_cast<char>(Header(0, kEmptyCode))); }

void Serializer::WriteDouble(double value) {
  // -0.0 also compares equal here, so its sign is lost; NaN compares unequal and takes the full
  // form.
  if (value == 0.0) {
    out_.put(static_cast<char>(Header(0, kDoubleCode)));
    return;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  char buffer[9];
  buffer[0] = static_cast<char>(Header(1, kDoubleCode));
  PutLittleEndian(bits, 8, buffer + 1);
  out_.write(buffer, sizeof buffer);
}

void Serializer::WriteInt64(std::int64_t value) {
  const std::uint64_t bits = static_cast<std::uint64_t>(value);
  int count = 8;
  // Drops the top byte while it only repeats the sign bit of the byte below. For 128, byte 1 is
  // 0x00 but bit 7 is set, so two bytes stay; for -128, byte 1 is 0xFF over a set bit 7, so one
  // byte is enough.
  while (count > 1) {
    const unsigned top = (bits >> (8 * (count - 1))) & 0xFF;
    const unsigned below_sign = (bits >> (8 * (count - 1) - 1)) & 1;
    if ((top == 0x00 && below_sign == 0) || (top == 0xFF && below_sign == 1)) {
      --count;
    } else {
      break;
    }
  }
  // The loop never goes below one byte, so zero is set to the bare header here.
  if (value == 0) count = 0;
  WriteInteger(out_, kInt64Code, bits, count);
}

void Serializer::WriteUInt64(std::uint64_t value) {
  int count = 0;
  // Counts bytes up to the highest non-zero one: 256 needs 2, and 0 needs none.
  for (std::uint64_t rest = value; rest != 0; rest >>= 8) ++count;
  WriteInteger(out_, kUInt64Code, value, count);
}

void Serializer::WriteString(const UTF8String& value) {
  WriteLengthPrefixed(kStringCode, value.data(), value.size());
}

void Serializer::WriteBinary(const ByteVector& value) {
  WriteLengthPrefixed(kBinaryCode, reinterpret_cast<const char*>(value.data()), value.size());
}

void Serializer::WriteLengthPrefixed(int type, const char* data, std::size_t size) {
  // Checked before anything is written, so an error leaves the stream untouched.
  if (size > kMaxLength) {
    throw SerializerError("Data too long to serialize: " + std::to_string(size) + " bytes.");
  }
  // Length bytes by size: 255 takes 1, 256 takes 2, 65536 takes 3, and 0 takes none and writes no
  // payload.
  const int length_bytes = size == 0 ? 0 : size < 0x100 ? 1 : size < 0x10000 ? 2 : 3;
  char buffer[4];
  buffer[0] = static_cast<char>(Header(length_bytes, type));
  PutLittleEndian(size, length_bytes, buffer + 1);
  out_.write(buffer, length_bytes + 1);
  if (size != 0) out_.write(data, static_cast<std::streamsize>(size));
}

void Serializer::WriteTime(const pt::ptime& value) {
  // Only not-a-date-time uses the bare header; the infinities go out as their tick values.
  if (value.is_not_a_date_time()) {
    out_.put(static_cast<char>(Header(0, kTimeCode)));
    return;
  }
  char buffer[9];
  buffer[0] = static_cast<char>(Header(1, kTimeCode));
  PutLittleEndian(static_cast<std::uint64_t>(TimeToTicks(value)), 8, buffer + 1);
  out_.write(buffer, sizeof buffer);
}

int Deserializer::ReadType() {
  // A pending header of size class 0 has no payload, so it may be left unread; any other pending
  // header would leave payload bytes in the stream.
  if (pending_ && size_class_ != 0) throw SerializerError("Previous data not deserialized.");
  const int byte = in_.get();
  if (byte == std::char_traits<char>::eof()) {
    pending_ = false;
    throw SerializerError("Unexpected end of data.");
  }
  pending_ = true;
  type_ = byte & 0x1F;
  size_class_ = (byte >> 5) & 0x07;
  return type_;
}

void Deserializer::CheckType(int expected) {
  if (!pending_) throw SerializerError("Data type must be read first.");
  if (type_ != expected) throw SerializerError("Data type mismatch.");
}

int Deserializer::TakeHeader(int type) {
  CheckType(type);
  // Cleared before the payload is read, so after a typed read fails no header is pending, and the
  // same read again fails with "Data type must be read first."
  pending_ = false;
  return size_class_;
}

void Deserializer::ReadBytes(void* buffer, std::size_t size) {
  in_.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
  if (static_cast<std::size_t>(in_.gcount()) != size) throw SerializerError("Unexpected end of data.");
}

std::uint64_t Deserializer::ReadLittleEndian(int size) {
  std::uint8_t bytes[8];
  ReadBytes(bytes, static_cast<std::size_t>(size));
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

double Deserializer::ReadDouble() {
  switch (TakeHeader(kDoubleCode)) {
    case 0:
      return 0.0;
    case 1: {
      const std::uint64_t bits = ReadLittleEndian(8);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    default:
      throw SerializerError("Invalid data store type.");
  }
}

std::int64_t Deserializer::ReadInt64() {
  const int size_class = TakeHeader(kInt64Code);
  if (size_class == 0) return 0;
  const int size = size_class == 7 ? 8 : size_class;
  std::uint64_t bits = ReadLittleEndian(size);
  // Sign extension: for size 2 and bits 0xFFFF, bit 15 is set, so every bit from 16 up is set and
  // the value is -1.
  if (size < 8 && (bits >> (8 * size - 1)) & 1) bits |= ~std::uint64_t{0} << (8 * size);
  return static_cast<std::int64_t>(bits);
}

std::uint64_t Deserializer::ReadUInt64() {
  const int size_class = TakeHeader(kUInt64Code);
  if (size_class == 0) return 0;
  return ReadLittleEndian(size_class == 7 ? 8 : size_class);
}

std::uint32_t Deserializer::ReadLength(int size_class) {
  // Accepts up to four length bytes, one more than the writer uses; a uint32 holds them.
  if (size_class > 4) throw SerializerError("Invalid data store type.");
  return static_cast<std::uint32_t>(ReadLittleEndian(size_class));
}

template <typename Container>
Container Deserializer::ReadLengthPrefixed(int type) {
  const int size_class = TakeHeader(type);
  Container result;
  if (size_class == 0) return result;
  std::size_t remaining = ReadLength(size_class);
  while (remaining > 0) {
    // Grows the result one chunk at a time, so a length larger than the input fails at most one
    // chunk past the bytes present.
    const std::size_t piece = std::min(remaining, kReadChunk);
    const std::size_t old_size = result.size();
    result.resize(old_size + piece);
    ReadBytes(&result[old_size], piece);
    remaining -= piece;
  }
  return result;
}

UTF8String Deserializer::ReadString() { return ReadLengthPrefixed<UTF8String>(kStringCode); }

ByteVector Deserializer::ReadBinary() { return ReadLengthPrefixed<ByteVector>(kBinaryCode); }

pt::ptime Deserializer::ReadTime() {
  switch (TakeHeader(kTimeCode)) {
    case 0:
      return pt::ptime(pt::not_a_date_time);
    case 1:
      break;
    default:
      throw SerializerError("Invalid data store type.");
  }
  const std::int64_t ticks = static_cast<std::int64_t>(ReadLittleEndian(8));
  if (ticks == kNotADateTimeTicks) return pt::ptime(pt::not_a_date_time);
  if (ticks == kPosInfinityTicks) return pt::ptime(pt::pos_infin);
  if (ticks == kNegInfinityTicks) return pt::ptime(pt::neg_infin);
  static const std::int64_t min_ticks = TimeToTicks(pt::ptime(pt::min_date_time));
  static const std::int64_t max_ticks = TimeToTicks(pt::ptime(pt::max_date_time));
  if (ticks < min_ticks || ticks > max_ticks) throw SerializerError("Invalid time value.");
  // The result is the epoch plus the difference of tick counts in microseconds, so the epoch's own
  // count gives 1970-01-01.
  return EpochTime() + pt::microseconds(ticks - TimeToTicks(EpochTime()));
}

// The compact binary encoding of typed values: one header byte per item (type code in the low 5 bits, size
// class in the high 3 bits) followed by the shortest little-endian payload. Stored event blobs are sequences
// of such items.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "common/utils/text_conv.h"

typedef std::vector<std::uint8_t> ByteVector;

// Thrown for a malformed or truncated encoding, a read out of order, or a text or byte vector too long to
// encode.
class SerializerError : public std::runtime_error {
 public:
  explicit SerializerError(const std::string& message) : std::runtime_error(message) {}
};

// The signed count of microseconds that a ptime keeps: the Julian day number times 86,400,000,000 plus the
// microseconds since midnight; the special values map to the ends of the 64-bit range (+infinity is the
// maximum, not-a-date-time the maximum less 1, -infinity the minimum).
std::int64_t TimeToTicks(const boost::posix_time::ptime& time);

// Writes items to a byte stream. The stream is borrowed and must outlive the writer; its errors are left in
// its state for the caller.
class Serializer {
 public:
  // Largest text or byte vector that has an encoding (three length bytes).
  static constexpr std::size_t kMaxLength = 0xFFFFFF;

  explicit Serializer(std::ostream& out) : out_(out) {}
  Serializer(const Serializer&) = delete;
  Serializer& operator=(const Serializer&) = delete;

  void WriteEmpty();
  void WriteDouble(double value);
  void WriteInt64(std::int64_t value);
  void WriteUInt64(std::uint64_t value);
  // Throws SerializerError for more than kMaxLength bytes; nothing is written then.
  void WriteString(const UTF8String& value);
  void WriteTime(const boost::posix_time::ptime& value);
  // Throws SerializerError for more than kMaxLength bytes; nothing is written then.
  void WriteBinary(const ByteVector& value);

 private:
  void WriteLengthPrefixed(int type, const char* data, std::size_t size);

  std::ostream& out_;
};

// Reads items back. Each item is read by ReadType followed by the typed read for that type; the readers
// check that order and throw SerializerError when it is broken, when a size class does not fit the type, or
// when the input ends inside an item. The stream is borrowed and must outlive the reader.
class Deserializer {
 public:
  explicit Deserializer(std::istream& in) : in_(in) {}
  Deserializer(const Deserializer&) = delete;
  Deserializer& operator=(const Deserializer&) = delete;

  // Reads the next header byte and returns its type code (0 to 31).
  int ReadType();
  // Throws unless a header is pending and its type code is `expected`.
  void CheckType(int expected);

  double ReadDouble();
  std::int64_t ReadInt64();
  std::uint64_t ReadUInt64();
  UTF8String ReadString();
  boost::posix_time::ptime ReadTime();
  ByteVector ReadBinary();

 private:
  // Checks the pending header against `type` and consumes it; returns its size class.
  int TakeHeader(int type);
  void ReadBytes(void* buffer, std::size_t size);
  std::uint64_t ReadLittleEndian(int size);
  std::uint32_t ReadLength(int size_class);
  template <typename Container>
  Container ReadLengthPrefixed(int type);

  std::istream& in_;
  bool pending_ = false;
  int type_ = 0;
  int size_class_ = 0;
};

// Little-endian integer and length-encoded field coding of the MySQL client/server protocol.
//
// Writer appends to a byte string; Reader walks a received payload and never reads past its end
// (every getter reports failure instead). Neither is shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dbsim {

class Writer {
 public:
  void U8(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v);
  void U24(uint32_t v);
  void U32(uint32_t v);
  void LenEncInt(uint64_t v);
  void LenEncStr(std::string_view s);
  void NulStr(std::string_view s);
  void Raw(std::string_view s) { buf_.append(s); }
  void Zeros(size_t n) { buf_.append(n, '\0'); }

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  std::optional<uint8_t> U8();
  std::optional<uint16_t> U16();
  std::optional<uint32_t> U32();
  std::optional<uint64_t> LenEncInt();
  std::optional<std::string_view> Bytes(size_t n);
  std::optional<std::string_view> LenEncStr();
  // Up to the next NUL (consumed); failure when there is none.
  std::optional<std::string_view> NulStr();
  std::string_view Rest();
  bool Skip(size_t n);
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace dbsim

#include "tools/dbsim/wire.h"

namespace dbsim {

void Writer::U16(uint16_t v) {
  U8(v & 0xff);
  U8(v >> 8);
}

void Writer::U24(uint32_t v) {
  U8(v & 0xff);
  U8((v >> 8) & 0xff);
  U8((v >> 16) & 0xff);
}

void Writer::U32(uint32_t v) {
  U16(v & 0xffff);
  U16(v >> 16);
}

void Writer::LenEncInt(uint64_t v) {
  if (v < 251) {
    U8(static_cast<uint8_t>(v));
  } else if (v < (1u << 16)) {
    U8(0xfc);
    U16(static_cast<uint16_t>(v));
  } else if (v < (1u << 24)) {
    U8(0xfd);
    U24(static_cast<uint32_t>(v));
  } else {
    U8(0xfe);
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
}

void Writer::LenEncStr(std::string_view s) {
  LenEncInt(s.size());
  Raw(s);
}

void Writer::NulStr(std::string_view s) {
  Raw(s);
  U8(0);
}

std::optional<uint8_t> Reader::U8() {
  if (remaining() < 1) return std::nullopt;
  return static_cast<uint8_t>(data_[pos_++]);
}

std::optional<uint16_t> Reader::U16() {
  if (remaining() < 2) return std::nullopt;
  uint16_t v = static_cast<uint8_t>(data_[pos_]) | (static_cast<uint8_t>(data_[pos_ + 1]) << 8);
  pos_ += 2;
  return v;
}

std::optional<uint32_t> Reader::U32() {
  auto lo = U16();
  if (!lo) return std::nullopt;
  auto hi = U16();
  if (!hi) return std::nullopt;
  return uint32_t{*lo} | (uint32_t{*hi} << 16);
}

std::optional<uint64_t> Reader::LenEncInt() {
  auto first = U8();
  if (!first) return std::nullopt;
  if (*first < 251) return *first;
  size_t n = 0;
  switch (*first) {
    case 0xfc: n = 2; break;
    case 0xfd: n = 3; break;
    case 0xfe: n = 8; break;
    default: return std::nullopt;  // 0xfb is NULL, 0xff an error marker: neither is a length
  }
  if (remaining() < n) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<uint8_t>(data_[pos_ + i])} << (8 * i);
  pos_ += n;
  return v;
}

std::optional<std::string_view> Reader::Bytes(size_t n) {
  if (remaining() < n) return std::nullopt;
  auto s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::optional<std::string_view> Reader::LenEncStr() {
  auto n = LenEncInt();
  if (!n || *n > remaining()) return std::nullopt;
  return Bytes(static_cast<size_t>(*n));
}

std::optional<std::string_view> Reader::NulStr() {
  auto end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return std::nullopt;
  auto s = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return s;
}

std::string_view Reader::Rest() {
  auto s = data_.substr(pos_);
  pos_ = data_.size();
  return s;
}

bool Reader::Skip(size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

}  // namespace dbsim

#include "pkg/xid/xid.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>

#include "pkg/text/fnv1a.h"

namespace xid {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
constexpr size_t kTextSize = 20;

// The machine id survives renaming the host; the host name serves where there is none.
std::array<uint8_t, 3> MachineBytes() {
  std::string identity;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, identity) && !identity.empty()) break;
    identity.clear();
  }
  if (identity.empty()) {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0) identity = host;
  }
  uint64_t h;
  if (identity.empty()) {
    h = std::random_device{}();
  } else {
    h = text::Fnv1a(identity);
  }
  return {static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h)};
}

const std::array<uint8_t, 3>& Machine() {
  static const std::array<uint8_t, 3> bytes = MachineBytes();
  return bytes;
}

std::atomic<uint32_t>& Counter() {
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}())};
  return counter;
}

int Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string New() {
  using namespace std::chrono;
  auto secs = static_cast<uint32_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
  // Read on every call, so that a forked child does not repeat its parent's ids.
  auto pid = static_cast<uint32_t>(getpid());
  uint32_t n = Counter().fetch_add(1, std::memory_order_relaxed);
  const auto& m = Machine();
  Bytes raw = {
      static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16),
      static_cast<uint8_t>(secs >> 8),  static_cast<uint8_t>(secs),
      m[0],                             m[1],
      m[2],                             static_cast<uint8_t>(pid >> 8),
      static_cast<uint8_t>(pid),        static_cast<uint8_t>(n >> 16),
      static_cast<uint8_t>(n >> 8),     static_cast<uint8_t>(n),
  };
  return Encode(raw);
}

std::string Encode(const Bytes& raw) {
  std::string out(kTextSize, '0');
  // 96 bits and 4 zero bits of padding make 20 digits of 5 bits, most significant first.
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (uint8_t b : raw) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out[pos++] = kAlphabet[(acc >> bits) & 31];
    }
  }
  out[pos++] = kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<Bytes> Decode(std::string_view id) {
  if (id.size() != kTextSize) return std::nullopt;
  Bytes raw{};
  uint32_t acc = 0;
  int bits = 0;
  size_t pos = 0;
  for (size_t i = 0; i < kTextSize; ++i) {
    int v = Value(id[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (pos < raw.size()) raw[pos++] = static_cast<uint8_t>(acc >> bits);
    }
    acc &= (1u << bits) - 1;
  }
  // The padding bits must be zero, or two texts would decode to the same id.
  if (acc != 0) return std::nullopt;
  return raw;
}

}  // namespace xid

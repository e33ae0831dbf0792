// Packet framing of the MySQL protocol over one connected socket: 3-byte length, 1-byte sequence
// number, payloads of 16 MiB - 1 continued in further packets.
//
// A PacketConn belongs to the one thread that serves its connection; only Shutdown() and
// PeerClosed() may be called from other threads. It owns the socket and closes it on destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace dbsim {

class PacketConn {
 public:
  // The largest logical packet accepted; a bigger one closes the connection.
  static constexpr size_t kMaxPacket = 16u << 20;

  // `stopping` is polled while waiting for a packet so that server shutdown ends the wait.
  PacketConn(int fd, const std::atomic<bool>* stopping);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // Reads one logical packet whose first fragment carries the expected sequence number.
  // `idle` bounds the wait for its first byte (zero: wait until shutdown); once a packet has begun,
  // the rest must follow within a fixed stall limit. Any framing fault is an error.
  errors::Result<std::string> Read(std::chrono::milliseconds idle = std::chrono::milliseconds(0));
  // Writes one logical packet with the next sequence number.
  errors::Error Write(std::string_view payload);
  // Writes several packets with one send, so a result set is not split by Nagle's algorithm.
  errors::Error WriteAll(const std::vector<std::string>& payloads);
  // A new command starts a new sequence.
  void ResetSeq() { seq_ = 0; }

  // True when the peer has closed its side (checked without blocking).
  bool PeerClosed() const;
  // Wakes a blocked Read/Write from another thread.
  void Shutdown();
  int fd() const { return fd_; }

 private:
  errors::Error ReadExact(char* dst, size_t n, std::chrono::steady_clock::time_point deadline);
  void Frame(std::string_view payload, std::string* out);
  errors::Error SendRaw(const std::string& bytes);

  int fd_;
  const std::atomic<bool>* stopping_;
  uint8_t seq_ = 0;
};

}  // namespace dbsim

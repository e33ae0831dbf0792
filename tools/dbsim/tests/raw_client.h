// A raw-socket client for tests that must send what no client library would: unknown commands,
// random bytes, truncated and oversized packets.
//
// Belongs to one thread; closes its socket on destruction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace dbsim::test {

class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  // Completes the handshake as user root with an empty password.
  bool Login();
  bool SendBytes(std::string_view bytes);
  // Sends one framed packet with the given sequence number.
  bool SendPacket(std::string_view payload, uint8_t seq);
  // Reads one framed packet's payload; empty on EOF, error or a 2 s timeout.
  std::string ReadPacket();
  // Runs one statement after Login(); returns the error number (0 for success) and the error
  // text, read straight off the wire.
  std::pair<int, std::string> Query(std::string_view sql);
  // True when the server closed the connection within `ms` milliseconds.
  bool ClosedWithin(int ms);

 private:
  int fd_ = -1;
};

}  // namespace dbsim::test

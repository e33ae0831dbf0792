/*
 * Speaks the client side of the MySQL wire protocol over a bare TCP socket, so a test controls
 * each byte it sends. Frames are built by SendPacket and pushed out by SendBytes, while ReadPacket
 * strips the header from a reply; Login and Query are built on these. All methods share one
 * descriptor and keep no other state, so a reply left unread is taken as the answer to the next
 * call. Login must consume the server's greeting before Query can be used.
 */
#include "tools/dbsim/tests/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/dbsim/protocol.h"
#include "tools/dbsim/wire.h"

namespace dbsim::test {

RawClient::RawClient(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    close(fd_);
    // The -1 makes connected() report failure and keeps the destructor from closing the descriptor
    // twice.
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::SendBytes(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // kill the test process.
    ssize_t k = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return false;
    off += static_cast<size_t>(k);
  }
  return true;
}

bool RawClient::SendPacket(std::string_view payload, uint8_t seq) {
  std::string f;
  // The length goes out as three bytes, lowest first: 300 bytes become 2c 01 00.
  f.push_back(static_cast<char>(payload.size() & 0xff));
  f.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  f.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  f.push_back(static_cast<char>(seq));
  f.append(payload);
  return SendBytes(f);
}

std::string RawClient::ReadPacket() {
  auto read_exact = [&](char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      // The 2 s limit applies to each wait for more bytes, not to the whole packet.
      if (poll(&p, 1, 2000) <= 0) return false;
      ssize_t k = recv(fd_, dst + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  };
  char h[4];
  if (!read_exact(h, 4)) return {};
  size_t len = static_cast<uint8_t>(h[0]) | (static_cast<uint8_t>(h[1]) << 8) |
               (static_cast<size_t>(static_cast<uint8_t>(h[2])) << 16);
  std::string body(len, '\0');
  if (len && !read_exact(body.data(), len)) return {};
  return body;
}

bool RawClient::Login() {
  std::string hs = ReadPacket();
  if (hs.empty() || hs[0] != 10) return false;
  Reader r(hs);
  r.U8();
  r.NulStr();
  r.U32();
  auto s1 = r.Bytes(8);
  r.Skip(1 + 2 + 1 + 2 + 2 + 1 + 10);
  auto s2 = r.Bytes(12);
  if (!s1 || !s2) return false;
  Writer w;
  w.U32(proto::kProtocol41 | proto::kSecureConnection | proto::kPluginAuth);
  w.U32(1 << 24);
  w.U8(45);
  w.Zeros(23);
  w.NulStr("root");
  w.U8(0);  // empty password: empty auth response
  w.NulStr(proto::kNativePlugin);
  if (!SendPacket(w.data(), 1)) return false;
  std::string ok = ReadPacket();
  return !ok.empty() && ok[0] == 0;
}

std::pair<int, std::string> RawClient::Query(std::string_view sql) {
  std::string packet(1, '\x03');  // built by append: g++ 12 warns falsely on string + string
  packet.append(sql);
  if (!SendPacket(packet, 0)) return {-1, "send failed"};
  std::string first = ReadPacket();
  if (first.empty()) return {-1, "no answer"};
  const uint8_t tag = static_cast<uint8_t>(first[0]);
  if (tag == 0xff && first.size() >= 3) {
    int code = static_cast<uint8_t>(first[1]) | (static_cast<uint8_t>(first[2]) << 8);
    // With a '#' marker the text starts after tag, two code bytes, marker and five state
    // characters, so at offset 9. Code bytes 95 13 give 5013.
    std::string msg = first.size() > 9 && first[3] == '#' ? first.substr(9) : first.substr(3);
    return {code, msg};
  }
  if (tag == 0x00) return {0, ""};
  for (int eofs = 0; eofs < 2;) {  // column definitions, EOF, rows, EOF
    std::string p = ReadPacket();
    if (p.empty()) return {-1, "truncated result"};
    // The size test matters because a long row can also begin with 0xfe.
    if (static_cast<uint8_t>(p[0]) == 0xfe && p.size() < 9) ++eofs;
  }
  return {0, ""};
}

bool RawClient::ClosedWithin(int ms) {
  pollfd p{fd_, POLLIN, 0};
  for (int waited = 0; waited < ms; waited += 50) {
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t k = recv(fd_, buf, sizeof buf, 0);
      // Pending data is read and dropped, since a close shows up only after it.
      if (k <= 0) return true;  // closed (or reset)
    }
  }
  return false;
}

}  // namespace dbsim::test

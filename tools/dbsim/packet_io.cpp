#include "tools/dbsim/packet_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dbsim {
namespace {

constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr size_t kFragment = 0xffffff;
constexpr int kPollSliceMs = 200;

}  // namespace

PacketConn::PacketConn(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {
  // A client that stops reading must not pin this thread forever.
  timeval tv{30, 0};
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Answers are small and the client waits for each: do not hold them back.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

PacketConn::~PacketConn() {
  if (fd_ >= 0) close(fd_);
}

void PacketConn::Shutdown() { shutdown(fd_, SHUT_RDWR); }

bool PacketConn::PeerClosed() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0;
}

errors::Error PacketConn::ReadExact(char* dst, size_t n,
                                    std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    if (stopping_ && stopping_->load()) return errors::New("server stopping");
    if (std::chrono::steady_clock::now() > deadline) return errors::New("read timed out");
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, kPollSliceMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("poll: {}", std::strerror(errno));
    }
    if (r == 0) continue;
    ssize_t k = recv(fd_, dst + got, n - got, 0);
    if (k == 0) return errors::New("connection closed by peer");
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::Errorf("recv: {}", std::strerror(errno));
    }
    got += static_cast<size_t>(k);
  }
  return {};
}

errors::Result<std::string> PacketConn::Read(std::chrono::milliseconds idle) {
  using clock = std::chrono::steady_clock;
  std::string out;
  bool first = true;
  for (;;) {
    char hdr[4];
    // Only the wait for a new command may be long; a started packet must arrive promptly.
    auto deadline = first ? (idle.count() > 0 ? clock::now() + idle : clock::time_point::max())
                          : clock::now() + kStallLimit;
    if (auto e = ReadExact(hdr, 1, deadline)) return errors::Fail(e);
    if (auto e = ReadExact(hdr + 1, 3, clock::now() + kStallLimit)) return errors::Fail(e);
    const size_t len = static_cast<uint8_t>(hdr[0]) | (static_cast<uint8_t>(hdr[1]) << 8) |
                       (static_cast<size_t>(static_cast<uint8_t>(hdr[2])) << 16);
    const uint8_t seq = static_cast<uint8_t>(hdr[3]);
    if (seq != seq_) return errors::Fail(errors::Errorf("packets out of order: {} != {}", seq, seq_));
    ++seq_;
    if (out.size() + len > kMaxPacket) return errors::Fail(errors::New("packet too large"));
    const size_t at = out.size();
    out.resize(at + len);
    if (len > 0) {
      if (auto e = ReadExact(out.data() + at, len, clock::now() + kStallLimit)) {
        return errors::Fail(e);
      }
    }
    first = false;
    if (len < kFragment) return out;
  }
}

void PacketConn::Frame(std::string_view payload, std::string* frame) {
  size_t off = 0;
  for (;;) {
    const size_t len = std::min(payload.size() - off, kFragment);
    frame->push_back(static_cast<char>(len & 0xff));
    frame->push_back(static_cast<char>((len >> 8) & 0xff));
    frame->push_back(static_cast<char>((len >> 16) & 0xff));
    frame->push_back(static_cast<char>(seq_++));
    frame->append(payload.substr(off, len));
    off += len;
    if (len < kFragment) break;
  }
}

errors::Error PacketConn::SendRaw(const std::string& frame) {
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t k = send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("send: {}", std::strerror(errno));
    }
    sent += static_cast<size_t>(k);
  }
  return {};
}

errors::Error PacketConn::Write(std::string_view payload) {
  std::string frame;
  Frame(payload, &frame);
  return SendRaw(frame);
}

errors::Error PacketConn::WriteAll(const std::vector<std::string>& payloads) {
  std::string frame;
  for (const auto& p : payloads) Frame(p, &frame);
  return SendRaw(frame);
}

}  // namespace dbsim

#pragma once
// The test's end of a network port, on loopback only. A TTcpListener plays a
// projector's LAN port or a device server: it listens on 127.0.0.1 (a free
// port the system picks) and hands out the connections it accepts, whose
// bytes the test sends and receives with SendTo / ReceiveFrom / DrainFrom
// (test_pty.h). A TSilentHost (TSilentHost6 on ::1) is a port whose SYNs go
// unanswered. No test framework and no Qt: the benchmarks use these too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class TTcpListener {
 public:
  // backlog 0 with one connection waiting makes the port a silent host;
  // port 0 takes a free one, another number listens there again.
  explicit TTcpListener(int backlog = 8, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      Close();
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~TTcpListener() { Close(); }
  TTcpListener(const TTcpListener&) = delete;
  TTcpListener& operator=(const TTcpListener&) = delete;

  int Port() const { return port_; }
  int Fd() const { return fd_; }
  std::string Url(const char* scheme = "tcp") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

  // The next connection, non-blocking with Nagle off, or -1 after `limit`.
  int Accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
  }

  // Stops listening: a later connect is refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that takes no connection and answers no SYN: a listener
// with a zero backlog whose one queue place is taken by a connection nobody
// accepts. Linux drops SYNs to a full accept queue, so a connect there waits
// as it would for a host that is switched off.
class TSilentHost {
 public:
  explicit TSilentHost(int port = 0) : listener_(0, port) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(listener_.Port()));
    if (filler_ >= 0) ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~TSilentHost() {
    if (filler_ >= 0) ::close(filler_);
  }
  TSilentHost(const TSilentHost&) = delete;
  TSilentHost& operator=(const TSilentHost&) = delete;

  std::string Url() const { return listener_.Url(); }

 private:
  TTcpListener listener_;
  int filler_ = -1;
};

// A dead IPv6 address on ::1, as TSilentHost is on 127.0.0.1: a listener
// whose one queue place is taken, so SYNs go unanswered. Port 0 when the
// machine has no IPv6.
class TSilentHost6 {
 public:
  TSilentHost6() {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin6_port);
    filler_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~TSilentHost6() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  TSilentHost6(const TSilentHost6&) = delete;
  TSilentHost6& operator=(const TSilentHost6&) = delete;
  int Port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1, port_ = 0;
};

// The connection closed by the test, so the program sees the peer go away.
inline void CloseSocket(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A port number nobody listens on (one the system just gave out and took back).
inline int FreePort() {
  TTcpListener l;
  return l.Port();
}

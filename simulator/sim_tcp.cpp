/*
 * Opens the listening socket and accepts its clients, both non-blocking so that a poll loop can
 * serve them, and close-on-exec. ListenTcp ends the program when the socket cannot be set up,
 * while AcceptClient returns -1 and leaves the caller running.
 */
#include "sim_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim_log.h"

namespace pjsim {

TTcpPort ListenTcp(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags rule out any name lookup, so a host name such as localhost ends the program
  // here.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr)
    Die("not a numeric address: " + address);
  TTcpPort t;
  t.listener = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (t.listener < 0) Die("socket: " + ErrnoText());
  int one = 1;
  // Lets a restarted program bind the same port while old connections are still in TIME_WAIT.
  setsockopt(t.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(t.listener, res->ai_addr, res->ai_addrlen) != 0)
    Die("cannot listen on " + address + ":" + service + ": " + ErrnoText());
  freeaddrinfo(res);
  if (listen(t.listener, 4) != 0) Die("listen: " + ErrnoText());

  // A requested port 0 becomes a real number only at bind, so the URL is built from what the
  // socket reports, not from the arguments.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  getsockname(t.listener, reinterpret_cast<sockaddr*>(&a), &len);
  char host[INET6_ADDRSTRLEN] = {};
  int bound = 0;
  if (a.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
    bound = ntohs(a6->sin6_port);
    // An IPv6 address has colons of its own, so brackets set the port apart.
    t.url = "tcp://[" + std::string(host) + "]:" + std::to_string(bound);
  } else {
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
    bound = ntohs(a4->sin_port);
    t.url = "tcp://" + std::string(host) + ":" + std::to_string(bound);
  }
  return t;
}

int AcceptClient(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    int one = 1;  // a reply goes out whole and at once, as on the serial line
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

}  // namespace pjsim

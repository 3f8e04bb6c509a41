#pragma once
// What the serial link reads and writes through: one port held open, a tty,
// a TCP socket, or Telnet over a TCP socket. The link's threads, chunk rule
// and close order are one code for all of them; what differs lives here.
// No GUI toolkit.
//
// Threads: the link's reader calls Read, its writer Write, the main thread
// Encode (beside both), DropUnsent and the destructor (once both ended).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class ESerialError : public std::runtime_error {
 public:
  // what(): the UTF-8 message the user sees; why: the cause in English for
  // the record ("No such file or directory"), empty when it says no more.
  explicit ESerialError(const char* message, std::string why = {})
      : std::runtime_error(message), why_(std::move(why)) {}
  explicit ESerialError(const std::string& message, std::string why = {})
      : std::runtime_error(message), why_(std::move(why)) {}
  const std::string& Why() const { return why_; }

 private:
  std::string why_;
};

using TTransportBytes = std::vector<std::uint8_t>;

class TTransport {
 public:
  // Gives the port back as it was found: a tty's line settings and
  // exclusive flag, a socket without waiting on its peer.
  virtual ~TTransport() = default;

  // The descriptor to wait on: readable when Read has something, writable
  // when Write takes more.
  virtual int Fd() const = 0;

  // Bytes to send before any packet (Telnet's options). Called once, at open.
  virtual TTransportBytes Opening() { return {}; }

  // Reads what is there into buf (len > 0): the device's bytes at its start,
  // and answers owed to the peer appended to reply. Returns their count, 0
  // when none came this time (nothing waiting, or the peer's own bytes
  // only), -1 once reading has ended (end of stream, hang-up, an error).
  virtual std::ptrdiff_t Read(std::uint8_t* buf, std::size_t len, TTransportBytes& reply) = 0;

  // Writes bytes as they go on the wire (already encoded). Returns how many
  // went, 0 when the port takes none now (wait for Fd to be writable), -1
  // when it failed. Never raises a signal, whatever the peer did.
  virtual std::ptrdiff_t Write(const std::uint8_t* data, std::size_t len) = 0;

  // Appends a packet as it goes on the wire.
  virtual void Encode(const std::uint8_t* data, std::size_t len, TTransportBytes& out) const {
    out.insert(out.end(), data, data + len);
  }

  // Drops output not yet sent and input not yet read (a tty's close may
  // otherwise wait up to 30 s to drain). Called while stopping.
  virtual void DropUnsent() {}

 protected:
  TTransport() = default;
  TTransport(const TTransport&) = delete;
  TTransport& operator=(const TTransport&) = delete;
};

// Opens what name leads to (ResolvePortName, then a device, a URL or a
// pinned URL): throws ESerialError as TSerialLink::OpenPort tells.
std::unique_ptr<TTransport> OpenTransport(const std::string& name, std::uint32_t baudRate,
                                          std::uint32_t bits);
// The same for a name resolved already: path is what ResolvePortName gave.
std::unique_ptr<TTransport> OpenTransportAt(const std::string& path, std::uint32_t baudRate,
                                            std::uint32_t bits);

struct TNetTarget;

// A connected socket to target (taken over: it is closed with the result),
// with Telnet over it for an RFC 2217 target. Throws ESerialError, closing
// the socket, only when memory runs out.
std::unique_ptr<TTransport> NetTransport(const TNetTarget& target, int fd, std::uint32_t baudRate,
                                         std::uint32_t bits);

#pragma once
// The serial link to the projector: one port, a reader thread that groups
// received bytes into chunks, and a writer thread that sends packets in order.
// Needs no GUI toolkit; received data reaches the main thread through the
// poster handed to the constructor.
//
// The owner calls every member from one thread, the "main thread": the one
// the poster's tasks run on. The fields below are read by OpenPort and take
// effect at the next open; the handlers are read each time they are raised.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport.h"  // ESerialError, TTransport

class TSerialLink {
 public:
  // Runs a task later on the main thread, tasks in the order posted. May throw
  // (out of memory): the link then treats the hand-over as failed.
  using TPoster = std::function<void(std::function<void()>)>;
  using TReceiveDataEvent =
      std::function<void(TSerialLink* Sender, const void* Buffer, std::uint16_t BufferLength)>;
  using TNotifyEvent = std::function<void(TSerialLink* Sender)>;
  // What became of one packet that WritePort queued.
  struct TWriteOutcome {
    std::uint64_t period = 0;          // Period of the open it was queued on
    std::vector<std::uint8_t> packet;  // as given to WritePort
    bool written = false;              // true: the line took it whole
    std::string failure;               // why not, when not written
  };
  using TWriteEvent = std::function<void(TSerialLink* Sender, const TWriteOutcome& Outcome)>;
  using TPackets = std::vector<std::vector<std::uint8_t>>;

  // Chunks go through postChunks when given, else through postToMainThread
  // like every other task; postChunks runs its tasks on the main thread too,
  // in the order posted, but in an order of its own against the notices, so
  // the owner may hold chunks back without holding the notices.
  explicit TSerialLink(TPoster postToMainThread, TPoster postChunks = nullptr);
  // Closes the port if open. Tasks already posted and not yet run do nothing
  // once the link is gone, so the poster's queue may outlive the link.
  ~TSerialLink();

  TSerialLink(const TSerialLink&) = delete;
  TSerialLink& operator=(const TSerialLink&) = delete;

  // What to open: a port name or a device path, as ResolvePortName maps it;
  // a URL, or a name whose entry links to one, opens a network port (net_port.h).
  std::string CommPort;
  // A standard termios rate; any other leaves the port's speed as it was.
  std::uint32_t BaudRate = 9600;
  // 5 to 8 data bits; any other value leaves the size as it was.
  std::uint32_t Bits = 8;
  // Has no effect: the line always uses one stop bit.
  std::uint32_t StopBits = 1;
  // Milliseconds of quiet after the last byte that end a chunk; negative counts as 0.
  std::int32_t ReadInterval = 25;
  // The owner's tag for the next open period (THeldPort counts its opens):
  // carried by that period's chunks (ReceivedPeriod) and write outcomes.
  std::uint64_t Period = 0;

  // Raised on the main thread once per chunk of received bytes, chunks in the
  // order received. BufferLength is 1 to 2048; Buffer is valid only during the
  // call. A chunk posted before ClosePort is still raised after it, while the
  // link exists.
  TReceiveDataEvent OnReceiveData;
  // Raised on the main thread at most once per open period, when reading ends
  // (hang-up, end of file, EIO or another read error, a chunk the poster
  // refused) or a write fails. Dropped if that period has ended (ClosePort,
  // or a later OpenPort) by the time it runs. The port stays open until the
  // owner closes it.
  TNotifyEvent OnRequestHangup;
  // Raised on the main thread, posted by the writer, once for each packet
  // WritePort queued that the writer is done with: written whole (after the
  // write returned), or not (its write failed; packets queued behind a failed
  // one fail with the same reason). Raised also after its period ended,
  // while the link exists. Packets ClosePort drops are not raised: ClosePort
  // hands them back.
  TWriteEvent OnWriteDone;

  // Opens CommPort exclusively and starts the reader and writer. Outcomes:
  //  - true: open; the line is raw (no echo, translation, signal or flow-control
  //    characters), BaudRate, Bits, one stop bit, parity and RTS/CTS as found.
  //    Settings the device rejects, or a device that is not a tty, still count
  //    as opened;
  //  - throws "Порт уже открыт" when this link is open already (nothing changes);
  //  - throws "Ошибка открытия порта" when CommPort names no port; when a UUCP
  //    lock file (/run/lock, /var/lock) names a live process other than this
  //    one (a stale or unreadable one is ignored; none is ever written); when
  //    the device cannot be opened (missing, no permission, busy); when flock
  //    fails for any reason, held by another opener included; or when the
  //    tty's exclusive flag was set by another opener (for root too). The
  //    holder's line, flag and lock are left as they were;
  //  - for a network port, throws "Ошибка открытия порта" when the name does
  //    not resolve or the connect fails or takes longer than kConnectLimit;
  //    BaudRate, Bits and one stop bit are asked of an RFC 2217 server, whose
  //    acceptance is not awaited;
  //  - throws "Неверный указатель. " when the path is not a character device;
  //  - throws "Unable to create Read thread" / "Unable to create Write thread"
  //    when a thread cannot be started;
  //  - returns false, without a message, when the stop signalling (an eventfd)
  //    cannot be made, as when the process has no descriptor left.
  // On every outcome but true, nothing is held: the port is released with its
  // line settings and exclusive flag as found, and no thread runs. A plain
  // opener that takes no lock at all (a script, a getty) cannot be seen.
  bool OpenPort();
  // Opens on a port opened already (a connection made off the main thread):
  // as OpenPort from there on, taking the port over; CommPort is not read.
  // A null port returns false; on every outcome but true the port is given back.
  bool OpenPort(std::unique_ptr<TTransport> port);

  // Stops both threads, drops unsent output (queued packets and what the tty
  // still buffers either way) and the chunk still being collected, gives the
  // port back as found, and returns once nothing of the period runs. Chunks
  // posted already are still raised, and so is a chunk whose quiet had ended
  // (held back by ChunksHeld, or not yet posted). Does nothing when closed;
  // never throws.
  void ClosePort();
  // The same, and appends to unsent the packets WritePort queued that had not
  // gone out whole (as given, in order): dropped by this close.
  void ClosePort(TPackets& unsent);

  // During OnReceiveData: the Period of the open the chunk came from (a
  // chunk posted before ClosePort or a later OpenPort keeps its own).
  // Otherwise the Period of the open period, 0 when closed.
  std::uint64_t ReceivedPeriod() const;

  // Whether the owner holds the chunks this link posts before they run (a
  // queue it holds while it gathers a stream); false at first, kept across
  // opens. While held, the reader does not wake when a chunk's quiet ends:
  // the chunk is posted when the next byte comes (the clock still decides
  // where one ends) or at ChunksHeld(false), so a stream costs it one wake a
  // chunk, not two. ChunksHeld(false) posts a chunk already quiet for
  // ReadInterval before it returns; release the queue after it, and that
  // chunk runs with those held. Never throws.
  void ChunksHeld(bool held);
  // Posts the chunk being collected if it has been quiet for ReadInterval,
  // as ChunksHeld(false) would, and holds on: one not yet quiet is still
  // posted when the next byte comes or at ChunksHeld(false), with no wake of
  // the reader meanwhile. For an owner that runs its held chunks and holds
  // them again at once (a stream's next interval), which would otherwise wake
  // the reader twice to watch a quiet nobody waits for. Never throws.
  void PostQuietChunk();

  // Queues a copy of Count bytes at Buffer for the writer and returns at once;
  // true means queued, not sent (OnWriteDone or ClosePort tells what became
  // of it). Count 0 on an open link is accepted and sends nothing.
  // Returns false when the link is closed, when Buffer is null with Count > 0,
  // when a write on this open period has failed (nothing more is sent until
  // the port is reopened), or when the copy cannot be made. Never throws.
  bool WritePort(const void* Buffer, std::uint16_t Count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

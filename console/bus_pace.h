#pragma once
// Paces the reply pane's writes to what the accessibility bus takes. While
// an AT-SPI client listens (a screen reader), Qt sends an event with the
// text of every insertion and removal over the bus; a pane written faster
// than the bus takes them would queue them in this process without bound.
// After each write the pane asks the bus for a round trip, which comes back
// only once the bus has read every event queued before it, and writes again
// after it (or after kTimeoutMs, should the bus not answer).

#include <QObject>

#include <functional>

class TBusPace : public QObject {
 public:
  static constexpr int kTimeoutMs = 1000;

  using QObject::QObject;

  // Whether events of the last write are still on their way to the bus.
  bool Busy() const { return busy_; }
  // After a write: when the accessibility bridge is on, starts a round trip
  // and runs `ready` once it is back. Otherwise nothing.
  void AfterWrite(std::function<void()> ready);

 private:
  bool busy_ = false;
};

#pragma once
// SIGTERM and SIGINT end the console as closing its window does: the
// handler only writes a byte to a pipe, which a QSocketNotifier reads on the
// main thread and then calls onStop there. So the port is closed and the
// record ends with "closed", as on any other end.

#include <QObject>

#include <functional>

class QSocketNotifier;

class TStopSignals : public QObject {
 public:
  // Installs the handlers (one object at a time). Main thread, with a
  // QCoreApplication. If the pipe cannot be made the signals keep their
  // default action (the program ends at once, as before).
  explicit TStopSignals(std::function<void()> onStop);
  // Puts the default actions back.
  ~TStopSignals() override;
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // A signal came (and onStop ran).
  bool Requested() const { return requested_; }

 private:
  std::function<void()> onStop_;
  QSocketNotifier* notifier_ = nullptr;
  bool requested_ = false;
};

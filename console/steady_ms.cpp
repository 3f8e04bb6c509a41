/*
 * Starts a static timer once, even if threads race to call first.
 */
#include "steady_ms.h"

#include <QElapsedTimer>

std::chrono::milliseconds SteadyMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer started;
    started.start();
    return started;
  }();
  return std::chrono::milliseconds(clock.elapsed());
}

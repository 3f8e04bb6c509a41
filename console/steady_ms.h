#pragma once
// The pane's and the delivery's clock: milliseconds on the monotonic clock
// Qt's timers use, counted from the first call.

#include <chrono>

std::chrono::milliseconds SteadyMs();

#pragma once
// The main-thread task queue on the Qt event loop: a queued call wakes it,
// so tasks run in the order posted, also inside the loops of modal boxes,
// and a backlog never holds the loop for more than a few milliseconds.

#include <functional>

class QCoreApplication;

// Makes the application's queue, owned by app and destroyed with it; a
// second call keeps the first queue. Main thread, before any Post.
void StartEventLoopQueue(QCoreApplication& app);

// Runs task on the main thread later. Any thread once the queue is started;
// without a queue the task is dropped.
void PostToEventLoop(std::function<void()> task);

// Main thread. While held, no posted task runs: they wait, in order, until
// the hold ends. For a consumer that has more waiting than it may take.
void HoldEventLoopQueue(bool held);

// Main thread, not held: runs waiting tasks now, a budget's worth, as a wake
// would.
void DrainEventLoopQueue();

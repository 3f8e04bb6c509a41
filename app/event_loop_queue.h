#pragma once
// The main thread's task queues on the Qt event loop: a queued call wakes
// each, so tasks run in the order posted, also inside the loops of modal
// boxes, and a backlog never holds the loop for more than a few
// milliseconds. Two queues: the main one for every task, and one for
// received chunks only, which their consumer may hold while it gathers them;
// the main queue is never held, so no notice waits behind the chunks.

#include <functional>

class QCoreApplication;

// Makes the application's queues, owned by app and destroyed with it; a
// second call keeps the first queues. Main thread, before any Post.
void StartEventLoopQueue(QCoreApplication& app);

// Runs task on the main thread later. Any thread once the queues are
// started; without them the task is dropped.
void PostToEventLoop(std::function<void()> task);

// As PostToEventLoop, on the chunks' queue: in the order posted among
// themselves, in no fixed order against the main queue's tasks.
void PostChunkToEventLoop(std::function<void()> task);

// Main thread. While held, no chunk task runs: they wait, in order, until
// the hold ends. For a consumer that gathers or has more waiting than it may
// take.
void HoldChunkQueue(bool held);

// Main thread, not held: runs waiting chunk tasks now, a budget's worth, as
// a wake would.
void DrainChunkQueue();

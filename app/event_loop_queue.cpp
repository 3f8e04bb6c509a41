#include "event_loop_queue.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <utility>

#include "task_queue.h"

namespace {

// The wake is a queued call on this object: destroyed with the application,
// it takes any wake still queued with it.
class TEventLoopQueue : public QObject {
 public:
  explicit TEventLoopQueue(QObject* parent) : QObject(parent), tasks_([this] { Wake(); }) {}

  void Post(std::function<void()> task) { tasks_.Post(std::move(task)); }
  void Drain() { tasks_.Drain(); }
  void Hold(bool held) {
    if (held) {
      tasks_.Hold();
    } else {
      tasks_.Release();
    }
  }

 private:
  // Any thread: the drain runs on this object's thread, the main one.
  void Wake() {
    QMetaObject::invokeMethod(
        this, [this] { tasks_.Drain(); }, Qt::QueuedConnection);
  }

  TTaskQueue tasks_;
};

// Made on the main thread before any link exists; the links' threads only
// read them.
QPointer<TEventLoopQueue> g_queue;
QPointer<TEventLoopQueue> g_chunks;

}  // namespace

void StartEventLoopQueue(QCoreApplication& app) {
  if (g_queue.isNull()) g_queue = new TEventLoopQueue(&app);
  if (g_chunks.isNull()) g_chunks = new TEventLoopQueue(&app);
}

void PostToEventLoop(std::function<void()> task) {
  if (TEventLoopQueue* queue = g_queue.data()) queue->Post(std::move(task));
}

void PostChunkToEventLoop(std::function<void()> task) {
  if (TEventLoopQueue* queue = g_chunks.data()) queue->Post(std::move(task));
}

void HoldChunkQueue(bool held) {
  if (TEventLoopQueue* queue = g_chunks.data()) queue->Hold(held);
}

void DrainChunkQueue() {
  if (TEventLoopQueue* queue = g_chunks.data()) queue->Drain();
}

#include "session_log.h"

#include "fd_io.h"
#include "hex_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

void AppendField(std::string& line, const std::string& field) {
  for (char c : field) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
}

std::string DroppedNote(std::uint64_t count) {
  return std::to_string(count) + " events not recorded: the record fell behind";
}

}  // namespace

std::string SessionLogLine(const TSessionEvent& event) {
  using namespace std::chrono;
  const auto sinceEpoch = event.time.time_since_epoch();
  const time_t seconds =
      static_cast<time_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
  const auto millis = duration_cast<milliseconds>(sinceEpoch).count() % 1000;
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[40];
  const std::size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03d", static_cast<int>(millis < 0 ? 0 : millis));

  std::string line;
  line.reserve(48 + 3 * event.bytes.size() + event.meaning.size());
  line += stamp;
  line += '\t';
  line += std::to_string(::getpid());
  line += '\t';
  if (event.period != 0) line += std::to_string(event.period);
  line += '\t';
  AppendField(line, event.port);
  line += '\t';
  AppendField(line, event.what);
  line += '\t';
  AppendHex(line, event.bytes.data(), event.bytes.size());
  line += '\t';
  AppendField(line, event.meaning);
  line += '\n';
  return line;
}

// Shared by the log and its writer, so a writer left behind on a hung disk
// never touches freed memory.
struct TSessionLog::TState {
  std::string path;
  std::uint64_t maxBytes;
  std::size_t queueBound;
  TFailure onFailure;

  std::mutex mutex;
  std::condition_variable wake;     // the writer: events or stop
  std::condition_variable settled;  // Drain and the destructor
  std::deque<TSessionEvent> queue;
  std::uint64_t queued = 0;      // events taken into the queue, ever
  std::uint64_t written = 0;     // of those, the ones the writer is done with
  std::uint64_t droppedRun = 0;  // dropped since the last note in the file
  bool stop = false;
  bool opened = false;  // the writer tried its open (and reported a failure)
  bool finished = false;
  bool held = false;
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<bool> failed{false};

  // Writer-only.
  int fd = -1;
  std::uint64_t size = 0;

  bool Open(std::string& error) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    struct stat st {};
    size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return true;
  }

  bool WriteAll(const std::string& data, std::string& error) {
    if (!WriteAllFd(fd, data.data(), data.size())) {
      error = std::strerror(errno);
      return false;
    }
    size += data.size();
    return true;
  }

  // Keeps the full file as PATH.1 and starts PATH afresh.
  bool Rotate(std::string& error) {
    ::close(fd);
    fd = -1;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
      error = std::strerror(errno);
      return false;
    }
    return Open(error);
  }

  // Writes one batch; false (with the error) when the record must end.
  bool WriteBatch(const std::deque<TSessionEvent>& batch, std::string& error) {
    std::string pending;
    for (const TSessionEvent& event : batch) {
      std::string line = SessionLogLine(event);
      if (size + pending.size() > 0 && size + pending.size() + line.size() > maxBytes) {
        if (!WriteAll(pending, error)) return false;
        pending.clear();
        if (!Rotate(error)) return false;
      }
      pending += line;
    }
    return WriteAll(pending, error);
  }

  // Reported before Failed() turns true, so whoever sees it sees the report done.
  void Fail(const std::string& error) {
    if (onFailure) {
      onFailure("the session record " + path + " cannot be written (" + error +
                "); the console goes on without it");
    }
    failed = true;
  }

  void Run() {
    std::string error;
    bool ok = Open(error);
    if (!ok) Fail(error);
    std::unique_lock lock(mutex);
    opened = true;
    settled.notify_all();
    for (;;) {
      wake.wait(lock, [this] { return stop || (!queue.empty() && !held); });
      if (queue.empty() && stop) break;
      if (held && !stop) continue;
      std::deque<TSessionEvent> batch;
      batch.swap(queue);
      lock.unlock();
      if (ok && !WriteBatch(batch, error)) {
        ok = false;
        Fail(error);
      }
      lock.lock();
      written += batch.size();
      settled.notify_all();
    }
    if (fd >= 0) ::close(fd);
    finished = true;
    settled.notify_all();
  }
};

TSessionLog::TSessionLog(std::string path, std::uint64_t maxBytes, TFailure onFailure,
                         std::size_t queueBound)
    : state_(std::make_shared<TState>()) {
  state_->path = std::move(path);
  state_->maxBytes = maxBytes;
  state_->queueBound = queueBound < 2 ? 2 : queueBound;
  state_->onFailure = std::move(onFailure);
  std::thread([state = state_] { state->Run(); }).detach();
}

TSessionLog::~TSessionLog() {
  std::unique_lock lock(state_->mutex);
  if (state_->droppedRun > 0) {
    TSessionEvent note;
    note.time = std::chrono::system_clock::now();
    note.what = "dropped";
    note.meaning = DroppedNote(state_->droppedRun);
    state_->queue.push_back(std::move(note));
    ++state_->queued;
  }
  state_->stop = true;
  state_->held = false;
  state_->wake.notify_all();
  // The writer keeps the state alive by itself if it is still stuck.
  state_->settled.wait_for(lock, kStopWait, [this] { return state_->finished; });
}

void TSessionLog::Record(TSessionEvent event) {
  TState& s = *state_;
  if (s.failed) return;
  std::lock_guard lock(s.mutex);
  if (s.queue.size() >= s.queueBound) {
    ++s.droppedRun;
    ++s.dropped;
    return;
  }
  if (s.droppedRun > 0) {
    // Said where the gap is; the note may take the queue one past its bound.
    TSessionEvent note;
    note.time = event.time;
    note.what = "dropped";
    note.meaning = DroppedNote(s.droppedRun);
    s.queue.push_back(std::move(note));
    ++s.queued;
    s.droppedRun = 0;
  }
  s.queue.push_back(std::move(event));
  ++s.queued;
  s.wake.notify_one();
}

bool TSessionLog::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->queued;
  return state_->settled.wait_for(lock, limit, [&] {
    return (state_->opened && state_->written >= target) || state_->finished;
  });
}

std::uint64_t TSessionLog::Dropped() const { return state_->dropped; }
bool TSessionLog::Failed() const { return state_->failed; }

void TSessionLog::HoldForTesting() {
  std::lock_guard lock(state_->mutex);
  state_->held = true;
}

void TSessionLog::ReleaseForTesting() {
  std::lock_guard lock(state_->mutex);
  state_->held = false;
  state_->wake.notify_all();
}

#include "session_log.h"

#include "fd_io.h"
#include "hex_text.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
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

namespace {

// The name a record is opened at for good: links given in the path are
// followed now, once; for a missing file the folder is resolved and the name
// kept. Unchanged where nothing can be resolved (the open then says why).
std::string ResolveRecordPath(const std::string& given) {
  namespace fs = std::filesystem;
  fs::path current = given;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size() - 1);
    if (n < 0) break;
    const fs::path next(std::string(target.data(), static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  const fs::path name = current.filename();
  if (name.empty() || name == "." || name == "..") return current;
  const fs::path folder = current.has_parent_path() ? current.parent_path() : fs::path(".");
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) return current;
  const fs::path resolved = fs::path(real) / name;
  std::free(real);
  return resolved;
}

constexpr const char* kReopenedMeaning =
    "the record's file was renamed or removed; the record goes on in a new file";

// Whole-file lock between the consoles that record into one file. A file
// system without locks still gets the lines; only the consoles' rotations
// are then not kept apart.
void LockFile(int fd) {
  RetryOnEintr([fd] { return ::flock(fd, LOCK_EX); });
}
void UnlockFile(int fd) { ::flock(fd, LOCK_UN); }

}  // namespace

// Shared by the log and its writer, so a writer left behind on a hung disk
// never touches freed memory.
struct TSessionLog::TState {
  std::string givenPath;  // as the user gave it, for messages
  std::uint64_t maxBytes;
  std::size_t queueBound;

  std::mutex failureMutex;  // held while onFailure runs; the destructor clears it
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
  std::string path;  // resolved once, opened without following a link
  // Not a file (a terminal, a pipe, /dev/stderr): written as it is, with no
  // name to watch and nothing to rotate.
  bool stream = false;
  int fd = -1;
  std::uint64_t size = 0;  // the held file's size, taken from the file under its lock

  bool OpenAtName(std::string& error) {
    const int follow = stream ? 0 : O_NOFOLLOW;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | follow, 0644);
    if (fd >= 0) return true;
    error = errno == ELOOP ? "a symbolic link was put at its name; the record does not follow it"
                           : std::strerror(errno);
    return false;
  }

  bool TakeSize(std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      error = std::strerror(errno);
      return false;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  // Locks the file at the name, leaving the held one first when it is no
  // longer there (renamed, removed, or rotated by another console). `reopened`
  // tells whether the file changed under this writer.
  bool TakeFileAtName(bool& reopened, std::string& error) {
    reopened = false;
    if (stream) return fd >= 0 || OpenAtName(error);
    for (int tries = 0;; ++tries) {
      if (tries == 100) {
        error = "the file at its name keeps changing";
        return false;
      }
      if (fd < 0 && !OpenAtName(error)) return false;
      LockFile(fd);
      struct stat held {};
      struct stat atName {};
      if (::fstat(fd, &held) != 0) {
        error = std::strerror(errno);
        return false;
      }
      if (::lstat(path.c_str(), &atName) == 0) {
        if (atName.st_dev == held.st_dev && atName.st_ino == held.st_ino) {
          size = static_cast<std::uint64_t>(held.st_size);
          return true;
        }
      } else if (errno != ENOENT) {
        error = std::strerror(errno);
        return false;
      }
      UnlockFile(fd);
      CloseFd(fd);
      reopened = true;
    }
  }

  // Appends whole lines in one write; a line cut by a failure is taken off.
  bool Append(const std::string& data, std::string& error) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = WriteFd(fd, data.data() + done, data.size() - done);
      if (n <= 0) {
        error = n < 0 ? std::strerror(errno) : "the disk takes no more";
        CutPartialLine(data, done);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    size += data.size();
    return true;
  }

  void CutPartialLine(const std::string& data, std::size_t done) {
    const std::size_t lastBreak = data.rfind('\n', done == 0 ? 0 : done - 1);
    const std::size_t whole = (done == 0 || lastBreak == std::string::npos) ? 0 : lastBreak + 1;
    struct stat st {};
    if (stream || done == whole || ::fstat(fd, &st) != 0) return;
    const auto cut = static_cast<off_t>(done - whole);
    if (st.st_size >= cut) (void)::ftruncate(fd, st.st_size - cut);
  }

  // Keeps the full file as PATH.1 and starts PATH afresh, locked before the
  // old one is let go, so another console waiting on the old one finds the
  // new one ready at the name, and writes after the first lines went in.
  bool Rotate(std::string& error) {
    const std::string kept = path + ".1";
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) {
      error = std::strerror(errno);
      return false;
    }
    int old = fd;
    fd = -1;
    const bool ok = ::link(path.c_str(), kept.c_str()) == 0 ? PutNewFileInPlace(error)
                                                            : RenameAndCreate(kept, error);
    CloseFd(old);
    return ok && TakeSize(error);
  }

  // The name never goes missing: the new file is made and locked aside, then
  // put in place in one step. (A console that found the name missing would
  // make an empty file there and say the record's file was removed.)
  bool PutNewFileInPlace(std::string& error) {
    const std::string fresh = path + ".new." + std::to_string(::getpid());
    ::unlink(fresh.c_str());  // left by a crash of a process of this id
    fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                0644);
    if (fd >= 0) {
      LockFile(fd);
      if (::rename(fresh.c_str(), path.c_str()) == 0) return true;
    }
    error = std::strerror(errno);
    if (fd >= 0) ::unlink(fresh.c_str());
    CloseFd(fd);
    return false;
  }

  // Where hard links are not to be had: the name is missing for a moment.
  bool RenameAndCreate(const std::string& kept, std::string& error) {
    if (::rename(path.c_str(), kept.c_str()) != 0) {
      error = std::strerror(errno);
      return false;
    }
    if (!OpenAtName(error)) return false;
    LockFile(fd);
    return true;
  }

  // Writes one batch under the file's lock; false (with the error) when the
  // record must end.
  bool WriteBatch(const std::deque<TSessionEvent>& batch, std::string& error) {
    bool reopened = false;
    if (!TakeFileAtName(reopened, error)) return false;
    std::string pending;
    if (reopened && size == 0) {
      TSessionEvent note;
      note.time = std::chrono::system_clock::now();
      note.what = "reopened";
      note.meaning = kReopenedMeaning;
      pending = SessionLogLine(note);
    }
    bool ok = true;
    for (const TSessionEvent& event : batch) {
      std::string line = SessionLogLine(event);
      if (!stream && size + pending.size() > 0 && size + pending.size() + line.size() > maxBytes) {
        ok = Append(pending, error) && Rotate(error);
        pending.clear();
        if (!ok) break;
      }
      pending += line;
    }
    if (ok) ok = Append(pending, error);
    if (fd >= 0 && !stream) UnlockFile(fd);
    return ok;
  }

  // Reported before Failed() turns true, so whoever sees it sees the report
  // done; never once the destructor has cleared the callback.
  void Fail(const std::string& error) {
    {
      std::lock_guard lock(failureMutex);
      if (onFailure) {
        onFailure("the session record " + givenPath + " cannot be written (" + error +
                  "); the console goes on without it");
      }
    }
    failed = true;
  }

  void Run() {
    std::string error;
    struct stat st {};
    stream = ::stat(givenPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    path = stream ? givenPath : ResolveRecordPath(givenPath);
    bool ok = OpenAtName(error);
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
    CloseFd(fd);
    finished = true;
    settled.notify_all();
  }
};

TSessionLog::TSessionLog(std::string path, std::uint64_t maxBytes, TFailure onFailure,
                         std::size_t queueBound)
    : state_(std::make_shared<TState>()) {
  state_->givenPath = std::move(path);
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
  lock.unlock();
  // Waits for a report under way; a writer that fails later reports nothing.
  std::lock_guard failureLock(state_->failureMutex);
  state_->onFailure = nullptr;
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

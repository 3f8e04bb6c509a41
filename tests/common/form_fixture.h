#pragma once
// Drives the real console window in tests: pseudo-terminal ports behind a
// port directory, a recorder that answers every message box, and bounded
// waits on the event loop.
//
//   int main(int argc, char** argv) { return FormTestMain(argc, argv); }
//
//   TEST(X, Y) {
//     TPty com3{PumpEvents};
//     TPortDir dir;
//     dir.Add("COM3", com3.SlavePath());
//     TFormFixture f(dir);
//     f.Start();                       // constructs TForm1 (startup runs)
//     f.Show();                        // as the program does after startup
//     ASSERT_TRUE(PumpUntil([] { return Connected; }));
//   }

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Unit1.h"
#include "app_glue.h"
#include "console_record.h"
#include "event_loop_queue.h"
#include "temp_dir.h"
#include "test_pty.h"

// Test main for window tests: offscreen unless told otherwise, so that
// listing the tests at build time needs no display either.
inline int FormTestMain(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitApplicationGlue(app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Runs the event loop until cond() holds or timeoutMs pass; returns cond().
inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs = 10000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > timeoutMs) return cond();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Runs the event loop for ms milliseconds.
inline void PumpFor(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

// Keeps the window's event loop turning while a test waits on a port's line:
// TPty com3{PumpEvents};
inline void PumpEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

// A private port directory (PJCONSOLE_PORT_DIR) of COMn symlinks.
class TPortDir {
 public:
  TPortDir() {
    if (dir_.Path().empty()) ADD_FAILURE() << "mkdtemp failed";
  }

  void Add(const std::string& name, const std::string& target) {
    if (target.empty()) ADD_FAILURE() << "no pseudo-terminal for " << name;
    std::error_code ec;
    std::filesystem::create_symlink(target, Dir() / name, ec);
    if (ec) ADD_FAILURE() << "symlink " << name << ": " << ec.message();
  }
  void Remove(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(Dir() / name, ec);
  }
  std::string Path() const { return dir_.Path(); }

 private:
  std::filesystem::path Dir() const { return dir_.Path(); }

  TTempDir dir_{"pjconsole-ports"};
};

// One message box as it was shown.
struct TBoxRecord {
  QString title;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  bool okIsDefault = false;
  bool okIsEscape = false;
  bool modal = false;
  bool windowVisible = false;  // was the console window shown at the time?
};

// Records every QMessageBox that is shown and answers it with OK after
// holdMs (0: at the next turn of the box's own loop). onShown, if set, runs
// when a box appears; onClosing just before it is answered.
class TBoxWatcher : public QObject {
 public:
  TBoxWatcher() { qApp->installEventFilter(this); }
  ~TBoxWatcher() override { qApp->removeEventFilter(this); }

  std::vector<TBoxRecord> boxes;
  int holdMs = 0;
  std::function<void(QMessageBox*)> onShown;
  std::function<void(QMessageBox*)> onClosing;

  std::vector<QString> Texts() const {
    std::vector<QString> out;
    for (const auto& b : boxes) out.push_back(b.text);
    return out;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    auto* box = qobject_cast<QMessageBox*>(watched);
    if (box == nullptr) return false;
    TBoxRecord r;
    r.title = box->windowTitle();
    r.text = box->text();
    r.icon = box->icon();
    r.buttons = box->standardButtons();
    r.okIsDefault =
        box->defaultButton() != nullptr && box->defaultButton() == box->button(QMessageBox::Ok);
    r.okIsEscape =
        box->escapeButton() != nullptr && box->escapeButton() == box->button(QMessageBox::Ok);
    r.modal = box->isModal() || box->windowModality() != Qt::NonModal;
    r.windowVisible = Form1 != nullptr && Form1->isVisible();
    boxes.push_back(r);
    if (onShown) onShown(box);
    QPointer<QMessageBox> guard(box);
    QTimer::singleShot(holdMs, box, [this, guard] {
      if (!guard) return;
      if (onClosing) onClosing(guard.data());
      if (QAbstractButton* ok = guard->button(QMessageBox::Ok)) {
        ok->click();
      } else {
        guard->done(0);
      }
    });
    return false;
  }
};

// The real window against a port directory. Start() constructs it (the
// startup runs inside, boxes answered by `boxes`); the destructor closes the
// link and resets the globals, so several fixtures may run in one process.
class TFormFixture {
 public:
  explicit TFormFixture(const TPortDir& dir) : TFormFixture(dir.Path()) {}
  // Any port directory, e.g. the one a simulator made.
  explicit TFormFixture(const std::string& portDir) {
    setenv("PJCONSOLE_PORT_DIR", portDir.c_str(), 1);
  }
  ~TFormFixture() {
    if (Comm != nullptr) Comm->ClosePort();
    delete Form1;  // sets nothing back by itself
    Form1 = nullptr;
    delete Comm;
    Comm = nullptr;
    Connected = false;
    QCoreApplication::sendPostedEvents();  // drop tasks of the closed link
    unsetenv("PJCONSOLE_PORT_DIR");
  }
  TFormFixture(const TFormFixture&) = delete;
  TFormFixture& operator=(const TFormFixture&) = delete;

  TBoxWatcher boxes;

  // record, if given, must outlive the fixture (MakeRecord).
  TForm1* Start(TConsoleRecord* record = nullptr) {
    form_ = new TForm1(record);
    return form_;
  }
  // As the program shows its window after the startup.
  void Show() {
    form_->ShowOnScreen();
    PumpUntil([this] { return form_->isVisible(); }, 5000);
  }
  TForm1* Form() const { return form_; }

  // The pane's text once every line received so far has been written.
  QString Pane() {
    // Queued chunks first, then the batches of lines they queue in turn;
    // lines that follow others closely wait for the pane's next write.
    for (int i = 0; i < 200; ++i) QCoreApplication::sendPostedEvents();
    PumpUntil([this] { return !form_->replies->HasWaiting(); });
    return form_->txt1->toPlainText();
  }
  QString Panel(int i) const { return form_->Panels[i]->text(); }

 private:
  TForm1* form_ = nullptr;
};

// A session's meanings and record as the program makes them, its notices
// coming through the main thread's queue.
inline std::unique_ptr<TConsoleRecord> MakeRecord(const TConsoleOptions& options) {
  StartEventLoopQueue(*QCoreApplication::instance());
  return std::make_unique<TConsoleRecord>(options, "pjconsole", PostToMainThread);
}

// Counts the bytes the console receives, on the main thread, before its own
// handler takes them; returns that handler, to put back before received goes.
inline TSerialLink::TReceiveDataEvent CountReceived(std::uint64_t& received) {
  auto handler = Comm->OnReceiveData;
  Comm->OnReceiveData = [&received, handler](TSerialLink* sender, const void* buffer,
                                             std::uint16_t length) {
    received += length;
    handler(sender, buffer, length);
  };
  return handler;
}

// Can another opener take the port now? (It cannot while the console holds it.)
// Returns "" when it could, else the error message.
inline std::string TryOpen(const std::string& name) {
  TSerialLink other([](std::function<void()>) {});
  other.CommPort = name;
  try {
    const bool ok = other.OpenPort();
    other.ClosePort();
    return ok ? std::string() : std::string("OpenPort returned false");
  } catch (const ESerialError& e) {
    return e.what();
  }
}

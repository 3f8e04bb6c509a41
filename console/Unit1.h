#pragma once
// The console window and the unit globals.

#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "serial_link.h"

class QComboBox;
class QEvent;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the window and its controls, then runs FormCreate (guarded: a
  // failure shows the error box and the window is still usable).
  explicit TForm1(QWidget* parent = nullptr);

  QPlainTextEdit* txt1 = nullptr;
  QPushButton* Button1 = nullptr;
  QComboBox* lcom = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QLabel* Panels[2] = {nullptr, nullptr};  // connection, activity
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button4 = nullptr;
  QPushButton* Button5 = nullptr;
  QPushButton* Button6 = nullptr;
  QTimer* Timer1 = nullptr;

  void FormCreate(QObject* Sender);
  void lcomChange(QObject* Sender);
  void Timer1Timer(QObject* Sender);
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
  void Button3Click(QObject* Sender);
  void Button4Click(QObject* Sender);
  void Button5Click(QObject* Sender);
  void Button6Click(QObject* Sender);
  void CommReceiveData(TSerialLink* Sender, const void* Buffer, std::uint16_t BufferLength);

  // Centres the window on its screen, shows it on top and puts the focus
  // into the reply pane.
  void ShowOnScreen();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Reply lines are collected here and written to the pane in batches from
  // the event loop, so a flood of chunks costs the loop little per chunk and
  // input and timers are served between batches.
  void QueueFlush();
  void FlushReplies();
  void ClearReplies();
  void CompleteFromList();

  std::string pendingLines_;  // waiting lines joined by '\n'
  std::size_t pendingPos_ = 0;
  bool hasPending_ = false;
  bool flushQueued_ = false;
};

extern TForm1* Form1;
extern TSerialLink* Comm;
extern bool Connected;
extern const std::array<std::string, 14> PortNames;

void SendPacket(const std::string& text);

// The link's way to the main thread: runs task there later, in the order
// posted, also inside the loops of modal boxes. Safe from any thread once
// the first window exists.
void PostToMainThread(std::function<void()> task);

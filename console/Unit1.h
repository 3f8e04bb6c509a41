#pragma once
// The console window and the unit globals.

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "held_port.h"
#include "port_selector.h"
#include "reply_delivery.h"
#include "reply_pane.h"
#include "serial_link.h"
#include "status_bar.h"

class QLabel;
class TConsoleRecord;
class QPushButton;
class QTimer;

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  // Builds the window and its controls, then runs FormCreate (guarded: a
  // failure shows the error box and the window is still usable). record,
  // if given, takes the port's events (meanings, the session's record) and
  // must outlive the window.
  explicit TForm1(TConsoleRecord* record = nullptr, QWidget* parent = nullptr);

  TReplyPane* txt1 = nullptr;
  TReplyDelivery* replies = nullptr;  // received lines on their way to txt1
  QPushButton* Button1 = nullptr;
  TPortSelector* lcom = nullptr;
  TStatusBar* StatusBar1 = nullptr;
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
  // A chunk of the port held now: its line into the pane.
  void CommReceiveData(TSerialLink* Sender, const void* Buffer, std::uint16_t BufferLength);

  // What the console holds (made by FormCreate; null before, or when it failed first).
  THeldPort* HeldPort() const { return held_.get(); }
  // Closes the held port, as the program does at its end: "closed" recorded.
  void CloseHeldPort();

  // Centres the window on its screen, shows it on top and puts the focus
  // into the reply pane.
  void ShowOnScreen();

 private:
  // Every event of the port, in one place: Connected, the pane, the record.
  void PortEvent(const TPortEvent& event);
  void ShowReply(const TPortEvent& received);

  // What Comm holds and how it is taken back once lost; made by FormCreate.
  std::unique_ptr<THeldPort> held_;
  TConsoleRecord* record_ = nullptr;
};

// The window: set by its constructor; made by main, which deletes it after
// the loop and sets this back to null. The window owns its controls.
extern TForm1* Form1;
// The link: created by FormCreate, closed by main when the loop ends so that
// no thread of it posts to a destroyed loop; never freed by the program (it
// lives until the process ends). Only tests delete it.
extern TSerialLink* Comm;
// Whether the selected port is open: follows the held port's events (set
// from the open's outcome before lcomChange returns, false when the line
// fails or the port is closed, true again when the lost one is taken back);
// read by the status refresh. Main thread only.
extern bool Connected;
// The names tried at startup, in list order. Fixed.
extern const std::array<std::string, 14> PortNames;

void SendPacket(const std::string& text);

// The link's way to the main thread: runs task there later, in the order
// posted, also inside the loops of modal boxes. Safe from any thread once
// the first window exists.
void PostToMainThread(std::function<void()> task);

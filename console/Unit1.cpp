#include "Unit1.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <utility>
#include <vector>

#include "app_glue.h"
#include "button.h"
#include "console_record.h"
#include "console_texts.h"
#include "event_loop_queue.h"
#include "form_accessibility.h"
#include "packet_text.h"
#include "reply_line.h"
#include "window_hints.h"

TForm1* Form1 = nullptr;
TSerialLink* Comm = nullptr;
bool Connected = false;
const std::array<std::string, 14> PortNames = {"COM1",  "COM2",  "COM3",  "COM4", "COM5",
                                               "COM6",  "COM7",  "COM8",  "COM9", "COM10",
                                               "COM11", "COM12", "COM13", "COM14"};

namespace {

using namespace console_texts;

constexpr int kClientWidth = 329;
constexpr int kClientHeight = 197;
constexpr std::size_t kMaxWrite = 65535;  // WritePort's count is 16 bits

// The projector's line: 19200 baud, 8 data bits, one stop bit.
void SetLineSettings(TSerialLink& link) {
  link.BaudRate = 19200;
  link.StopBits = 1;
  link.Bits = 8;
}

// Writing the same text again must not repaint the panel.
void SetPanel(QLabel* panel, const QString& text) {
  if (panel != nullptr && panel->text() != text) panel->setText(text);
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QRect& geometry) {
  auto* b = new TButton(caption, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAccessibleName(caption);
  b->setAutoDefault(false);
  b->setDefault(false);
  b->setGeometry(geometry);
  return b;
}

QFont WindowFont() {
  // Tahoma 8 pt at 96 dpi is 11 px; pixels keep the text inside the
  // pixel-sized controls whatever the screen's logical dpi.
  // Looked up in the list of installed families, which Qt has read anyway:
  // asking QFontInfo which font Tahoma resolves to costs a font match.
  const QString name = QStringLiteral("Tahoma");
  const QStringList installed = QFontDatabase::families();
  const bool hasTahoma = std::any_of(installed.begin(), installed.end(), [&](const QString& f) {
    // "Tahoma", or "Tahoma [Foundry]" when more than one foundry has it
    return f.startsWith(name, Qt::CaseInsensitive) &&
           (f.size() == name.size() || f.mid(name.size()).startsWith(QLatin1String(" [")));
  });
  if (hasTahoma) {
    QFont tahoma(name);
    tahoma.setPixelSize(11);
    return tahoma;
  }
  QFont sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  sans.setStyleHint(QFont::SansSerif);
  sans.setPixelSize(11);
  return sans;
}

void ShowStartupMessage() {
  QMessageBox box;
  box.setIcon(QMessageBox::NoIcon);
  box.setWindowTitle(ApplicationTitle());
  box.setTextFormat(Qt::PlainText);
  box.setText(kStartupText);
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  box.exec();  // without a parent the box is centred on the screen
}

// Not modal: the window goes on; said once per session.
void ShowRecordNotice(QWidget* parent, const std::string& message) {
  auto* box = new QMessageBox(QMessageBox::Warning, ApplicationTitle(),
                              QString::fromStdString(message), QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setModal(false);
  box->show();
}

}  // namespace

TForm1::TForm1(TConsoleRecord* record, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
  Form1 = this;
  record_ = record;
  // Before the caption announces the window.
  InstallFormAccessibility(TForm1::staticMetaObject.className());
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(kCaption);
  setFixedSize(kClientWidth, kClientHeight);
  KeepFixedToolWindowHints(this);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Button));
  setPalette(pal);
  setAutoFillBackground(true);
  setFont(WindowFont());
  setToolTip(kHint);  // shown for 2.5 s, as every tooltip of the program

  txt1 = new TReplyPane(this);
  txt1->setObjectName(QStringLiteral("txt1"));
  txt1->setAccessibleName(kPaneName);
  txt1->setGeometry(8, 8, 193, 130);
  replies = new TReplyDelivery(txt1);

  Button1 = MakeButton(this, "Button1", kSoundMuteOn, {207, 8, 113, 18});

  lcom = new TPortSelector(this);
  lcom->setObjectName(QStringLiteral("lcom"));
  lcom->setAccessibleName(kSelectorName);
  lcom->setGeometry(8, 144, 193, 21);

  StatusBar1 = new TStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  Panels[0] = StatusBar1->Panel(0);
  Panels[1] = StatusBar1->Panel(1);
  Panels[0]->setObjectName(QStringLiteral("Panel0"));
  // A panel reads as its text (Qt announces each new text as a change of
  // name only while no name is set); what it means is its description.
  Panels[0]->setAccessibleDescription(kConnectionPanel);
  Panels[0]->setText(kNotConnected);
  Panels[1]->setObjectName(QStringLiteral("Panel1"));
  Panels[1]->setAccessibleDescription(kActivityPanel);
  StatusBar1->setGeometry(0, 178, kClientWidth, 19);
  StatusBar1->Place();

  Button2 = MakeButton(this, "Button2", kPictureMuteOn, {207, 55, 113, 17});
  Button3 = MakeButton(this, "Button3", kPictureMuteOff, {207, 78, 113, 19});
  Button4 = MakeButton(this, "Button4", kSoundMuteOff, {207, 32, 113, 17});
  Button5 = MakeButton(this, "Button5", kPowerOn, {207, 142, 25, 25});
  Button6 = MakeButton(this, "Button6", kPowerOff, {295, 142, 25, 25});

  setTabOrder(txt1, Button1);
  setTabOrder(Button1, lcom);
  setTabOrder(lcom, Button2);
  setTabOrder(Button2, Button3);
  setTabOrder(Button3, Button4);
  setTabOrder(Button4, Button5);
  setTabOrder(Button5, Button6);

  const std::pair<QPushButton*, void (TForm1::*)(QObject*)> clicks[] = {
      {Button1, &TForm1::Button1Click}, {Button2, &TForm1::Button2Click},
      {Button3, &TForm1::Button3Click}, {Button4, &TForm1::Button4Click},
      {Button5, &TForm1::Button5Click}, {Button6, &TForm1::Button6Click}};
  for (const auto& [button, handler] : clicks) {
    connect(button, &QPushButton::clicked, this,
            [this, button, handler] { Guarded([&] { (this->*handler)(button); }); });
  }

  connect(lcom, &TPortSelector::Changed, this, [this] { Guarded([this] { lcomChange(lcom); }); });

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(Timer1); }); });
  Timer1->start();

  if (record_ != nullptr) {
    QPointer<TForm1> self(this);
    record_->OnFailure = [self](const std::string& message) {
      if (self) ShowRecordNotice(self, message);
    };
  }

  Guarded([this] { FormCreate(this); });
}

void TForm1::FormCreate(QObject* /*Sender*/) {
  // Chunks reach the main thread through the event loop: in the order
  // posted, and also inside the loops of modal boxes.
  StartEventLoopQueue(*QCoreApplication::instance());
  Comm = new TSerialLink(PostToMainThread, PostChunkToEventLoop);
  SetLineSettings(*Comm);
  // The held port takes the link's events and tells them as its own.
  held_ = std::make_unique<THeldPort>(*Comm, PostToMainThread);
  // The link lives as long as the program, so past the delivery's last word.
  replies->OnChunksHeld = [link = Comm](bool held) { link->ChunksHeld(held); };
  replies->OnQuietChunkDue = [link = Comm] { link->PostQuietChunk(); };
  QPointer<TForm1> self(this);
  held_->OnEvent = [self](const TPortEvent& event) {
    if (self) Guarded([&] { self->PortEvent(event); });
  };

  lcom->clear();
  lcom->clearEditText();
  for (const std::string& name :
       held_->Probe(std::vector<std::string>(PortNames.begin(), PortNames.end()))) {
    lcom->addItem(QString::fromStdString(name));
  }
  lcom->setEditText(lcom->count() > 0 ? lcom->itemText(0) : QString());

  lcomChange(nullptr);
  ShowStartupMessage();
}

void TForm1::lcomChange(QObject* /*Sender*/) {
  if (Comm == nullptr || held_ == nullptr) return;
  // The user chose: a port lost before is no longer awaited.
  held_->Close();
  txt1->Clear();
  SetLineSettings(*Comm);
  // Connected follows from the "opened" or "not opened" it raises.
  held_->Open(lcom->currentText().toStdString());
}

void TForm1::CloseHeldPort() {
  if (held_ != nullptr) held_->Close();
}

void TForm1::PortEvent(const TPortEvent& event) {
  switch (event.kind) {
    case TPortEvent::kOpened:
    case TPortEvent::kTakenBack:
      Connected = true;
      break;
    case TPortEvent::kNotOpened:
    case TPortEvent::kClosed:
      Connected = false;
      break;
    case TPortEvent::kLost:
      // Replies received before the failure are already in the pane; the
      // same port is taken back when it returns.
      Connected = false;
      break;
    case TPortEvent::kReceived:
      ShowReply(event);  // noted there, with its meaning
      return;
    default:
      break;
  }
  if (record_ != nullptr) record_->Note(event);
}

void TForm1::ShowReply(const TPortEvent& received) {
  replies->Append(
      record_ != nullptr
          ? record_->ReplyLine(received)
          : ReplyLine(received.bytes.data(), static_cast<std::uint16_t>(received.bytes.size())));
}

void TForm1::Timer1Timer(QObject* /*Sender*/) {
  // A lost port is looked for on the tick, which costs no wake-up of its own.
  if (held_ != nullptr) {
    SetLineSettings(*Comm);
    held_->Tick();
  }
  SetPanel(Panels[0], Connected ? kConnected : kNotConnected);
  SetPanel(Panels[1], QString());
}

void TForm1::Button1Click(QObject* /*Sender*/) { SendPacket("02 12 00 00 00 14"); }
void TForm1::Button2Click(QObject* /*Sender*/) { SendPacket("02 10 00 00 00 12"); }
void TForm1::Button3Click(QObject* /*Sender*/) { SendPacket("02 11 00 00 00 13"); }
void TForm1::Button4Click(QObject* /*Sender*/) { SendPacket("02 13 00 00 00 15"); }
void TForm1::Button5Click(QObject* /*Sender*/) { SendPacket("02 00 00 00 00 02"); }
void TForm1::Button6Click(QObject* /*Sender*/) { SendPacket("02 01 00 00 00 03"); }

void PostToMainThread(std::function<void()> task) { PostToEventLoop(std::move(task)); }

void SendPacket(const std::string& text) {
  const std::vector<std::uint8_t> packet = BuildPacket(text);
  static const std::uint8_t kNothing = 0;
  // One write per 65535 bytes; an empty packet still makes its one call.
  std::size_t done = 0;
  do {
    const std::size_t count = std::min(packet.size() - done, kMaxWrite);
    const void* start = packet.empty() ? &kNothing : packet.data() + done;
    // Taken or not, each outcome is one of the held port's events.
    if (Form1 != nullptr && Form1->HeldPort() != nullptr) {
      Form1->HeldPort()->Write(start, static_cast<std::uint16_t>(count));
    }
    done += count;
  } while (done < packet.size());
  if (Form1 != nullptr) SetPanel(Form1->Panels[1], kRequestSent);
}

void TForm1::CommReceiveData(TSerialLink* /*Sender*/, const void* Buffer,
                             std::uint16_t BufferLength) {
  TPortEvent received{TPortEvent::kReceived, 0, {}, {}, {}};
  if (held_ != nullptr) {
    received.period = held_->Period();
    received.port = Comm != nullptr ? Comm->CommPort : std::string();
  }
  if (Buffer != nullptr) received.bytes = {static_cast<const std::uint8_t*>(Buffer), BufferLength};
  ShowReply(received);
}

void TForm1::ShowOnScreen() {
  QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
  if (screen != nullptr) {
    const QRect whole = screen->geometry();
    const QRect desk = screen->availableGeometry();
    const QSize size = frameGeometry().size();
    const int left = std::max(whole.x() + (whole.width() - size.width()) / 2, desk.x());
    const int top = std::max(whole.y() + (whole.height() - size.height()) / 2, desk.y());
    move(left, top);
  }
  show();
  raise();
  activateWindow();
  txt1->setFocus(Qt::ActiveWindowFocusReason);
}

#include "Unit1.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "app_glue.h"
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

const QString kCaption = QStringLiteral("  test NEC Projector VTxx-LTxx");
const QString kHint = QStringLiteral("посылка жестко забита");
const QString kConnected = QStringLiteral("connected!");
const QString kNotConnected = QStringLiteral("not connected...");
const QString kRequestSent = QStringLiteral("запрос отослан...");
const QString kStartupText =
    QStringLiteral("Тестовая утилита для NEC Projector VTxx-LTxx\nАвтор: Ворнилаев");

constexpr int kClientWidth = 329;
constexpr int kClientHeight = 197;
constexpr int kPanel0Width = 200;
constexpr std::size_t kMaxWrite = 65535;  // WritePort's count is 16 bits
// Characters of reply text written to the pane per turn of the event loop:
// large enough that a batch costs little per line, small enough that one
// batch takes a few milliseconds.
constexpr std::size_t kFlushBudget = 96 * 1024;

// Tasks of the link's threads, run on the main thread in the order posted.
// One queued event wakes the queue; each wake runs tasks for a few
// milliseconds and leaves the rest to the next turn of the loop, so a
// backlog of thousands of chunks never holds the loop for long. A wake stays
// posted while tasks wait, so a modal box opened by a task still runs the
// later ones from its own loop.
class TTaskQueue : public QObject {
 public:
  using QObject::QObject;

  void Post(std::function<void()> task) {  // any thread
    const std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    WakeLocked();
  }

 private:
  static constexpr qint64 kBudgetNs = 8'000'000;

  void WakeLocked() {
    if (wakePosted_) return;
    wakePosted_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
  }

  void Drain() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      wakePosted_ = false;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      std::function<void()> task;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) return;
        if (clock.nsecsElapsed() > kBudgetNs) {
          WakeLocked();
          return;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
        if (!tasks_.empty()) WakeLocked();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool wakePosted_ = false;
};

// One queue per application, destroyed with it. Made on the main thread by
// FormCreate before any link exists; the links' threads only read it.
QPointer<TTaskQueue> g_queue;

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

// The status bar lays its two panels out itself: the first one 200 px wide
// from the left edge, the second one from there to the right end.
class TStatusBar : public QStatusBar {
 public:
  using QStatusBar::QStatusBar;
  QLabel* panels[2] = {nullptr, nullptr};

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QStatusBar::resizeEvent(event);
    Place();
  }

 public:
  void Place() {
    const int top = 2;
    const int h = std::max(0, height() - top);
    if (panels[0] != nullptr) panels[0]->setGeometry(0, top, kPanel0Width - 2, h);
    if (panels[1] != nullptr) {
      panels[1]->setGeometry(kPanel0Width, top, std::max(0, width() - kPanel0Width), h);
    }
  }
};

// The selector's text field. Enter and the loss of focus are not changes of
// the text: Qt's combo box would otherwise match the text against the list
// at those moments, rewrite it and report an activation.
class TComboEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  bool typing = false;  // a key that inserts text is being handled

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      const QSignalBlocker quiet(this);
      QLineEdit::keyPressEvent(event);
      return;
    }
    // A character key, not a shortcut such as Ctrl+V: only typing completes.
    const QString text = event->text();
    typing = !text.isEmpty() && text.at(0).isPrint() &&
             !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    QLineEdit::keyPressEvent(event);
    typing = false;
  }
  void focusOutEvent(QFocusEvent* event) override {
    const QSignalBlocker quiet(this);
    QLineEdit::focusOutEvent(event);
  }
};

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QRect& geometry) {
  auto* b = new QPushButton(caption, parent);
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
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPixelSize(11);
  if (QFontInfo(tahoma).family().compare(QStringLiteral("Tahoma"), Qt::CaseInsensitive) == 0) {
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

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
  Form1 = this;
  InstallFormAccessibility();  // before the caption announces the window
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

  txt1 = new QPlainTextEdit(this);
  txt1->setObjectName(QStringLiteral("txt1"));
  txt1->setAccessibleName(QStringLiteral("reply pane"));
  txt1->setGeometry(8, 8, 193, 130);
  txt1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  txt1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  txt1->setVerticalScrollBarPolicy(
      Qt::ScrollBarAlwaysOn);  // a memo's bar stays, also when all fits
  txt1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  txt1->setTabChangesFocus(true);
  // The pane is a log that may grow large: an undo history of every reply
  // would grow with it.
  txt1->setUndoRedoEnabled(false);
  txt1->installEventFilter(this);
  txt1->viewport()->installEventFilter(this);

  Button1 = MakeButton(this, "Button1", QStringLiteral("SOUND MUTE ON"), {207, 8, 113, 18});

  lcom = new QComboBox(this);
  lcom->setObjectName(QStringLiteral("lcom"));
  lcom->setAccessibleName(QStringLiteral("port selector"));
  lcom->setEditable(true);
  auto* edit = new TComboEdit(lcom);
  lcom->setLineEdit(edit);
  lcom->setCompleter(nullptr);  // completion from the list is done below
  lcom->setInsertPolicy(QComboBox::NoInsert);
  lcom->setMaxVisibleItems(8);
  lcom->setGeometry(8, 144, 193, 21);

  auto* bar = new TStatusBar(this);
  StatusBar1 = bar;
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFocusPolicy(Qt::NoFocus);
  StatusBar1->setFont(QApplication::font("QStatusBar"));
  for (int i = 0; i < 2; ++i) {
    Panels[i] = new QLabel(StatusBar1);
    Panels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Panels[i]->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    Panels[i]->setIndent(2);
    bar->panels[i] = Panels[i];
  }
  Panels[0]->setObjectName(QStringLiteral("Panel0"));
  // A panel reads as its text (Qt announces each new text as a change of
  // name only while no name is set); what it means is its description.
  Panels[0]->setAccessibleDescription(QStringLiteral("connection"));
  Panels[0]->setText(kNotConnected);
  Panels[1]->setObjectName(QStringLiteral("Panel1"));
  Panels[1]->setAccessibleDescription(QStringLiteral("activity"));
  StatusBar1->setGeometry(0, 178, kClientWidth, 19);
  bar->Place();

  Button2 = MakeButton(this, "Button2", QStringLiteral("PICTURE MUTE ON"), {207, 55, 113, 17});
  Button3 = MakeButton(this, "Button3", QStringLiteral("PICTURE MUTE OFF"), {207, 78, 113, 19});
  Button4 = MakeButton(this, "Button4", QStringLiteral("SOUND MUTE OFF"), {207, 32, 113, 17});
  Button5 = MakeButton(this, "Button5", QStringLiteral("on"), {207, 142, 25, 25});
  Button6 = MakeButton(this, "Button6", QStringLiteral("off"), {295, 142, 25, 25});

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

  // A change of the selector: an entry chosen from the list (also the one
  // already shown), or an edit of the text by the user. Text set by the
  // program raises neither signal.
  connect(lcom, &QComboBox::activated, this, [this] { Guarded([this] { lcomChange(lcom); }); });
  connect(edit, &QLineEdit::textEdited, this, [this, edit] {
    if (edit->typing) CompleteFromList();
    Guarded([this] { lcomChange(lcom); });
  });

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(1000);
  connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(Timer1); }); });
  Timer1->start();

  Guarded([this] { FormCreate(this); });
}

void TForm1::FormCreate(QObject* /*Sender*/) {
  // Chunks reach the main thread through the event loop: in the order
  // posted, and also inside the loops of modal boxes.
  if (g_queue.isNull()) g_queue = new TTaskQueue(qApp);
  Comm = new TSerialLink(PostToMainThread);
  QPointer<TForm1> self(this);
  Comm->OnReceiveData = [self](TSerialLink* sender, const void* buffer, std::uint16_t length) {
    if (self) Guarded([&] { self->CommReceiveData(sender, buffer, length); });
  };
  SetLineSettings(*Comm);

  lcom->clear();
  lcom->clearEditText();
  for (const std::string& name : PortNames) {
    Comm->CommPort = name;
    try {
      if (Comm->OpenPort()) lcom->addItem(QString::fromStdString(name));
    } catch (...) {
      Comm->ClosePort();
    }
    Comm->ClosePort();
  }
  lcom->setEditText(lcom->count() > 0 ? lcom->itemText(0) : QString());

  lcomChange(nullptr);
  ShowStartupMessage();
}

void TForm1::lcomChange(QObject* /*Sender*/) {
  if (Comm == nullptr) return;
  Comm->ClosePort();
  ClearReplies();
  Comm->CommPort = lcom->currentText().toStdString();
  SetLineSettings(*Comm);
  try {
    Connected = Comm->OpenPort();
  } catch (...) {
    Connected = false;
    throw;
  }
  if (!Connected) Comm->ClosePort();
}

void TForm1::CompleteFromList() {
  // Typed text at the end of the field is completed to the first entry
  // that begins with it (in any letter case): the field then shows the
  // entry, with the part not typed selected. An entry that the text already
  // names wholly is that first entry, not a longer one after it ("COM1"
  // stays COM1 and does not become "COM10").
  QLineEdit* edit = lcom->lineEdit();
  const QString typed = edit->text();
  if (typed.isEmpty() || edit->hasSelectedText() || edit->cursorPosition() != typed.size()) return;
  for (int i = 0; i < lcom->count(); ++i) {
    const QString entry = lcom->itemText(i);
    if (entry.startsWith(typed, Qt::CaseInsensitive)) {
      if (entry != typed) {
        edit->setText(entry);
        edit->setSelection(entry.size(), typed.size() - entry.size());
      }
      return;
    }
  }
}

void TForm1::Timer1Timer(QObject* /*Sender*/) {
  SetPanel(Panels[0], Connected ? kConnected : kNotConnected);
  SetPanel(Panels[1], QString());
}

void TForm1::Button1Click(QObject* /*Sender*/) { SendPacket("02 12 00 00 00 14"); }
void TForm1::Button2Click(QObject* /*Sender*/) { SendPacket("02 10 00 00 00 12"); }
void TForm1::Button3Click(QObject* /*Sender*/) { SendPacket("02 11 00 00 00 13"); }
void TForm1::Button4Click(QObject* /*Sender*/) { SendPacket("02 13 00 00 00 15"); }
void TForm1::Button5Click(QObject* /*Sender*/) { SendPacket("02 00 00 00 00 02"); }
void TForm1::Button6Click(QObject* /*Sender*/) { SendPacket("02 01 00 00 00 03"); }

void PostToMainThread(std::function<void()> task) {
  if (TTaskQueue* queue = g_queue.data()) queue->Post(std::move(task));
}

void SendPacket(const std::string& text) {
  const std::vector<std::uint8_t> packet = BuildPacket(text);
  static const std::uint8_t kNothing = 0;
  // One write per 65535 bytes; an empty packet still makes its one call.
  std::size_t done = 0;
  do {
    const std::size_t count = std::min(packet.size() - done, kMaxWrite);
    const void* start = packet.empty() ? &kNothing : packet.data() + done;
    if (Comm != nullptr) Comm->WritePort(start, static_cast<std::uint16_t>(count));
    done += count;
  } while (done < packet.size());
  if (Form1 != nullptr) SetPanel(Form1->Panels[1], kRequestSent);
}

void TForm1::CommReceiveData(TSerialLink* /*Sender*/, const void* Buffer,
                             std::uint16_t BufferLength) {
  const std::string line = ReplyLine(Buffer, BufferLength);
  if (hasPending_) pendingLines_ += '\n';
  pendingLines_ += line;
  hasPending_ = true;
  QueueFlush();
}

void TForm1::QueueFlush() {
  if (flushQueued_) return;
  flushQueued_ = true;
  QMetaObject::invokeMethod(
      this, [this] { FlushReplies(); }, Qt::QueuedConnection);
}

void TForm1::FlushReplies() {
  flushQueued_ = false;
  if (!hasPending_) return;

  // Whole lines, up to the budget; the rest follows on the next turn.
  std::string_view waiting(pendingLines_);
  waiting.remove_prefix(pendingPos_);
  std::string_view batch = waiting;
  bool more = false;
  if (waiting.size() > kFlushBudget) {
    const std::size_t cut = waiting.find('\n', kFlushBudget);
    if (cut != std::string_view::npos) {
      batch = waiting.substr(0, cut);
      more = true;
    }
  }

  // Line by line, as each line would have been appended on its own: an empty
  // line after typed text only ends that text's line, and the next line then
  // starts clean.
  QTextDocument* doc = txt1->document();
  // Empty, or ending with a break: a paragraph's or the one Shift+Enter types.
  const int chars = doc->characterCount();  // counts the closing separator
  const QChar last = chars > 1 ? doc->characterAt(chars - 2) : QChar(QChar::ParagraphSeparator);
  bool endsClean = last == QChar::ParagraphSeparator || last == QChar::LineSeparator;
  std::string insertion;
  insertion.reserve(batch.size() + 2);
  for (std::size_t start = 0;;) {
    const std::size_t end = batch.find('\n', start);
    const std::string_view line =
        batch.substr(start, end == std::string_view::npos ? end : end - start);
    insertion += PaneInsertion(endsClean, line);
    endsClean = insertion.back() == '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(
      QString::fromLatin1(insertion.data(), static_cast<qsizetype>(insertion.size())));

  if (more) {
    pendingPos_ += batch.size() + 1;  // and the '\n' that joined the next line
    QueueFlush();
  } else {
    // A backlog's buffer goes back once it is shown: kept, it would hold
    // as much memory again as the largest burst ever received.
    if (pendingLines_.capacity() > kFlushBudget) {
      std::string().swap(pendingLines_);
    } else {
      pendingLines_.clear();
    }
    pendingPos_ = 0;
    hasPending_ = false;
  }

  // Caret after the new text, any selection dropped, the end in view.
  txt1->setTextCursor(cursor);
  txt1->ensureCursorVisible();
}

void TForm1::ClearReplies() {
  // Lines still waiting count as shown already: clearing the pane takes them too.
  pendingLines_.clear();
  pendingPos_ = 0;
  hasPending_ = false;
  txt1->clear();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // What the user types, pastes or drops into the pane lands after every
  // line received before it. Mouse edits (a middle-click paste, a drop, the
  // context menu) reach the viewport, keys the pane itself.
  if (hasPending_ && (watched == txt1 || watched == txt1->viewport())) {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::InputMethod:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::ContextMenu:
      case QEvent::Drop:
        while (hasPending_) FlushReplies();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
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

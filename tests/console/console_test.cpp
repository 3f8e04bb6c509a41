// The console window end to end: startup, the port selector, the buttons and
// the reply pane, against pseudo-terminal ports.

#include <QAbstractItemView>
#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFont>
#include <QFontInfo>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyleHints>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolTip>

#include <dirent.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include "block_layout.h"
#include "event_spy.h"
#include "form_fixture.h"
#include "reply_line.h"
#include "test_net.h"

using namespace std::chrono_literals;

namespace {

const QString kOpenError = QStringLiteral("Ошибка открытия порта.");
const QString kStartupText =
    QStringLiteral("Тестовая утилита для NEC Projector VTxx-LTxx\nАвтор: Ворнилаев");

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The six buttons and the packet each one sends.
struct TButtonRow {
  QPushButton* TForm1::*button;
  std::vector<std::uint8_t> packet;
};
const TButtonRow kButtons[] = {
    {&TForm1::Button1, Bytes({0x02, 0x12, 0x00, 0x00, 0x00, 0x14})},
    {&TForm1::Button2, Bytes({0x02, 0x10, 0x00, 0x00, 0x00, 0x12})},
    {&TForm1::Button3, Bytes({0x02, 0x11, 0x00, 0x00, 0x00, 0x13})},
    {&TForm1::Button4, Bytes({0x02, 0x13, 0x00, 0x00, 0x00, 0x15})},
    {&TForm1::Button5, Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x02})},
    {&TForm1::Button6, Bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x03})},
};

// A box of the program's own: its text and icon under the program's title, OK alone.
void ExpectBox(const TBoxRecord& box, const QString& text, QMessageBox::Icon icon) {
  SCOPED_TRACE(text.toStdString());
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.title, ApplicationTitle());
  EXPECT_EQ(box.icon, icon);
  EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

QStringList Items(QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

// Picks entry `index` from the selector's drop-down list with the mouse.
void ChooseEntry(QComboBox* c, int index) {
  c->showPopup();
  QAbstractItemView* view = c->view();
  ASSERT_TRUE(PumpUntil([view] { return view->isVisible(); }, 5000));
  const QRect r = view->visualRect(c->model()->index(index, 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
  PumpUntil([view] { return !view->isVisible(); }, 5000);
}

// Does this process hold a descriptor open on `path` (symlinks resolved)?
int OpenDescriptorsOn(const std::string& path) {
  const std::string target = std::filesystem::weakly_canonical(path).string();
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      std::error_code ec;
      const auto link =
          std::filesystem::read_symlink(std::string("/proc/self/fd/") + e->d_name, ec);
      if (!ec && link.string() == target) ++n;
    }
    closedir(d);
  }
  return n;
}

// Two ports, COM3 and COM5, and the window started and shown on them.
class TwoPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Add("COM3", com3.SlavePath());
    dir.Add("COM5", com5.SlavePath());
    fixture = std::make_unique<TFormFixture>(dir);
    form = fixture->Start();
    fixture->Show();
    ASSERT_TRUE(Connected);
    ASSERT_EQ(fixture->boxes.boxes.size(), 1u);  // the startup message
  }
  void TearDown() override { fixture.reset(); }

  // Text in the pane that only a clearing run of lcomChange removes.
  void MarkPane() {
    form->txt1->setPlainText(QStringLiteral("marker"));
    ASSERT_EQ(fixture->Pane(), QStringLiteral("marker"));
  }
  bool PaneMarked() { return fixture->Pane().contains(QStringLiteral("marker")); }

  TPty com3{PumpEvents}, com5{PumpEvents};
  TPortDir dir;
  std::unique_ptr<TFormFixture> fixture;
  TForm1* form = nullptr;
};

// ---------------------------------------------------------------- startup

TEST(Startup, ListsOpenablePortsConnectsFirstAndGreetsBeforeTheWindow) {
  TPty com3{PumpEvents}, com4{PumpEvents}, com5{PumpEvents};
  TPortDir dir;
  dir.Add("COM3", com3.SlavePath());
  dir.Add("COM4", com4.SlavePath());
  dir.Add("COM5", com5.SlavePath());
  const std::string file = dir.Path() + "/plain";
  std::ofstream(file) << "x";
  dir.Add("COM7", file);  // opens, but is no port
  setenv("PJCONSOLE_PORT_DIR", dir.Path().c_str(), 1);
  TSerialLink holder([](std::function<void()>) {});  // another program holds COM4
  holder.CommPort = "COM4";
  ASSERT_TRUE(holder.OpenPort());

  TFormFixture f(dir);
  TForm1* form = f.Start();

  EXPECT_EQ(Items(form->lcom), QStringList({"COM3", "COM5"}));
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM3"));
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");  // held by the console
  EXPECT_EQ(TryOpen("COM5"), "");                       // probed and released
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
  EXPECT_TRUE(f.Pane().isEmpty());

  ASSERT_EQ(f.boxes.boxes.size(), 1u);
  const TBoxRecord& box = f.boxes.boxes[0];
  ExpectBox(box, kStartupText, QMessageBox::NoIcon);
  EXPECT_TRUE(box.okIsDefault);
  EXPECT_TRUE(box.okIsEscape);
  EXPECT_TRUE(box.modal);
  EXPECT_FALSE(box.windowVisible);

  f.Show();
  EXPECT_EQ(f.Panel(0), QStringLiteral("not connected..."));
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == QStringLiteral("connected!"); }, 5000));
  EXPECT_EQ(f.Panel(1), QString());
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

// Connects to network ports take up to 2 s each when nobody answers; the
// probe does them side by side, so two silent hosts cost one bound, not two.
TEST(Startup, NetworkPortsAreProbedSideBySideWithinOneConnectLimit) {
  TPty com2{PumpEvents};
  TTcpListener lanPort;
  TSilentHost silent1, silent5;
  TPortDir dir;
  dir.Add("COM1", silent1.Url());
  dir.Add("COM2", com2.SlavePath());
  dir.Add("COM3", "tcp://projector.invalid:7142");
  dir.Add("COM4", lanPort.Url());
  dir.Add("COM5", "rfc2217" + silent5.Url().substr(3));
  dir.Add("COM6", "tcp://127.0.0.1:" + std::to_string(FreePort()));

  TFormFixture f(dir);
  const auto start = std::chrono::steady_clock::now();
  TForm1* form = f.Start();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("start-up with 4 network names, 2 of them silent: %.3f s\n", took);
  EXPECT_LT(took, 3.5) << "one after the other they take over 4 s";
  EXPECT_EQ(Items(form->lcom), QStringList({"COM2", "COM4"}));
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM2"));
  EXPECT_TRUE(Connected);
  EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText}));
  // The LAN port was really opened and closed again.
  const int probe = lanPort.Accept(1s);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(ReceiveFrom(probe, 1, 5s), std::vector<std::uint8_t>{}) << "closed, nothing sent";
  ::close(probe);
}

// A projector's LAN port that goes away is connected again once it listens
// again, as a pulled adapter is taken back; while it is away and does not
// even answer, every attempt waits off the main thread.
TEST(Startup, ANetworkPortThatGoesAwayIsConnectedAgainWithoutHoldingTheWindow) {
  auto lanPort = std::make_unique<TTcpListener>();
  const int port = lanPort->Port();
  TPortDir dir;
  dir.Add("COM1", lanPort->Url());
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  ASSERT_TRUE(Connected);
  int peer = lanPort->Accept(5s);  // the probe's, closed again
  CloseSocket(peer);
  peer = lanPort->Accept(5s);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendTo(peer, Bytes({0x22, 0x01, 0x01, 0x60, 0x00, 0x84})));
  ASSERT_TRUE(PumpUntil([&] { return f.Pane() == QStringLiteral(" 22 01 01 60 00 84\n"); }, 10000));

  lanPort.reset();  // the projector goes away mid-session
  CloseSocket(peer);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == QStringLiteral("not connected..."); }, 5000));
  {
    TSilentHost silent(port);  // and comes back as a host that does not answer
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      worst = std::max(worst, clock.elapsed() - last);
      last = clock.elapsed();
    });
    beat.start(10);
    PumpFor(4500);  // two or more attempts of 2 s each
    std::printf("longest stall while the host was silent: %lld ms\n",
                static_cast<long long>(worst));
    EXPECT_LT(worst, 1000) << "an attempt of 2 s ran on the main thread";
    EXPECT_FALSE(Connected);
  }
  TTcpListener back(8, port);  // it listens again
  ASSERT_GT(back.Port(), 0);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == QStringLiteral("connected!"); }, 10000));
  EXPECT_TRUE(Connected);
  peer = back.Accept(5s);
  ASSERT_GE(peer, 0);
  form->Button5->click();
  EXPECT_EQ(ReceiveFrom(peer, 6, 10s), Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(f.Pane(), QStringLiteral(" 22 01 01 60 00 84\n")) << "the pane keeps its lines";
  EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText})) << "no box";
  CloseSocket(peer);
}

TEST(Startup, NoPortShowsTheErrorBeforeTheWindowAndNoGreeting) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();

  ASSERT_EQ(f.boxes.boxes.size(), 1u);
  const TBoxRecord& box = f.boxes.boxes[0];
  ExpectBox(box, kOpenError, QMessageBox::Critical);
  EXPECT_FALSE(box.windowVisible);
  EXPECT_FALSE(Connected);
  EXPECT_EQ(form->lcom->count(), 0);
  EXPECT_EQ(form->lcom->currentText(), QString());

  f.Show();
  EXPECT_TRUE(form->isVisible());
  PumpFor(1300);  // a tick or more
  EXPECT_EQ(f.Panel(0), QStringLiteral("not connected..."));
  EXPECT_TRUE(f.Pane().isEmpty());
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

TEST(Startup, TicksAndRepliesGoOnWhileTheGreetingIsOpen) {
  TPty com3{PumpEvents};
  TPortDir dir;
  dir.Add("COM3", com3.SlavePath());
  TFormFixture f(dir);
  f.boxes.holdMs = 2500;
  QString panelAtClose, paneAtClose;
  f.boxes.onShown = [&](QMessageBox*) { com3.Send(Bytes({0x0A, 0xFF})); };
  f.boxes.onClosing = [&](QMessageBox*) {
    panelAtClose = Form1->Panels[0]->text();
    paneAtClose = Form1->txt1->toPlainText();
  };
  f.Start();
  EXPECT_EQ(panelAtClose, QStringLiteral("connected!"));
  EXPECT_EQ(paneAtClose, QStringLiteral(" 0A FF\n"));
}

// ----------------------------------------------------------------- window

TEST(Window, LayoutTextsAndSettings) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();

  const Qt::WindowFlags flags = form->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(form->windowType(), Qt::Window);  // keeps its task-bar entry
  EXPECT_EQ(form->windowTitle(), QStringLiteral("  test NEC Projector VTxx-LTxx"));
  EXPECT_EQ(form->size(), QSize(329, 197));
  EXPECT_EQ(form->minimumSize(), QSize(329, 197));
  EXPECT_EQ(form->maximumSize(), QSize(329, 197));
  EXPECT_EQ(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
  EXPECT_EQ(QFontInfo(form->font()).pixelSize(), 11);

  struct Control {
    QWidget* w;
    const char* name;
    QRect geometry;
    const char* accessible;
  };
  const Control controls[] = {
      {form->txt1, "txt1", {8, 8, 193, 130}, "reply pane"},
      {form->Button1, "Button1", {207, 8, 113, 18}, "SOUND MUTE ON"},
      {form->lcom, "lcom", {8, 144, 193, 21}, "port selector"},
      {form->StatusBar1, "StatusBar1", {0, 178, 329, 19}, nullptr},
      {form->Button2, "Button2", {207, 55, 113, 17}, "PICTURE MUTE ON"},
      {form->Button3, "Button3", {207, 78, 113, 19}, "PICTURE MUTE OFF"},
      {form->Button4, "Button4", {207, 32, 113, 17}, "SOUND MUTE OFF"},
      {form->Button5, "Button5", {207, 142, 25, 25}, "on"},
      {form->Button6, "Button6", {295, 142, 25, 25}, "off"},
  };
  for (const Control& c : controls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w->objectName(), QString::fromLatin1(c.name));
    EXPECT_EQ(c.w->geometry(), c.geometry);
    EXPECT_TRUE(c.w->toolTip().isEmpty());
    if (c.accessible != nullptr) {
      EXPECT_EQ(c.w->accessibleName(), QString::fromUtf8(c.accessible));
    }
    if (auto* b = qobject_cast<QPushButton*>(c.w)) {
      EXPECT_EQ(b->text(), QString::fromUtf8(c.accessible));
      EXPECT_FALSE(b->autoDefault());
      EXPECT_FALSE(b->isDefault());
    }
  }
  EXPECT_EQ(form->Timer1->objectName(), QStringLiteral("Timer1"));
  EXPECT_EQ(form->Timer1->interval(), 1000);
  EXPECT_TRUE(form->Timer1->isActive());

  EXPECT_FALSE(form->txt1->isReadOnly());
  EXPECT_EQ(form->txt1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(form->txt1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(form->txt1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(form->txt1->tabChangesFocus());
  EXPECT_TRUE(form->lcom->isEditable());
  EXPECT_EQ(form->lcom->maxVisibleItems(), 8);
  EXPECT_EQ(form->lcom->insertPolicy(), QComboBox::NoInsert);

  EXPECT_EQ(form->StatusBar1->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(form->StatusBar1->isSizeGripEnabled());
  // Assistive technology reads a panel as its text, the window as a frame
  // named by its caption.
  EXPECT_EQ(form->Panels[0]->accessibleDescription(), QStringLiteral("connection"));
  EXPECT_EQ(form->Panels[1]->accessibleDescription(), QStringLiteral("activity"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Panels[0])->text(QAccessible::Name),
            QStringLiteral("not connected..."));
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), QStringLiteral("  test NEC Projector VTxx-LTxx"));
  EXPECT_EQ(form->Panels[0]->x(), 0);
  EXPECT_LE(form->Panels[0]->geometry().right(), 199);
  EXPECT_EQ(form->Panels[1]->x(), 200);
  EXPECT_EQ(form->Panels[1]->geometry().right(), 328);  // to the right end
  EXPECT_EQ(form->Panels[0]->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(form->Panels[1]->frameShadow(), QFrame::Sunken);

  // Centred on the screen.
  const QRect screen = form->screen()->geometry();
  const QRect frame = form->frameGeometry();
  EXPECT_NEAR(frame.center().x(), screen.center().x(), 2);
  EXPECT_NEAR(frame.center().y(), screen.center().y(), 2);
}

TEST(Window, TabVisitsTheControlsInOrderAndWrapsAround) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->txt1; }, 5000));

  auto focusName = [&]() -> QString {
    QWidget* w = QApplication::focusWidget();
    while (w != nullptr && w->parentWidget() != form) w = w->parentWidget();
    return w != nullptr ? w->objectName() : QString();
  };
  QStringList visited{focusName()};
  for (int i = 0; i < 8; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    visited << focusName();
  }
  EXPECT_EQ(visited, QStringList({"txt1", "Button1", "lcom", "Button2", "Button3", "Button4",
                                  "Button5", "Button6", "txt1"}));
}

TEST(Window, EveryControlShowsTheWindowTooltipForTwoAndAHalfSeconds) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));

  const QString hint = QStringLiteral("посылка жестко забита");
  const QList<QWidget*> targets = {form,          form->txt1->viewport(), form->Button1,
                                   form->lcom,    form->StatusBar1,       form->Panels[0],
                                   form->Button2, form->Button3,          form->Button4,
                                   form->Button5, form->Button6};
  for (QWidget* w : targets) {
    SCOPED_TRACE(w->objectName().toStdString());
    QToolTip::hideText();
    ASSERT_TRUE(PumpUntil([] { return !QToolTip::isVisible(); }, 5000));
    const QPoint local = w == form ? QPoint(204, 110) : w->rect().center();  // free area
    QHelpEvent help(QEvent::ToolTip, local, w->mapToGlobal(local));
    QApplication::sendEvent(w, &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), hint);
  }

  QElapsedTimer shown;
  shown.start();
  EXPECT_TRUE(PumpUntil([] { return !QToolTip::isVisible(); }, 10000));
  EXPECT_GE(shown.elapsed(), 2000);
}

TEST(Window, ClosingTheWindowEndsTheProgramLoop) {
  TPty com3{PumpEvents};
  TPortDir dir;
  dir.Add("COM3", com3.SlavePath());
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  bool timedOut = false;
  QTimer::singleShot(300, form, [form] { form->close(); });
  QTimer::singleShot(15000, qApp, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_FALSE(timedOut);
  EXPECT_TRUE(f.boxes.boxes.size() == 1u);  // no question asked
}

TEST(Window, RewritingAPanelWithItsTextDoesNotRepaintIt) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  PumpFor(300);

  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  form->Panels[0]->installEventFilter(&counter);
  form->Panels[1]->installEventFilter(&counter);
  form->Timer1Timer(nullptr);
  form->Timer1Timer(nullptr);
  PumpFor(200);
  EXPECT_EQ(counter.paints, 0);

  SendPacket("02 00 00 00 00 02");  // a real change does repaint
  PumpFor(200);
  EXPECT_GT(counter.paints, 0);
  form->Panels[0]->removeEventFilter(&counter);
  form->Panels[1]->removeEventFilter(&counter);
}

// How often the threads Qt's raster engine shares large fills out to have
// run: their number and their context switches.
long PooledThreadRuns() {
  long runs = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      const std::string dir = std::string("/proc/self/task/") + task->d_name;
      std::ifstream comm(dir + "/comm");
      std::string line;
      if (!std::getline(comm, line) || line != "Thread (pooled)") continue;
      ++runs;
      std::ifstream status(dir + "/status");
      while (std::getline(status, line)) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          runs += std::stol(line.substr(line.find(':') + 1));
        }
      }
    }
    closedir(tasks);
  }
  return runs;
}

TEST(Window, ThePanesScrollBarLooksAsTheStyleDrawsItWithoutPooledThreads) {
  // The bar is repainted with every write of a stream; it is drawn in bands
  // so no fill is handed to other threads, and must look no different.
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  for (int i = 0; i < 40; ++i) form->txt1->Append("00 11 22 33 44 55 66 77 88 99 AA BB");
  form->txt1->WriteWaiting();
  PumpFor(200);
  QScrollBar* bar = form->txt1->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 2);  // the handle mid-way, the groove above and below
  ASSERT_GE(bar->height(), 96);       // tall enough for Qt to share out its fills

  const long pooledBefore = PooledThreadRuns();
  const QImage banded = bar->grab().toImage();
  EXPECT_EQ(PooledThreadRuns(), pooledBefore);

  QStyle* barStyle = bar->style();
  bar->setStyle(QApplication::style());
  const QImage whole = bar->grab().toImage();
  bar->setStyle(barStyle);
  EXPECT_EQ(banded, whole);
}

TEST(Window, WorksOnAfterAnErrorBox) {
  TPty com3{PumpEvents};
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();  // no port yet: error box
  f.Show();
  ASSERT_EQ(f.boxes.Texts(), std::vector<QString>{kOpenError});

  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(f.Panel(1), QStringLiteral("запрос отослан..."));
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(1).isEmpty(); }, 5000));  // the tick goes on

  dir.Add("COM3", com3.SlavePath());
  QGuiApplication::clipboard()->setText(QStringLiteral("COM3"));
  QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(Connected);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == QStringLiteral("connected!"); }, 5000));
  QTest::mouseClick(form->Button6, Qt::LeftButton);
  EXPECT_EQ(com3.Receive(6), Bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x03}));
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

// --------------------------------------------------------------- selector

TEST_F(TwoPorts, ChoosingAnotherEntryMovesToThatPort) {
  MarkPane();
  ChooseEntry(form->lcom, 1);
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));
  EXPECT_TRUE(Connected);
  EXPECT_FALSE(PaneMarked());
  EXPECT_EQ(TryOpen("COM3"), "");
  EXPECT_EQ(TryOpen("COM5"), "Ошибка открытия порта");
  EXPECT_EQ(OpenDescriptorsOn(com3.SlavePath()), 0);
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

TEST_F(TwoPorts, ChoosingTheSameEntryReopensAndEmptiesThePane) {
  MarkPane();
  ChooseEntry(form->lcom, 0);
  EXPECT_FALSE(PaneMarked());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");
  EXPECT_EQ(OpenDescriptorsOn(com3.SlavePath()), 1);
  // The reopened port works.
  com3.Send(Bytes({0x01}));
  EXPECT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 01\n"); }));
}

TEST_F(TwoPorts, ChoosingAPortTakenSinceStartupShowsTheErrorAndHoldsNothing) {
  TSerialLink other([](std::function<void()>) {});
  other.CommPort = "COM5";
  ASSERT_TRUE(other.OpenPort());
  MarkPane();
  ChooseEntry(form->lcom, 1);
  EXPECT_EQ(fixture->boxes.Texts(), (std::vector<QString>{kStartupText, kOpenError}));
  ExpectBox(fixture->boxes.boxes.back(), kOpenError, QMessageBox::Critical);
  EXPECT_FALSE(Connected);
  EXPECT_FALSE(PaneMarked());
  EXPECT_EQ(TryOpen("COM3"), "");
  EXPECT_TRUE(
      PumpUntil([&] { return fixture->Panel(0) == QStringLiteral("not connected..."); }, 5000));
  other.ClosePort();
}

TEST_F(TwoPorts, APastedPathOfAnOrdinaryFileIsNoPort) {
  const std::string file = dir.Path() + "/notes.txt";
  std::ofstream(file) << "hello";
  QGuiApplication::clipboard()->setText(QString::fromStdString(file));
  form->lcom->lineEdit()->selectAll();
  QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(form->lcom->currentText(), QString::fromStdString(file));
  ASSERT_EQ(fixture->boxes.boxes.size(), 2u);
  EXPECT_EQ(fixture->boxes.boxes[1].text, QStringLiteral("Неверный указатель. "));  // unchanged
  EXPECT_FALSE(Connected);
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
  EXPECT_EQ(TryOpen("COM3"), "");
}

// A URL pasted into the selector opens the network port; one that leads
// nowhere shows the open error once the bounded connect gives up.
TEST_F(TwoPorts, APastedUrlOpensANetworkPortOrShowsTheErrorWithinTheBound) {
  TTcpListener lanPort;
  TSilentHost silent;
  auto paste = [&](const std::string& url) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(url));
    form->lcom->lineEdit()->selectAll();
    QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  };
  paste(lanPort.Url());
  ASSERT_TRUE(Connected);
  int peer = lanPort.Accept(5s);
  ASSERT_GE(peer, 0);
  for (const TButtonRow& row : kButtons) {
    (form->*row.button)->click();
    EXPECT_EQ(ReceiveFrom(peer, 6, 10s), row.packet);
  }
  ASSERT_TRUE(SendTo(peer, Bytes({0x22, 0x00, 0x01, 0x60, 0x00, 0x83})));
  EXPECT_TRUE(
      PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 22 00 01 60 00 83\n"); }, 10000));
  EXPECT_EQ(TryOpen("COM3"), "") << "the pty was let go";

  const auto start = std::chrono::steady_clock::now();
  paste(silent.Url());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(fixture->boxes.Texts(), (std::vector<QString>{kStartupText, kOpenError}));
  EXPECT_LT(took, 3.5);
  EXPECT_FALSE(Connected);
  EXPECT_EQ(DrainFrom(peer, 2s), std::vector<std::uint8_t>{}) << "the LAN port was closed";
  ::close(peer);
}

TEST_F(TwoPorts, EveryUserEditRunsTheChangeOnceAndProgramTextNever) {
  QLineEdit* edit = form->lcom->lineEdit();
  // Text set by the program: nothing closes or opens.
  MarkPane();
  form->lcom->setEditText(QStringLiteral("COM5"));
  form->lcom->setCurrentIndex(1);
  form->lcom->setEditText(QStringLiteral("nothing"));
  PumpFor(100);
  EXPECT_TRUE(PaneMarked());
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);

  // Each key: one run with the whole text; none of these texts opens.
  edit->selectAll();
  QTest::keyClicks(edit, "zq");
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("z"));
  EXPECT_EQ(fixture->boxes.Texts(),
            (std::vector<QString>{kStartupText, kOpenError, kOpenError, kOpenError}));
  EXPECT_FALSE(Connected);
  EXPECT_EQ(TryOpen("COM3"), "");
}

TEST_F(TwoPorts, TypingCompletesToAnEntryAndOnlyRealChangesReconnect) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  QLineEdit* edit = form->lcom->lineEdit();
  form->lcom->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->lcom->hasFocus(); }, 5000));

  // Typing "c" completes to the entry, in the entry's own spelling; that is
  // the entry already shown, so the port stays open and the pane keeps its text.
  edit->selectAll();
  MarkPane();
  QTest::keyClick(edit, 'c');
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM3"));
  EXPECT_EQ(edit->selectedText(), QStringLiteral("OM3"));
  EXPECT_TRUE(PaneMarked());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);

  // Typing on over the completion: each key completed, the 5 moves to COM5.
  QTest::keyClicks(edit, "om5");
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));
  EXPECT_FALSE(PaneMarked());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM5"), "Ошибка открытия порта");
  EXPECT_EQ(TryOpen("COM3"), "");
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);

  // Enter and leaving the field are no changes.
  MarkPane();
  QTest::keyClick(edit, Qt::Key_Return);
  QTest::keyClick(form->lcom, Qt::Key_Tab);
  ASSERT_TRUE(PumpUntil([&] { return !form->lcom->hasFocus(); }, 5000));
  EXPECT_TRUE(PaneMarked());
  EXPECT_TRUE(Connected);

  // A pasted name that matches an entry only in another letter case stays
  // as it is, also when the field loses the focus.
  form->lcom->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->lcom->hasFocus(); }, 5000));
  QGuiApplication::clipboard()->setText(QStringLiteral("com3"));
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(fixture->boxes.Texts().back(), kOpenError);  // names are exact here
  const std::size_t boxes = fixture->boxes.boxes.size();
  MarkPane();
  QTest::keyClick(form->lcom, Qt::Key_Tab);
  ASSERT_TRUE(PumpUntil([&] { return !form->lcom->hasFocus(); }, 5000));
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("com3"));
  EXPECT_TRUE(PaneMarked());
  EXPECT_EQ(fixture->boxes.boxes.size(), boxes);
}

// ------------------------------------------------- edits of the selector's text

// The user's ways of editing the selector's field.
void Keys(QLineEdit* edit, const char* text) { QTest::keyClicks(edit, text); }
void Key(QLineEdit* edit, Qt::Key key, Qt::KeyboardModifiers mods = {}) {
  QTest::keyClick(edit, key, mods);
}
void Shortcut(QLineEdit* edit, QKeySequence::StandardKey which) {
  const QKeyCombination combo = QKeySequence(which)[0];
  QTest::keyClick(edit, combo.key(), combo.keyboardModifiers());
}
void PasteByKey(QLineEdit* edit, const char* text) {
  QGuiApplication::clipboard()->setText(QString::fromLatin1(text));
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
}
// Paste from the field's own context menu, as a mouse user does.
void PasteByMenu(QLineEdit* edit, const char* text) {
  QGuiApplication::clipboard()->setText(QString::fromLatin1(text));
  bool done = false;
  bool pasted = false;
  std::function<void()> pick = [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) {
      QTimer::singleShot(10, pick);
      return;
    }
    for (QAction* a : menu->actions()) {
      // Named since Qt 6.5; before, known by its text.
      if (a->objectName() == QStringLiteral("edit-paste") ||
          a->text().startsWith(QStringLiteral("&Paste"))) {
        a->trigger();
        pasted = true;
      }
    }
    menu->close();
    done = true;
  };
  QTimer::singleShot(0, pick);
  const QPoint at = edit->rect().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, edit->mapToGlobal(at));
  QApplication::sendEvent(edit, &event);
  ASSERT_TRUE(PumpUntil([&] { return done; }, 5000));
  EXPECT_TRUE(pasted);
}
// Text dragged from elsewhere and dropped behind the field's text.
void DropAtEnd(QLineEdit* edit, const char* text) {
  QMimeData mime;
  mime.setText(QString::fromLatin1(text));
  const QPoint end(edit->width() - 2, edit->height() / 2);
  QDragEnterEvent enter(end, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(edit, &enter);
  QDragMoveEvent move(end, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(edit, &move);
  QDropEvent drop(QPointF(end), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(edit, &drop);
}
// Text committed by an input method, one piece per call.
void Commit(QLineEdit* edit, const char* text) {
  QInputMethodEvent event;
  event.setCommitString(QString::fromLatin1(text));
  QApplication::sendEvent(edit, &event);
}

struct TEditRow {
  const char* name;
  std::function<void(QLineEdit*)> edit;  // from COM3 shown and open
  int runs;                              // of lcomChange
  const char* open;                      // the port held afterwards, "" for none
  bool emptied;                          // the pane
};

void PrintTo(const TEditRow& row, std::ostream* out) { *out << row.name; }

class SelectorEdits : public TwoPorts, public ::testing::WithParamInterface<TEditRow> {};

TEST_P(SelectorEdits, RunTheChangeExactlyWhenTheTextDiffers) {
  const TEditRow& row = GetParam();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  form->lcom->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->lcom->hasFocus(); }, 5000));
  QSignalSpy runs(form->lcom, &TPortSelector::Changed);  // wired to lcomChange alone
  MarkPane();
  row.edit(form->lcom->lineEdit());
  PumpFor(50);
  EXPECT_EQ(runs.count(), row.runs) << form->lcom->currentText().toStdString();
  const std::string open = row.open;
  EXPECT_EQ(Connected, !open.empty());
  EXPECT_EQ(TryOpen("COM3").empty(), open != "COM3");
  EXPECT_EQ(TryOpen("COM5").empty(), open != "COM5");
  EXPECT_EQ(PaneMarked(), !row.emptied);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SelectorEdits,
    ::testing::Values(
        // Typed over the whole text: only a key whose completion differs runs.
        TEditRow{"TypedOnUntilAnotherEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Keys(e, "com5");
                 },
                 1, "COM5", true},
        TEditRow{"TypedTheShownEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Keys(e, "com3");
                 },
                 0, "COM3", false},
        TEditRow{"TypedTheShownEntryInItsCase",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Keys(e, "COM");
                 },
                 0, "COM3", false},
        TEditRow{"TypedNoEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Keys(e, "x");
                 },
                 1, "", true},
        TEditRow{"BackspaceOverTheCompletion",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Keys(e, "c");
                   Key(e, Qt::Key_Backspace);
                 },
                 1, "", true},
        // Backspace and Delete: each change runs, a key that changes nothing does not.
        TEditRow{"BackspaceThenTheSameCharacter",
                 [](QLineEdit* e) {
                   Key(e, Qt::Key_End);
                   Key(e, Qt::Key_Backspace);
                   Keys(e, "3");
                 },
                 2, "COM3", true},
        TEditRow{"DeleteAtTheStart",
                 [](QLineEdit* e) {
                   Key(e, Qt::Key_Home);
                   Key(e, Qt::Key_Delete);
                 },
                 1, "", true},
        TEditRow{"BackspaceInAnEmptiedField",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Key(e, Qt::Key_Backspace);
                   Key(e, Qt::Key_Backspace);
                 },
                 1, "", true},
        TEditRow{"DeleteAtTheEnd",
                 [](QLineEdit* e) {
                   Key(e, Qt::Key_End);
                   Key(e, Qt::Key_Delete);
                 },
                 0, "COM3", false},
        // Paste by key and by menu, undo and redo.
        TEditRow{"PastedTheShownEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   PasteByKey(e, "COM3");
                 },
                 0, "COM3", false},
        TEditRow{"PastedAnotherEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   PasteByKey(e, "COM5");
                 },
                 1, "COM5", true},
        TEditRow{"PastedTheShownEntryFromTheMenu",
                 [](QLineEdit* e) {
                   e->selectAll();
                   PasteByMenu(e, "COM3");
                 },
                 0, "COM3", false},
        TEditRow{"PastedAnotherEntryFromTheMenu",
                 [](QLineEdit* e) {
                   e->selectAll();
                   PasteByMenu(e, "COM5");
                 },
                 1, "COM5", true},
        TEditRow{"PastedTheShownEntryAndUndone",
                 [](QLineEdit* e) {
                   e->selectAll();
                   PasteByKey(e, "COM3");
                   Shortcut(e, QKeySequence::Undo);
                 },
                 0, "COM3", false},
        TEditRow{"ErasedAndUndone",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Key(e, Qt::Key_Backspace);
                   Shortcut(e, QKeySequence::Undo);
                 },
                 2, "COM3", true},
        TEditRow{"ErasedUndoneAndRedone",
                 [](QLineEdit* e) {
                   e->selectAll();
                   Key(e, Qt::Key_Backspace);
                   Shortcut(e, QKeySequence::Undo);
                   Shortcut(e, QKeySequence::Redo);
                 },
                 3, "", true},
        // Dropped text and text from an input method.
        TEditRow{"DroppedBehindTheText", [](QLineEdit* e) { DropAtEnd(e, "1"); }, 1, "", true},
        TEditRow{"CommittedUntilAnotherEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   for (const char* piece : {"c", "o", "m", "5"}) Commit(e, piece);
                 },
                 1, "COM5", true},
        TEditRow{"CommittedTheShownEntry",
                 [](QLineEdit* e) {
                   e->selectAll();
                   for (const char* piece : {"c", "o", "m"}) Commit(e, piece);
                 },
                 0, "COM3", false}),
    [](const ::testing::TestParamInfo<TEditRow>& info) { return std::string(info.param.name); });

TEST(Selector, TypingAWholeNameKeepsItWhenLongerNamesBeginWithIt) {
  TPty com1{PumpEvents}, com10{PumpEvents};
  TPortDir dir;
  dir.Add("COM1", com1.SlavePath());
  dir.Add("COM10", com10.SlavePath());
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  ASSERT_EQ(Items(form->lcom), QStringList({"COM1", "COM10"}));
  QLineEdit* edit = form->lcom->lineEdit();
  edit->selectAll();
  QTest::keyClicks(edit, "com1");
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM1"));
  EXPECT_FALSE(edit->hasSelectedText());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM1"), "Ошибка открытия порта");
  EXPECT_EQ(TryOpen("COM10"), "");
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

TEST_F(TwoPorts, ArrowKeysChooseEntriesLikeTheList) {
  MarkPane();
  QTest::keyClick(form->lcom, Qt::Key_Down);
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));
  EXPECT_FALSE(PaneMarked());
  EXPECT_EQ(TryOpen("COM5"), "Ошибка открытия порта");
  EXPECT_EQ(TryOpen("COM3"), "");
  MarkPane();
  QTest::keyClick(form->lcom, Qt::Key_Down);  // already the last entry: no change
  EXPECT_TRUE(PaneMarked());
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

// ---------------------------------------------------------------- buttons

TEST_F(TwoPorts, EachButtonSendsExactlyItsPacket) {
  for (const TButtonRow& row : kButtons) {
    QPushButton* button = form->*row.button;
    SCOPED_TRACE(button->text().toStdString());
    form->Timer1Timer(nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(fixture->Panel(1), QStringLiteral("запрос отослан..."));
    EXPECT_EQ(com3.Drain(5000ms, 300ms), row.packet);
  }
  EXPECT_TRUE(com5.Drain(300ms).empty());
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(1).isEmpty(); }, 5000));
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

TEST_F(TwoPorts, EnterPressesTheFocusedButtonOnlyOnce) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  const std::pair<Qt::Key, Qt::KeyboardModifiers> enters[] = {{Qt::Key_Return, Qt::NoModifier},
                                                              {Qt::Key_Enter, Qt::KeypadModifier}};
  for (const TButtonRow& row : kButtons) {
    QPushButton* button = form->*row.button;
    button->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return button->hasFocus(); }, 5000));
    for (const auto& [key, mods] : enters) {
      SCOPED_TRACE(button->text().toStdString() + (key == Qt::Key_Enter ? " keypad" : ""));
      QTest::keyClick(QApplication::focusWidget(), key, mods);
      EXPECT_EQ(com3.Drain(5000ms, 300ms), row.packet);
    }
  }

  // A held key: the repeats press nothing more, the release presses once.
  QPushButton* button = form->Button1;
  button->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return button->hasFocus(); }, 5000));
  auto send = [button](QEvent::Type type, bool repeat) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
    QApplication::sendEvent(button, &key);
  };
  send(QEvent::KeyPress, false);
  for (int i = 0; i < 3; ++i) {
    send(QEvent::KeyRelease, true);
    send(QEvent::KeyPress, true);
  }
  EXPECT_TRUE(com3.Drain(300ms).empty());
  send(QEvent::KeyRelease, false);
  EXPECT_EQ(com3.Drain(5000ms, 300ms), kButtons[0].packet);

  // Enter elsewhere presses no button: the selector changes nothing, the
  // pane takes a line break.
  MarkPane();
  form->lcom->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->lcom->hasFocus(); }, 5000));
  for (const auto& [key, mods] : enters) QTest::keyClick(QApplication::focusWidget(), key, mods);
  EXPECT_TRUE(PaneMarked());
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");
  form->txt1->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->txt1->hasFocus(); }, 5000));
  form->txt1->moveCursor(QTextCursor::End);
  for (const auto& [key, mods] : enters) QTest::keyClick(QApplication::focusWidget(), key, mods);
  EXPECT_EQ(fixture->Pane(), QStringLiteral("marker\n\n"));
  EXPECT_TRUE(com3.Drain(500ms).empty());
  EXPECT_TRUE(com5.Drain(100ms).empty());
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

TEST_F(TwoPorts, RapidPressesArriveWholeAndInOrder) {
  const int order[] = {4, 1, 0, 3, 2, 5};  // rows of kButtons: Button5, Button2, ...
  std::vector<std::uint8_t> expected;
  for (int round = 0; round < 30; ++round) {
    for (int i : order) {
      (form->*kButtons[i].button)->click();
      expected.insert(expected.end(), kButtons[i].packet.begin(), kButtons[i].packet.end());
    }
  }
  EXPECT_EQ(com3.Receive(expected.size()), expected);
}

TEST_F(TwoPorts, APressWithNoPortOpenSendsNothingAndStillNotes) {
  QGuiApplication::clipboard()->setText(QStringLiteral("COM9"));
  form->lcom->lineEdit()->selectAll();
  QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_FALSE(Connected);
  const std::size_t boxes = fixture->boxes.boxes.size();
  form->Timer1Timer(nullptr);
  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(fixture->Panel(1), QStringLiteral("запрос отослан..."));
  EXPECT_EQ(fixture->boxes.boxes.size(), boxes);
  EXPECT_TRUE(com3.Drain(500ms).empty());
  EXPECT_TRUE(com5.Drain(100ms).empty());
}

TEST_F(TwoPorts, APacketStillWaitingWhenThePortChangesGoesNowhere) {
  // The test stops reading COM3: the filler fills the line and the writer
  // blocks; the packet of the press waits behind it.
  const std::vector<std::uint8_t> filler(65535, 0xEE);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Comm->WritePort(filler.data(), 65535));
  QThread::msleep(200);
  form->Button5->click();
  ChooseEntry(form->lcom, 1);
  ASSERT_TRUE(Connected);
  ASSERT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));

  const std::vector<std::uint8_t> old = com3.Drain(1000ms, 300ms);
  EXPECT_LT(old.size(), 16u * 65535u);
  EXPECT_EQ(std::count(old.begin(), old.end(), 0xEE), static_cast<long>(old.size()));
  EXPECT_TRUE(com5.Drain(500ms).empty());

  // The new port sends what is pressed from now on.
  form->Button6->click();
  EXPECT_EQ(com5.Receive(6), Bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x03}));
}

TEST_F(TwoPorts, TextsWithNoTokensOrMoreThanOneWriteOfBytes) {
  // No tokens: nothing goes out, the note is still set.
  form->Timer1Timer(nullptr);
  SendPacket(" \t ");
  EXPECT_EQ(fixture->Panel(1), QStringLiteral("запрос отослан..."));
  EXPECT_TRUE(com3.Drain(300ms).empty());

  // Longer than one 16-bit write: every byte, in order, nothing more.
  std::string text;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 70000; ++i) {
    const int v = (i * 7 + i / 256) & 0xFF;
    char token[4];
    std::snprintf(token, sizeof token, "%02X ", v);
    text += token;
    expected.push_back(static_cast<std::uint8_t>(v));
  }
  SendPacket(text);
  EXPECT_EQ(com3.Receive(expected.size()), expected);
  EXPECT_TRUE(com3.Drain(300ms).empty());
}

// --------------------------------------------------------- a pulled adapter

const QString kConnectedText = QStringLiteral("connected!");
const QString kNotConnectedText = QStringLiteral("not connected...");

// An adapter pulled out of a running console: the line hangs up and its
// entry goes away; `back` is a new device under the same name.
class PulledPort : public TwoPorts {
 protected:
  void Pull() {
    ASSERT_TRUE(PumpUntil([&] { return fixture->Panel(0) == kConnectedText; }, 3000));
    com3.CloseMaster();
    dir.Remove("COM3");
    ASSERT_TRUE(PumpUntil([&] { return fixture->Panel(0) == kNotConnectedText; }, 3000));
    ASSERT_FALSE(Connected);
  }
  void PlugBack() { dir.Add("COM3", back.SlavePath()); }
  std::size_t Boxes() const { return fixture->boxes.boxes.size(); }

  TPty back{PumpEvents};
};

TEST_F(PulledPort, ReadsNotConnectedWithoutABoxAndTheSameNameReturningIsTakenBack) {
  com3.Send(Bytes({0x0A, 0xFF}));
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 0A FF\n"); }));

  ASSERT_NO_FATAL_FAILURE(Pull());        // "not connected..." within a tick
  const std::clock_t cpu = std::clock();  // of every thread
  QTest::qWait(3000);
  EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.5)
      << "busy while the port is away";
  EXPECT_EQ(fixture->Panel(0), kNotConnectedText);
  EXPECT_EQ(Boxes(), 1u);  // the startup message alone
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 0A FF\n"));

  PlugBack();
  ASSERT_TRUE(PumpUntil([] { return Connected; }, 4000));  // looked for once a second
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(0) == kConnectedText; }, 3000));
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");  // held exclusively, as always
  termios t{};
  ASSERT_EQ(tcgetattr(back.Master(), &t), 0);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  // A press reaches the new line and its reply follows the old lines.
  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(back.Receive(6), kButtons[4].packet);
  back.Send(Bytes({0x22, 0x00}));
  EXPECT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 0A FF\n 22 00\n"); }));
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM3"));
  EXPECT_EQ(Boxes(), 1u);

  // Pulled once more: the reopened line is watched as the first was.
  back.CloseMaster();
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(0) == kNotConnectedText; }, 3000));
}

TEST_F(PulledPort, ReturningHeldByAnotherProgramItIsLeftUntilFree) {
  ASSERT_NO_FATAL_FAILURE(Pull());
  TSerialLink other([](std::function<void()>) {});
  other.CommPort = back.SlavePath();
  ASSERT_TRUE(other.OpenPort());
  PlugBack();
  QTest::qWait(2500);  // two looks at least
  EXPECT_FALSE(Connected);
  EXPECT_EQ(fixture->Panel(0), kNotConnectedText);
  EXPECT_EQ(Boxes(), 1u);

  other.ClosePort();
  EXPECT_TRUE(PumpUntil([] { return Connected; }, 4000));
  EXPECT_EQ(TryOpen("COM3"), "Ошибка открытия порта");
  EXPECT_EQ(Boxes(), 1u);
}

TEST_F(PulledPort, AnotherPortChosenMeanwhileEndsTheWait) {
  const auto choose = [&](const char* name) {
    QGuiApplication::clipboard()->setText(QString::fromLatin1(name));
    form->lcom->lineEdit()->selectAll();
    QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  };
  ASSERT_NO_FATAL_FAILURE(Pull());
  // Even a choice that fails to open (its error box) ends the wait.
  choose("COM9");
  ASSERT_EQ(Boxes(), 2u);
  PlugBack();
  QTest::qWait(2500);
  EXPECT_EQ(OpenDescriptorsOn(back.SlavePath()), 0);
  EXPECT_FALSE(Connected);

  choose("COM5");
  ASSERT_TRUE(Connected);
  QTest::qWait(1500);
  EXPECT_EQ(TryOpen("COM3"), "");
  EXPECT_EQ(TryOpen("COM5"), "Ошибка открытия порта");
  EXPECT_EQ(fixture->Panel(0), kConnectedText);
  EXPECT_EQ(Boxes(), 2u);
}

// -------------------------------------------------------------- reply pane

std::vector<QString> PaneLines(const QString& pane) {
  std::vector<QString> lines;
  for (const QString& l : pane.split(u'\n')) lines.push_back(l);
  return lines;
}

TEST_F(TwoPorts, OneReplyIsOneLineOfUpperCaseHex) {
  com3.Send(Bytes({0x00, 0x0A, 0xFF, 0xA0, 0x41}));
  EXPECT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 00 0A FF A0 41\n"); }));
}

TEST_F(TwoPorts, AFullChunkIsOneLineOf6144Characters) {
  std::vector<std::uint8_t> data(2048);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  com3.Send(data);
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane().size() >= 6145; }));
  PumpFor(300);
  const QString pane = fixture->Pane();
  ASSERT_EQ(pane.size(), 6145);
  EXPECT_EQ(pane, QString::fromStdString(ReplyLine(data.data(), 2048)) + u'\n');
  EXPECT_EQ(form->txt1->document()->blockCount(), 2);  // one line and the empty last one
}

TEST_F(TwoPorts, ABurstOf5000BytesGivesThreeLines) {
  std::vector<std::uint8_t> data(5000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  com3.Send(data);
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane().size() >= 15003; }));
  PumpFor(300);
  const auto lines = PaneLines(fixture->Pane());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].size(), 3 * 2048);
  EXPECT_EQ(lines[1].size(), 3 * 2048);
  EXPECT_EQ(lines[2].size(), 3 * 904);
  EXPECT_EQ(lines[3], QString());
  EXPECT_EQ(lines[0] + lines[1] + lines[2], QString::fromStdString(ReplyLine(data.data(), 5000)));
}

TEST_F(TwoPorts, APauseInsideAReplySplitsIt) {
  com3.Send(Bytes({0x22, 0x00, 0x01}));
  QThread::msleep(250);  // well over the 25 ms gap, also on a loaded machine
  com3.Send(Bytes({0x60, 0x00, 0x83}));
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane().count(u'\n') >= 2; }));
  PumpFor(200);
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 22 00 01\n 60 00 83\n"));
}

TEST_F(TwoPorts, AReplyAfterTypedTextGetsALineOfItsOwnAndTheCaretAtTheEnd) {
  QTest::keyClicks(form->txt1, "note");
  form->txt1->moveCursor(QTextCursor::Start);
  form->txt1->moveCursor(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);  // a selection
  com3.Send(Bytes({0x0A}));
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral("note\n 0A"); }));
  com3.Send(Bytes({0x0B}));
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral("note\n 0A\n 0B"); }));
  const QTextCursor caret = form->txt1->textCursor();
  EXPECT_FALSE(caret.hasSelection());
  EXPECT_TRUE(caret.atEnd());
  QTest::keyClick(form->txt1, Qt::Key_Return);
  com3.Send(Bytes({0x0C}));
  ASSERT_TRUE(
      PumpUntil([&] { return fixture->Pane() == QStringLiteral("note\n 0A\n 0B\n 0C\n"); }));
  // Shift+Enter breaks the line as well.
  QTest::keyClicks(form->txt1, "x");
  QTest::keyClick(form->txt1, Qt::Key_Return, Qt::ShiftModifier);
  com3.Send(Bytes({0x0D}));
  ASSERT_TRUE(PumpUntil([&] { return fixture->Pane().contains(QStringLiteral(" 0D")); }));
  EXPECT_EQ(fixture->Pane(), QStringLiteral("note\n 0A\n 0B\n 0C\nx\n 0D\n"));
}

TEST_F(TwoPorts, LinesWrittenTogetherLandAsIfAppendedOneByOne) {
  // Lines handed over within one turn of the loop reach the pane together;
  // after typed text an empty line only ends that text's line.
  const std::uint8_t byte[] = {0x01};
  const struct {
    std::vector<std::uint16_t> lengths;
    const char* pane;
  } cases[] = {
      {{0, 1}, "note\n 01\n"},
      {{1, 0, 1}, "note\n 01\n 01\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pane);
    form->txt1->clear();
    QTest::keyClicks(form->txt1, "note");
    for (const std::uint16_t n : c.lengths) form->CommReceiveData(Comm, byte, n);
    EXPECT_EQ(fixture->Pane(), QString::fromLatin1(c.pane));
  }
}

TEST_F(TwoPorts, TextDroppedIntoThePaneLandsAfterLinesReceivedBeforeIt) {
  const std::uint8_t byte[] = {0x01};
  form->CommReceiveData(Comm, byte, 1);  // handed over, not yet written
  QMimeData mime;
  mime.setText(QStringLiteral("X"));
  QWidget* viewport = form->txt1->viewport();
  const QPointF below(10, viewport->height() - 5);  // under the text: its end
  QDragEnterEvent enter(below.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &enter);
  QDragMoveEvent move(below.toPoint(), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &move);
  QDropEvent drop(below, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &drop);
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 01\nX"));
}

TEST_F(TwoPorts, AChunkHandedOverJustBeforeAPortChangeShowsInTheEmptiedPane) {
  MarkPane();
  com3.Send(Bytes({0x01, 0x02, 0x03}));
  QThread::msleep(1000);  // the link has handed the chunk over; the loop has not run
  form->lcom->setCurrentIndex(1);
  form->lcomChange(nullptr);
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 01 02 03\n"));
  EXPECT_EQ(TryOpen("COM5"), "Ошибка открытия порта");
}

TEST_F(TwoPorts, EveryChunkBecomesALineEvenInAFloodAndAClearTakesTheWaitingOnes) {
  // Straight into the handler, as the link delivers: many more lines than
  // one batch of the pane holds, of every length (within the scroll-back).
  std::vector<std::uint8_t> bytes(2048);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  QString expected;
  for (int i = 0; i < 1000; ++i) {
    const std::uint16_t n = static_cast<std::uint16_t>((i * 37) % 2049);
    form->CommReceiveData(Comm, bytes.data(), n);
    expected += QString::fromStdString(ReplyLine(bytes.data(), n)) + u'\n';
  }
  EXPECT_EQ(fixture->Pane(), expected);

  form->CommReceiveData(Comm, bytes.data(), 2048);
  form->lcomChange(nullptr);  // lines not yet written go with the rest
  form->CommReceiveData(Comm, bytes.data(), 1);
  form->CommReceiveData(Comm, bytes.data(), 0);  // an empty line
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 00\n\n"));
}

TEST_F(TwoPorts, AFloodOfChunksLeavesTheLoopFreeForTimersAndInput) {
  // A backlog far larger than one turn of the loop handles, queued the way
  // the link queues chunks. A zero timer must get turns while the chunks
  // are being delivered, and again while their lines are being written.
  const int chunks = 20000;  // within the scroll-back
  static_assert(chunks * (3 * 64 + 1) < TReplyPane::kMaxChars);
  std::vector<std::uint8_t> bytes(64, 0x5A);
  int delivered = 0;
  for (int i = 0; i < chunks; ++i) {
    PostToMainThread([&delivered, bytes] {
      ++delivered;
      Comm->OnReceiveData(Comm, bytes.data(), 64);
    });
  }
  auto lines = [&] { return form->txt1->document()->blockCount() - 1; };
  int turnsWhileDelivering = 0, turnsWhileWriting = 0;
  QTimer probe;
  probe.setInterval(0);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    if (delivered > 0 && delivered < chunks) ++turnsWhileDelivering;
    if (lines() > 0 && lines() < chunks) ++turnsWhileWriting;
  });
  probe.start();
  ASSERT_TRUE(PumpUntil([&] { return lines() == chunks; }, 120000));
  probe.stop();
  EXPECT_GT(turnsWhileDelivering, 0);
  EXPECT_GT(turnsWhileWriting, 0);
  const QString line = QString::fromStdString(ReplyLine(bytes.data(), 64));
  EXPECT_EQ(fixture->Pane().count(line), chunks);
}

TEST_F(TwoPorts, ALineAfterQuietIsWrittenAtOnceAndLinesInAStreamAreGathered) {
  const std::uint8_t bytes[] = {0x01, 0x02};
  PumpFor(2 * TReplyPane::kFlushInterval);
  form->CommReceiveData(Comm, bytes, 1);
  QCoreApplication::sendPostedEvents();  // no timer: written on this turn
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n"));
  form->CommReceiveData(Comm, bytes, 2);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n"));  // waits for the interval
  EXPECT_TRUE(PumpUntil([&] { return !form->txt1->HasWaiting(); }));
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n 01 02\n"));
}

TEST_F(TwoPorts, AReplyAQuietGapAfterTheLastIsWrittenAtOnceWithinTheInterval) {
  // Replies a little apart, as buttons pressed in turn bring them: each is
  // written on the turn it comes, though the last write is less than an
  // interval ago.
  static_assert(TReplyPane::kQuietGap + 50 < TReplyPane::kFlushInterval);
  const std::uint8_t bytes[] = {0x01, 0x02};
  PumpFor(2 * TReplyPane::kFlushInterval);
  form->CommReceiveData(Comm, bytes, 1);
  QCoreApplication::sendPostedEvents();
  PumpFor(TReplyPane::kQuietGap + 20);
  form->CommReceiveData(Comm, bytes, 2);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n 01 02\n"));
}

TEST_F(TwoPorts, AfterAWriteOfAStreamItsNextChunksWaitForTheIntervalThenQuietWritesAtOnce) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
  PumpFor(2 * TReplyPane::kFlushInterval);
  form->CommReceiveData(Comm, bytes, 1);  // after quiet: at once
  QCoreApplication::sendPostedEvents();
  form->CommReceiveData(Comm, bytes, 2);  // close behind: gathered
  // (The pane's own text: the fixture's view of it writes what waits.)
  const auto shows = [&](const char* text) {
    return form->txt1->toPlainText().endsWith(QString::fromLatin1(text));
  };
  ASSERT_TRUE(PumpUntil([&] { return shows(" 01 02\n"); }));

  // The stream's write: a chunk handed over now, as the link does, does not
  // run on the next turn but with the next write.
  bool ran = false;
  PostToMainThread([&] {
    ran = true;
    form->CommReceiveData(Comm, bytes, 3);
  });
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(PumpUntil([&] { return shows(" 01 02 03\n"); }));
  EXPECT_TRUE(ran);

  // Once the stream has stopped, a line is written on the turn it comes.
  PumpFor(3 * TReplyPane::kFlushInterval);
  EXPECT_FALSE(form->txt1->HasWaiting());
  form->CommReceiveData(Comm, bytes, 4);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 01\n 01 02\n 01 02 03\n 01 02 03 04\n"));
}

TEST_F(TwoPorts, ALongStreamKeepsTheEndInViewAndTypingAtTheEnd) {
  // Thousands of lines in batches, as a stream writes them: the pane gives
  // back the layouts of lines out of view on the way, and the view, the caret
  // and the text stay as the append rule has them.
  std::vector<std::uint8_t> bytes(64);
  QString expected;
  for (int i = 0; i < 5000; ++i) {
    bytes[0] = static_cast<std::uint8_t>(i);
    form->CommReceiveData(Comm, bytes.data(), 64);
    expected += QString::fromStdString(ReplyLine(bytes.data(), 64)) + u'\n';
    if (i % 7 == 0) form->txt1->WriteWaiting();
  }
  EXPECT_EQ(fixture->Pane(), expected);
  PumpFor(100);  // the paint
  QPlainTextEdit* pane = form->txt1;
  EXPECT_TRUE(pane->textCursor().atEnd());
  EXPECT_EQ(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());
  EXPECT_TRUE(pane->viewport()->rect().contains(pane->cursorRect().center()));
  EXPECT_GT(pane->document()->findBlock(pane->textCursor().position()).layout()->lineCount(), 0);
  QTest::keyClicks(pane, "ok");
  EXPECT_EQ(fixture->Pane(), expected + QStringLiteral("ok"));
}

TEST_F(TwoPorts, LinesThatWentByKeepNoLayoutAndAreLaidOutAgainWhenScrolledBack) {
  // Each line shown keeps rows and shaping state until it is given back.
  QPlainTextEdit* pane = form->txt1;
  std::vector<std::uint8_t> bytes(64);
  for (int i = 0; i < 600; ++i) {
    bytes[0] = static_cast<std::uint8_t>(i);
    form->CommReceiveData(Comm, bytes.data(), 64);
    if (i % 5 == 4) {
      form->txt1->WriteWaiting();
      PumpFor(1);  // painted, as a stream is
    }
  }
  form->txt1->WriteWaiting();
  PumpFor(50);
  const auto laidOut = [&] {
    int count = 0;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
      count += HasBlockLayout(block) ? 1 : 0;
    }
    return count;
  };
  EXPECT_LE(laidOut(), 64);

  // Every line keeps its rows: laying them all out again moves no scroll
  // position, and the top and the end show as before.
  QScrollBar* bar = pane->verticalScrollBar();
  const int rows = bar->maximum();
  ASSERT_GT(rows, 600);  // the lines wrap
  for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
    pane->document()->documentLayout()->blockBoundingRect(block);
  }
  PumpFor(50);
  EXPECT_EQ(bar->maximum(), rows);
  bar->setValue(0);
  PumpFor(50);
  const QTextBlock top = pane->cursorForPosition(QPoint(0, 0)).block();
  EXPECT_EQ(top.blockNumber(), 0);
  EXPECT_GT(top.layout()->lineCount(), 1);
  bar->setValue(bar->maximum());
  PumpFor(50);
  EXPECT_TRUE(pane->viewport()->rect().intersects(
      pane->cursorRect(QTextCursor(pane->document()->lastBlock()))));
}

TEST_F(TwoPorts, TheCaretRestsAfterTenSecondsWithoutInputAndBlinksOnTheNextKey) {
  QStyleHints* hints = QGuiApplication::styleHints();
  const int flashTime = hints->cursorFlashTime();
  ASSERT_GT(flashTime, 0);
  form->activateWindow();
  form->txt1->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->txt1->hasFocus(); }));
  QTest::keyClick(form->txt1, Qt::Key_A);
  PumpFor(TReplyPane::kCaretRest / 2);
  EXPECT_EQ(hints->cursorFlashTime(), flashTime);
  EXPECT_TRUE(PumpUntil([&] { return hints->cursorFlashTime() == 0; }, TReplyPane::kCaretRest));
  QTest::keyClick(form->txt1, Qt::Key_B);
  EXPECT_EQ(hints->cursorFlashTime(), flashTime);
  EXPECT_EQ(fixture->Pane(), QStringLiteral("ab"));
}

// Writes bytes 0, 1, ... 250, 0, ... to fd as fast as it takes them until
// stop; sent counts them.
std::thread FlatOutWriter(int fd, std::atomic<bool>& stop, std::atomic<std::uint64_t>& sent) {
  return std::thread([fd, &stop, &sent] {
    std::uint8_t block[4096];
    std::uint64_t n = 0;
    while (!stop) {
      for (std::size_t i = 0; i < sizeof block; ++i)
        block[i] = static_cast<std::uint8_t>((n + i) % 251);
      const ssize_t w = ::write(fd, block, sizeof block);
      if (w > 0) {
        n += static_cast<std::uint64_t>(w);
        sent = n;
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 20);
      }
    }
  });
}

TEST_F(TwoPorts, ALineWrittenFlatOutWaitsForThePaneLosesNothingAndTypingLandsInPlace) {
  // The line far faster than the pane writes: the lines waiting for the pane
  // stay bounded (the reader waits, the bytes wait in the system), the loop
  // keeps turning, and a key typed meanwhile lands after the lines received
  // before it. (The scroll-back holds it all here; the test of a minute
  // flat out checks the same with the pane at its bound.)
  form->txt1->SetScrollBack(TReplyPane::kMaxLines, 256 * 1024 * 1024);
  std::uint64_t received = 0;  // bytes handed to the window
  int linesReceived = 0;
  auto handler = Comm->OnReceiveData;
  Comm->OnReceiveData = [&, handler](TSerialLink* sender, const void* buffer,
                                     std::uint16_t length) {
    received += length;
    ++linesReceived;
    handler(sender, buffer, length);
  };

  std::size_t peakWaiting = 0;
  int linesBeforeKey = -1;
  QElapsedTimer clock;
  clock.start();
  qint64 keyPostedAt = -1, keyHandledAt = -1;
  bool keyInHand = false;
  TEventSpy spy([&](QObject* watched, QEvent* event) {
    peakWaiting = std::max(peakWaiting, form->txt1->WaitingChars());
    if (keyInHand) {  // the next event after the key: its handling is over
      keyHandledAt = clock.nsecsElapsed();
      keyInHand = false;
    }
    if (watched == form->txt1 && event->type() == QEvent::KeyPress) keyInHand = true;
  });
  // The lines handed to the pane when the typed character goes in: lines
  // come in batches of whole lines, the key alone.
  QTextDocument* doc = form->txt1->document();
  QObject keyWatch;  // ends the connection with the test
  QObject::connect(doc, &QTextDocument::contentsChange, &keyWatch, [&](int from, int, int added) {
    if (added == 1 && doc->characterAt(from) == u'x') linesBeforeKey = linesReceived;
  });
  qint64 lastTick = 0, worstGap = 0;
  int ticks = 0;
  QTimer tick;
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (ticks++ > 0) worstGap = std::max(worstGap, now - lastTick);
    lastTick = now;
  });
  tick.start();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread writer = FlatOutWriter(com3.Master(), stop, sent);
  PumpFor(1500);
  keyPostedAt = clock.nsecsElapsed();
  QCoreApplication::postEvent(form->txt1,
                              new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
  QCoreApplication::postEvent(form->txt1,
                              new QKeyEvent(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x"));
  PumpFor(1500);
  stop = true;
  writer.join();
  const bool allShown =
      PumpUntil([&] { return received == sent && !form->txt1->HasWaiting(); }, 120000);
  tick.stop();
  std::printf(
      "flat-out line: %.1f MB in 3 s; most text waiting %zu (bound %zu); worst loop gap %.1f ms; "
      "key handled %.1f ms after it was posted\n",
      static_cast<double>(sent) / 1e6, peakWaiting, TReplyPane::kWaitingBound,
      static_cast<double>(worstGap) / 1e6, static_cast<double>(keyHandledAt - keyPostedAt) / 1e6);
  ASSERT_TRUE(allShown) << received << " of " << sent << " bytes";
  EXPECT_LE(peakWaiting, TReplyPane::kWaitingBound);
  EXPECT_GT(ticks, 30);  // the loop served its timer all along
  ASSERT_GE(linesBeforeKey, 0) << "the key never reached the pane";

  // Every byte in order, one chunk a line, and the typed "x" on its own line
  // right after the lines received before it.
  const QStringList lines = fixture->Pane().split(u'\n');
  std::uint64_t next = 0;
  int keyLine = -1;
  for (int i = 0; i < lines.size(); ++i) {
    const QString& line = lines[i];
    if (line == QStringLiteral("x") && keyLine < 0) {
      keyLine = i;
      continue;
    }
    if (line.isEmpty() && i == lines.size() - 1) break;  // after the last break
    ASSERT_TRUE(line.size() > 0 && line.size() <= 6144 && line.size() % 3 == 0) << i;
    for (qsizetype k = 0; k < line.size(); k += 3, ++next) {
      ASSERT_EQ(line.mid(k, 3),
                QStringLiteral(" %1").arg(next % 251, 2, 16, QLatin1Char('0')).toUpper())
          << "byte " << next << " in line " << i;
    }
  }
  EXPECT_EQ(next, sent.load());
  EXPECT_EQ(keyLine, linesBeforeKey);
}

// ------------------------------------------------------------- scroll-back

// Writes `count` distinct lines: "NN NN" and filler bytes, so they wrap.
void WriteNumberedLines(TForm1* form, int from, int count) {
  std::vector<std::uint8_t> bytes(40, 0x77);
  for (int i = from; i < from + count; ++i) {
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    bytes[1] = static_cast<std::uint8_t>(i);
    form->CommReceiveData(Comm, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  }
  form->txt1->WriteWaiting();
}

QString TopLine(QPlainTextEdit* pane) {
  return pane->cursorForPosition(QPoint(0, 0)).block().text();
}

TEST_F(TwoPorts, TrimmingMovesNoViewAndKeepsTheSelectionAndWhereTypingLands) {
  QPlainTextEdit* pane = form->txt1;
  WriteNumberedLines(form, 0, 400);
  PumpFor(50);
  QScrollBar* bar = pane->verticalScrollBar();

  // A view at the end stays at the end.
  ASSERT_EQ(bar->value(), bar->maximum());
  form->txt1->SetScrollBack(390, TReplyPane::kMaxChars);
  PumpFor(50);
  EXPECT_EQ(pane->document()->blockCount() - 1, 390 - 390 / 4);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(pane->viewport()->rect().intersects(
      pane->cursorRect(QTextCursor(pane->document()->lastBlock()))));

  // A selection in a line that stays, and a view scrolled back to lines
  // that stay.
  QTextCursor select(pane->document()->findBlockByNumber(200));
  select.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  const QString selected = select.selectedText();
  pane->setTextCursor(select);
  bar->setValue(bar->maximum() / 2 + 1);
  PumpFor(50);
  const QString top = TopLine(pane);
  const int value = bar->value();
  form->txt1->SetScrollBack(200, TReplyPane::kMaxChars);
  PumpFor(50);
  EXPECT_LT(bar->value(), value);
  EXPECT_EQ(TopLine(pane), top);
  EXPECT_EQ(pane->textCursor().selectedText(), selected);

  // Typing replaces the selection where it is.
  const int selectedLine = pane->textCursor().blockNumber();
  QTest::keyClicks(pane, "ok");
  EXPECT_EQ(pane->document()->findBlockByNumber(selectedLine).text(), QStringLiteral("ok"));
}

TEST_F(TwoPorts, ThePaneKeepsTheNewestLinesUpToTheBoundInLinesOrCharacters) {
  // The real bounds; short replies reach the one in lines, long ones the
  // one in characters.
  const struct {
    int length;
    int lines;
  } cases[] = {{1, TReplyPane::kMaxLines + 10}, {2048, TReplyPane::kMaxChars / 6145 + 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    form->txt1->clear();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.length), 0x42);
    QString last;
    for (int i = 0; i < c.lines; ++i) {
      bytes[0] = static_cast<std::uint8_t>(i);
      form->CommReceiveData(Comm, bytes.data(), static_cast<std::uint16_t>(c.length));
      if (i % 500 == 0) form->txt1->WriteWaiting();
    }
    last = QString::fromStdString(ReplyLine(bytes.data(), static_cast<std::uint16_t>(c.length)));
    form->txt1->WriteWaiting();
    QTextDocument* doc = form->txt1->document();
    const int lines = doc->blockCount() - 1;
    EXPECT_LE(lines, TReplyPane::kMaxLines);
    EXPECT_LE(doc->characterCount(), TReplyPane::kMaxChars);
    EXPECT_GE(std::max(4 * lines / 3, 4 * doc->characterCount() / 3),
              std::min(TReplyPane::kMaxLines, TReplyPane::kMaxChars / (3 * c.length + 1)));
    EXPECT_LT(lines, c.lines);  // the oldest are gone
    EXPECT_EQ(doc->lastBlock().previous().text(), last);
    // The lines kept are the newest, in order.
    const int firstKept = c.lines - lines;
    EXPECT_EQ(doc->firstBlock().text().mid(1, 2),
              QStringLiteral("%1").arg(firstKept % 256, 2, 16, QLatin1Char('0')).toUpper());
  }
}

// Resident memory of this process.
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // slower, and the sanitizer keeps memory of its own
#else
constexpr bool kSanitized = false;
#endif

TEST_F(TwoPorts, AMinuteFlatOutKeepsTheNewestLinesWithMemoryLevelledAndKeysServed) {
  // A source that never pauses, for a minute, and a key typed every second:
  // the pane holds the newest lines up to its bound, memory stops growing,
  // each key is handled at once and lands after the bytes received before it.
  constexpr int kSeconds = 60;
  constexpr double kResidentCapMiB = 150;
  std::uint64_t received = 0;
  auto handler = Comm->OnReceiveData;
  Comm->OnReceiveData = [&, handler](TSerialLink* sender, const void* buffer,
                                     std::uint16_t length) {
    received += length;
    handler(sender, buffer, length);
  };
  std::vector<std::uint64_t> receivedAtKey;
  QTextDocument* doc = form->txt1->document();
  QObject keyWatch;  // ends the connection with the test
  QObject::connect(doc, &QTextDocument::contentsChange, &keyWatch, [&](int from, int, int added) {
    if (added == 1 && doc->characterAt(from) == u'x') receivedAtKey.push_back(received);
  });
  QElapsedTimer clock;
  clock.start();
  qint64 keyPostedAt = -1, worstKeyNs = 0;
  bool keyInHand = false;
  TEventSpy spy([&](QObject* watched, QEvent* event) {
    if (keyInHand) {  // the next event after the key: its handling is over
      worstKeyNs = std::max(worstKeyNs, clock.nsecsElapsed() - keyPostedAt);
      keyInHand = false;
    }
    if (watched == form->txt1 && event->type() == QEvent::KeyPress) keyInHand = true;
  });
  std::vector<double> residentMiB;  // one a second
  QTimer second;
  second.setInterval(1000);
  QObject::connect(&second, &QTimer::timeout, [&] {
    residentMiB.push_back(ResidentMiB());
    keyPostedAt = clock.nsecsElapsed();
    QCoreApplication::postEvent(form->txt1,
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
    QCoreApplication::postEvent(form->txt1,
                                new QKeyEvent(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x"));
  });
  second.start();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread writer = FlatOutWriter(com3.Master(), stop, sent);
  PumpFor(kSeconds * 1000);
  second.stop();
  stop = true;
  writer.join();
  const bool allShown =
      PumpUntil([&] { return received == sent && !form->txt1->HasWaiting(); }, 60000);
  std::string samples;
  for (std::size_t i = 9; i < residentMiB.size(); i += 10) {
    samples += " " + std::to_string(static_cast<int>(residentMiB[i]));
  }
  std::printf("a minute flat out: %.1f MB, resident every 10 s (MiB):%s, worst key %.1f ms\n",
              static_cast<double>(sent) / 1e6, samples.c_str(),
              static_cast<double>(worstKeyNs) / 1e6);
  ASSERT_TRUE(allShown) << received << " of " << sent << " bytes";

  // At the bound, the oldest gone.
  const int lines = doc->blockCount() - 1;
  EXPECT_LE(lines, TReplyPane::kMaxLines);
  EXPECT_LE(doc->characterCount(), TReplyPane::kMaxChars);
  EXPECT_GE(doc->characterCount(), TReplyPane::kMaxChars / 2);
  // Keys soon: a key may wait for one removal of old lines, in which Qt
  // copies the text kept into a new buffer; a sanitized build is slower.
  EXPECT_LE(worstKeyNs, (kSanitized ? 500 : 250) * 1000000LL);
  // Memory levels off: the typical sample of the last half of the minute is
  // no more than a few MiB above that of the first half after the bound was
  // reached. Medians, since one sample can catch a removal's copy of the text
  // in flight (tens of MiB either way).
  ASSERT_GE(residentMiB.size(), static_cast<std::size_t>(kSeconds - 5));
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const auto half = residentMiB.begin() + static_cast<std::ptrdiff_t>(residentMiB.size() / 2);
  const double firstHalf = median({residentMiB.begin() + 10, half});
  const double secondHalf = median({half, residentMiB.end()});
  EXPECT_LE(secondHalf, firstHalf + 24);
  if (!kSanitized) {
    EXPECT_LE(*std::max_element(half, residentMiB.end()), kResidentCapMiB);
  }

  // The newest bytes, in order, end the pane; each key's "x" sits right
  // after the bytes received before it (on a line of its own after a break,
  // else at the end of the last line, as typing there does).
  const QString text = doc->toPlainText();
  const QStringList paneLines = text.split(u'\n');
  std::uint64_t shown = 0;
  for (const QString& line : paneLines) {
    shown += static_cast<std::uint64_t>(line.size() - line.count(u'x')) / 3;
  }
  ASSERT_LT(shown, sent.load());
  std::uint64_t next = sent - shown;  // the first byte kept
  const std::size_t keysShown = static_cast<std::size_t>(text.count(u'x'));
  ASSERT_LE(keysShown, receivedAtKey.size());
  std::size_t key = receivedAtKey.size() - keysShown;
  for (int i = 0; i < paneLines.size(); ++i) {
    const QString& line = paneLines[i];
    if (line.isEmpty() && i == paneLines.size() - 1) break;
    const qsizetype hex = line.indexOf(u'x') < 0 ? line.size() : line.indexOf(u'x');
    ASSERT_TRUE(hex <= 6144 && hex % 3 == 0 && line.size() > 0) << "line " << i;
    for (qsizetype k = 0; k < hex; k += 3, ++next) {
      ASSERT_EQ(line.mid(k, 3),
                QStringLiteral(" %1").arg(next % 251, 2, 16, QLatin1Char('0')).toUpper())
          << "byte " << next << " in line " << i;
    }
    for (qsizetype k = hex; k < line.size(); ++k) {
      ASSERT_EQ(line[k], u'x') << "line " << i;
      EXPECT_EQ(receivedAtKey[key++], next) << "key in line " << i;
    }
  }
  EXPECT_EQ(next, sent.load());
}

}  // namespace

int main(int argc, char** argv) { return FormTestMain(argc, argv); }

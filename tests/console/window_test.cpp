// The window: layout, texts, tab order, tooltips, panels, closing, boxes.
#include <QPainter>
#include <QStyleOptionSlider>

#include <functional>

#include "console_fixture.h"

using namespace std::chrono_literals;

namespace {

// The port directory stays empty, so Start ends in the error box and no port is open. What is
// checked here must hold without one, which is also why panel 0 is expected to read "not
// connected".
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
  EXPECT_EQ(form->windowTitle(), console_texts::kCaption);
  EXPECT_EQ(form->size(), QSize(329, 197));
  // Equal minimum and maximum sizes keep the user from resizing the window, so the fixed pixel
  // geometries in the table below always fit it.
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
  // The accessible column serves twice: for push buttons it is also the expected caption.
  // StatusBar1 has null there, which skips the name check, and as it is no QPushButton its null
  // never reaches the caption check.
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
  // The pane is editable, so without this setting Tab would insert a tab character and focus would
  // never leave txt1; the tab order test depends on it.
  EXPECT_TRUE(form->txt1->tabChangesFocus());
  EXPECT_TRUE(form->lcom->isEditable());
  EXPECT_EQ(form->lcom->maxVisibleItems(), 8);
  // Pressing Enter on a typed name must not add it to the list, which holds only the ports found.
  EXPECT_EQ(form->lcom->insertPolicy(), QComboBox::NoInsert);

  EXPECT_EQ(form->StatusBar1->focusPolicy(), Qt::NoFocus);
  EXPECT_FALSE(form->StatusBar1->isSizeGripEnabled());
  // Assistive technology reads a panel as its text, the window as a frame
  // named by its caption.
  EXPECT_EQ(form->Panels[0]->accessibleDescription(), QStringLiteral("connection"));
  EXPECT_EQ(form->Panels[1]->accessibleDescription(), QStringLiteral("activity"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form->Panels[0])->text(QAccessible::Name),
            console_texts::kNotConnected);
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), console_texts::kCaption);
  EXPECT_EQ(form->Panels[0]->x(), 0);
  EXPECT_LE(form->Panels[0]->geometry().right(), 199);
  // Panel positions are relative to the status bar, which starts at x 0 and is 329 wide.
  // QRect::right() is x + width - 1, so the second panel covers columns 200 to 328, the last one.
  EXPECT_EQ(form->Panels[1]->x(), 200);
  EXPECT_EQ(form->Panels[1]->geometry().right(), 328);  // to the right end
  EXPECT_EQ(form->Panels[0]->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(form->Panels[1]->frameShadow(), QFrame::Sunken);

  // Centred on the screen.
  const QRect screen = form->screen()->geometry();
  // The frame includes the window decorations, so the centring is judged on the whole frame; the 2
  // pixels of tolerance absorb integer rounding of the centres.
  const QRect frame = form->frameGeometry();
  EXPECT_NEAR(frame.center().x(), screen.center().x(), 2);
  EXPECT_NEAR(frame.center().y(), screen.center().y(), 2);
}

TEST(Window, TabVisitsTheControlsInOrderAndWrapsAround) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  // Without an active window QApplication::focusWidget() can be null, and the key clicks below
  // need a widget to go to.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  ASSERT_TRUE(PumpUntil([&] { return QApplication::focusWidget() == form->txt1; }, 5000));

  // Focus may sit in an inner widget, such as the line edit of lcom, so this climbs to the direct
  // child of the form and names that. It gives an empty string when nothing has focus or the climb
  // never meets the form.
  auto focusName = [&]() -> QString {
    QWidget* w = QApplication::focusWidget();
    while (w != nullptr && w->parentWidget() != form) w = w->parentWidget();
    return w != nullptr ? w->objectName() : QString();
  };
  QStringList visited{focusName()};
  // Eight stops need eight presses: the list starts with txt1 and ends with it again, nine entries
  // in all. The order is not the one on screen, as Button4 lies above Button2 but comes after
  // Button3.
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

  const QString hint = console_texts::kHint;
  // For the pane the target is the viewport, since that is the widget under the mouse in a scroll
  // area and the one that gets its tooltip events.
  const QList<QWidget*> targets = {form,          form->txt1->viewport(), form->Button1,
                                   form->lcom,    form->StatusBar1,       form->Panels[0],
                                   form->Button2, form->Button3,          form->Button4,
                                   form->Button5, form->Button6};
  for (QWidget* w : targets) {
    SCOPED_TRACE(w->objectName().toStdString());
    // QToolTip hides after a short delay, so the loop waits until the last tooltip is gone;
    // otherwise one left from the previous target would pass the checks for this one.
    QToolTip::hideText();
    ASSERT_TRUE(PumpUntil([] { return !QToolTip::isVisible(); }, 5000));
    // The centre of the form, about (164, 98), lies over txt1. Column 204 falls in the gap between
    // the pane, which ends at 200, and the buttons, which start at 207.
    const QPoint local = w == form ? QPoint(204, 110) : w->rect().center();  // free area
    QHelpEvent help(QEvent::ToolTip, local, w->mapToGlobal(local));
    QApplication::sendEvent(w, &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), hint);
  }

  // The clock starts only after the last tooltip is already up, so it reads a little less than the
  // full display time; hence a lower bound of 2000 ms.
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
  // Queued before exec() because exec() blocks; the close then happens 300 ms into the running
  // loop.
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
  // Lets the paints that follow showing the window finish before the counter is installed.
  PumpFor(300);

  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      // Returning false passes the event on, so the panels still paint as usual while being
      // counted.
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  form->Panels[0]->installEventFilter(&counter);
  form->Panels[1]->installEventFilter(&counter);
  // Two ticks are run by hand. Nothing has changed between them, so each can only write the texts
  // the panels already show.
  form->Timer1Timer(nullptr);
  form->Timer1Timer(nullptr);
  PumpFor(200);
  EXPECT_EQ(counter.paints, 0);

  // This also proves that the filter does see paints, so the zero above means something. The panel
  // changes even though no port is open.
  SendPacket("02 00 00 00 00 02");  // a real change does repaint
  PumpFor(200);
  EXPECT_GT(counter.paints, 0);
  form->Panels[0]->removeEventFilter(&counter);
  form->Panels[1]->removeEventFilter(&counter);
}

// How often the threads Qt's raster engine shares large fills out to have
// run: their number and their context switches.
long PooledThreadRuns() {
  // Each pooled thread adds 1 plus its context switches, so both a new thread and a further run of
  // an old one raise the sum. Two threads with 6 and 3 switches give 2 + 9 = 11.
  long runs = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* task = readdir(tasks)) {
      const std::string dir = std::string("/proc/self/task/") + task->d_name;
      std::ifstream comm(dir + "/comm");
      std::string line;
      // Threads of a QThreadPool carry this name, which at 15 characters just fits the kernel's
      // limit. A thread that ended after the directory was read has no readable name and is
      // skipped.
      if (!std::getline(comm, line) || line != "Thread (pooled)") continue;
      ++runs;
      std::ifstream status(dir + "/status");
      while (std::getline(status, line)) {
        // Matches both the voluntary and the nonvoluntary line of the status file, so the two are
        // added together.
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
  // Forty lines are far more than a pane 130 pixels high can show, which gives the bar a range to
  // scroll; WriteWaiting puts the appended lines into the pane.
  for (int i = 0; i < 40; ++i) form->replies->Append("00 11 22 33 44 55 66 77 88 99 AA BB");
  form->replies->WriteWaiting();
  PumpFor(200);
  QScrollBar* bar = form->txt1->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 2);  // the handle mid-way, the groove above and below
  ASSERT_GE(bar->height(), 96);       // tall enough for Qt to share out its fills

  const long pooledBefore = PooledThreadRuns();
  const QImage banded = bar->grab().toImage();
  EXPECT_EQ(PooledThreadRuns(), pooledBefore);

  // The bar has a style of its own. It is swapped for the application's to get the reference image
  // and then put back, since setStyle takes no ownership and the drawings below use barStyle
  // again.
  QStyle* barStyle = bar->style();
  bar->setStyle(QApplication::style());
  const QImage whole = bar->grab().toImage();
  bar->setStyle(barStyle);
  EXPECT_EQ(banded, whole);

  // The pane keeps the bar it drew last and draws it again while it would
  // look the same. Each of these, one after the other, as the style draws it.
  QStyleOptionSlider shown;
  // initFrom fills in only what is common to widgets, such as rectangle, palette and state. The
  // slider values have to be copied from the bar by hand.
  shown.initFrom(bar);
  shown.subControls = QStyle::SC_All;
  shown.orientation = bar->orientation();
  shown.minimum = bar->minimum();
  shown.maximum = bar->maximum();
  shown.sliderPosition = shown.sliderValue = bar->value();
  shown.singleStep = bar->singleStep();
  shown.pageStep = bar->pageStep();
  // One below the maximum is the smallest change of value there is, the one a kept drawing could
  // most easily miss.
  const int near = bar->maximum() - 1;
  const struct {
    const char* what;
    std::function<void(QStyleOptionSlider&)> change;
  } looks[] = {
      // Each step differs from the one before in one respect where it can.
      {"as shown", [](auto&) {}},
      {"as shown again", [](auto&) {}},
      {"other colours",
       [](auto& o) {
         for (QPalette::ColorRole role :
              {QPalette::Window, QPalette::Button, QPalette::Base, QPalette::Dark, QPalette::Mid,
               QPalette::Shadow, QPalette::Light, QPalette::WindowText}) {
           o.palette.setColor(role, Qt::red);
         }
       }},
      {"as shown after the colours", [](auto&) {}},
      {"hovered", [](auto& o) { o.state |= QStyle::State_MouseOver; }},
      {"handle hovered",
       [](auto& o) {
         o.state |= QStyle::State_MouseOver;
         o.activeSubControls = QStyle::SC_ScrollBarSlider;
       }},
      {"arrow pressed",
       [](auto& o) {
         o.state |= QStyle::State_MouseOver | QStyle::State_Sunken;
         o.activeSubControls = QStyle::SC_ScrollBarAddLine;
       }},
      {"disabled",
       [](auto& o) {
         // The state flag and the palette's colour group are changed together, as they would be
         // for a bar that is really disabled.
         o.state &= ~QStyle::State_Enabled;
         o.palette.setCurrentColorGroup(QPalette::Disabled);
       }},
      {"window inactive",
       [](auto& o) {
         o.state &= ~QStyle::State_Active;
         o.palette.setCurrentColorGroup(QPalette::Inactive);
       }},
      {"at the top", [](auto& o) { o.sliderPosition = o.sliderValue = o.minimum; }},
      {"at the end", [](auto& o) { o.sliderPosition = o.sliderValue = o.maximum; }},
      {"a step before the end", [=](auto& o) { o.sliderPosition = o.sliderValue = near; }},
      {"at the end again", [](auto& o) { o.sliderPosition = o.sliderValue = o.maximum; }},
      {"taller", [](auto& o) { o.rect.setHeight(o.rect.height() + 30); }},
      {"as shown at last", [](auto&) {}},
  };
  // The order of the rows matters, because the drawing kept from one row is what the next could
  // wrongly reuse. Each row changes a fresh copy of the option, so changes do not add up.
  for (const auto& look : looks) {
    QStyleOptionSlider option = shown;
    look.change(option);
    auto draw = [&](const QStyle* style) {
      QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
      // A white ground makes pixels that a style leaves untouched equal in both images.
      image.fill(Qt::white);
      QPainter painter(&image);
      style->drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, bar);
      return image;
    };
    EXPECT_EQ(draw(barStyle), draw(QApplication::style())) << look.what;
  }
}

TEST(Window, WorksOnAfterAnErrorBox) {
  TPty com3{PumpEvents};
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();  // no port yet: error box
  f.Show();
  ASSERT_EQ(f.boxes.Texts(), std::vector<QString>{kOpenError});

  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(f.Panel(1), console_texts::kRequestSent);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(1).isEmpty(); }, 5000));  // the tick goes on

  dir.Add("COM3", com3.SlavePath());
  QGuiApplication::clipboard()->setText(QStringLiteral("COM3"));
  // Pasting brings the whole name in one change, where typing would pass through "C", "CO" and
  // "COM". Connected is checked without pumping, so the port must be opened within the key event
  // itself; the panel follows later.
  QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_TRUE(Connected);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == console_texts::kConnected; }, 5000));
  QTest::mouseClick(form->Button6, Qt::LeftButton);
  EXPECT_EQ(com3.Receive(6), Bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x03}));
  // The one box is still the error from the start: neither the press without a port nor the later
  // connection brought up another, not even the greeting.
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

}  // namespace

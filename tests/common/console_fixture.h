#pragma once
// What the console window's tests share: the program's texts and packets as a
// test expects them, the user's ways of choosing a port, and TwoPorts, the
// window started on two pseudo-terminal ports COM3 and COM5.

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
#include "console_texts.h"
#include "event_spy.h"
#include "flat_out.h"
#include "form_fixture.h"
#include "link_texts.h"
#include "reply_line.h"
#include "test_net.h"

using namespace std::chrono_literals;

// The link's message as the error box completes it.
inline const QString kOpenError = QString::fromUtf8(link_texts::kOpenFailed) + u'.';
using console_texts::kStartupText;

inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// The six buttons and the packet each one sends.
struct TButtonRow {
  QPushButton* TForm1::*button;
  std::vector<std::uint8_t> packet;
};
inline const TButtonRow kButtons[] = {
    {&TForm1::Button1, Bytes({0x02, 0x12, 0x00, 0x00, 0x00, 0x14})},
    {&TForm1::Button2, Bytes({0x02, 0x10, 0x00, 0x00, 0x00, 0x12})},
    {&TForm1::Button3, Bytes({0x02, 0x11, 0x00, 0x00, 0x00, 0x13})},
    {&TForm1::Button4, Bytes({0x02, 0x13, 0x00, 0x00, 0x00, 0x15})},
    {&TForm1::Button5, Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x02})},
    {&TForm1::Button6, Bytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x03})},
};

// A box of the program's own: its text and icon under the program's title, OK alone.
inline void ExpectBox(const TBoxRecord& box, const QString& text, QMessageBox::Icon icon) {
  SCOPED_TRACE(text.toStdString());
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.title, ApplicationTitle());
  EXPECT_EQ(box.icon, icon);
  EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

inline QStringList Items(QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

// Picks entry `index` from the selector's drop-down list with the mouse.
inline void ChooseEntry(QComboBox* c, int index) {
  c->showPopup();
  QAbstractItemView* view = c->view();
  ASSERT_TRUE(PumpUntil([view] { return view->isVisible(); }, 5000));
  const QRect r = view->visualRect(c->model()->index(index, 0));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
  PumpUntil([view] { return !view->isVisible(); }, 5000);
}

// Does this process hold a descriptor open on `path` (symlinks resolved)?
inline int OpenDescriptorsOn(const std::string& path) {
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

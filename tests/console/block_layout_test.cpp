// Layouts of lines that went by are given back only on the Qt release the
// program was built against; on any other the pane keeps Qt's own layouts
// and works as before.

#include <QPushButton>  // before form_fixture.h, which compares its buttons
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include <cstdint>
#include <vector>

#include "block_layout.h"
#include "form_fixture.h"
#include "reply_line.h"

namespace {

TEST(QtRelease, OnlyTheVeryReleaseBuiltAgainstCounts) {
  struct TRow {
    const char* running;
    const char* built;
    bool same;
  };
  const TRow rows[] = {
      {"6.4.2", "6.4.2", true},   {"6.4.3", "6.4.2", false}, {"6.5.0", "6.4.2", false},
      {"6.4.20", "6.4.2", false}, {"6.4", "6.4.2", false},   {"", "6.4.2", false},
      {nullptr, "6.4.2", false},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.running != nullptr ? row.running : "(null)");
    EXPECT_EQ(SameQtRelease(row.running, row.built), row.same);
  }
  EXPECT_TRUE(UseRunningQt(qVersion()));  // this test runs on the Qt it was built with
  EXPECT_FALSE(UseRunningQt("0.0.0"));
  EXPECT_TRUE(UseRunningQt(qVersion()));
}

TEST(BlockLayouts, OnAnotherQtEveryLineKeepsItsLayoutAndThePaneWorksAsOnTheSame) {
  struct TRow {
    const char* running;
    bool freed;
  };
  const TRow rows[] = {{qVersion(), true}, {"0.0.0", false}};
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.running);
    ASSERT_EQ(UseRunningQt(row.running), row.freed);
    TPty com3{PumpEvents};
    TPortDir dir;
    dir.Add("COM3", com3.SlavePath());
    TFormFixture fixture(dir);
    TForm1* form = fixture.Start();
    fixture.Show();
    ASSERT_TRUE(Connected);
    TReplyPane* pane = form->txt1;

    // A stream of 600 lines, painted as they come.
    std::vector<std::uint8_t> bytes(64);
    QString expected;
    for (int i = 0; i < 600; ++i) {
      bytes[0] = static_cast<std::uint8_t>(i);
      form->CommReceiveData(Comm, bytes.data(), 64);
      expected += QString::fromStdString(ReplyLine(bytes.data(), 64)) + u'\n';
      if (i % 5 == 4) {
        form->replies->WriteWaiting();
        PumpFor(1);
      }
    }
    EXPECT_EQ(fixture.Pane(), expected);
    PumpFor(50);
    int laidOut = 0;
    for (QTextBlock block = pane->document()->begin(); block.isValid(); block = block.next()) {
      laidOut += HasBlockLayout(block) ? 1 : 0;
    }
    if (row.freed) {
      EXPECT_LE(laidOut, 64);
    } else {
      EXPECT_EQ(laidOut, pane->document()->blockCount());
    }

    // The end in view, the top shown when scrolled to, typing at the end.
    QScrollBar* bar = pane->verticalScrollBar();
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(0);
    PumpFor(50);
    EXPECT_EQ(pane->cursorForPosition(QPoint(0, 0)).block().blockNumber(), 0);
    bar->setValue(bar->maximum());
    PumpFor(50);
    QTest::keyClicks(pane, "ok");
    EXPECT_EQ(fixture.Pane(), expected + QStringLiteral("ok"));
  }
  UseRunningQt(qVersion());
}

}  // namespace

int main(int argc, char** argv) { return FormTestMain(argc, argv); }

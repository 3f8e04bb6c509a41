// An adapter pulled out of a running console and plugged back in.
#include "console_fixture.h"

using namespace std::chrono_literals;

namespace {

// An adapter pulled out of a running console: the line hangs up and its
// entry goes away; `back` is a new device under the same name.
class PulledPort : public TwoPorts {
 protected:
  void Pull() {
    ASSERT_TRUE(PumpUntil([&] { return fixture->Panel(0) == console_texts::kConnected; }, 3000));
    com3.CloseMaster();
    dir.Remove("COM3");
    ASSERT_TRUE(PumpUntil([&] { return fixture->Panel(0) == console_texts::kNotConnected; }, 3000));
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
  EXPECT_EQ(fixture->Panel(0), console_texts::kNotConnected);
  EXPECT_EQ(Boxes(), 1u);  // the startup message alone
  EXPECT_EQ(fixture->Pane(), QStringLiteral(" 0A FF\n"));

  PlugBack();
  ASSERT_TRUE(PumpUntil([] { return Connected; }, 4000));  // looked for once a second
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(0) == console_texts::kConnected; }, 3000));
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);  // held exclusively, as always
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

  // Pulled once more: the reopened line is watched as the first was. Its name
  // goes too, as in Pull: another process's next pseudo-terminal may get the
  // same number, and a returning name is taken back.
  back.CloseMaster();
  dir.Remove("COM3");
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(0) == console_texts::kNotConnected; }, 3000));
}

TEST_F(PulledPort, ReturningHeldByAnotherProgramItIsLeftUntilFree) {
  ASSERT_NO_FATAL_FAILURE(Pull());
  TSerialLink other([](std::function<void()>) {});
  other.CommPort = back.SlavePath();
  ASSERT_TRUE(other.OpenPort());
  PlugBack();
  QTest::qWait(2500);  // two looks at least
  EXPECT_FALSE(Connected);
  EXPECT_EQ(fixture->Panel(0), console_texts::kNotConnected);
  EXPECT_EQ(Boxes(), 1u);

  other.ClosePort();
  EXPECT_TRUE(PumpUntil([] { return Connected; }, 4000));
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);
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
  EXPECT_EQ(TryOpen("COM5"), link_texts::kOpenFailed);
  EXPECT_EQ(fixture->Panel(0), console_texts::kConnected);
  EXPECT_EQ(Boxes(), 2u);
}

}  // namespace

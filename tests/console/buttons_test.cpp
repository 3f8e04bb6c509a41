// The six buttons and the packets they send.
#include "console_fixture.h"

using namespace std::chrono_literals;

namespace {

// TwoPorts starts the window connected to COM3 with COM5 listed but closed, so COM3 must show the
// packet and COM5 must stay silent.
TEST_F(TwoPorts, EachButtonSendsExactlyItsPacket) {
  for (const TButtonRow& row : kButtons) {
    QPushButton* button = form->*row.button;
    SCOPED_TRACE(button->text().toStdString());
    // A tick run by hand empties the activity panel; otherwise the note from the previous row
    // would still be there and hide a press that sets none.
    form->Timer1Timer(nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(fixture->Panel(1), console_texts::kRequestSent);
    // The whole of what arrived is compared, so a missing byte, an extra one or a doubled packet
    // fails the row.
    EXPECT_EQ(com3.Drain(5000ms, 300ms), row.packet);
  }
  EXPECT_TRUE(com5.Drain(300ms).empty());
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(1).isEmpty(); }, 5000));
  // The one box is the startup message; a press adds none.
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

TEST_F(TwoPorts, EnterPressesTheFocusedButtonOnlyOnce) {
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  // Qt reports the main Enter and the keypad's as different keys, so a button that handles only
  // one would pass half of this.
  const std::pair<Qt::Key, Qt::KeyboardModifiers> enters[] = {{Qt::Key_Return, Qt::NoModifier},
                                                              {Qt::Key_Enter, Qt::KeypadModifier}};
  for (const TButtonRow& row : kButtons) {
    QPushButton* button = form->*row.button;
    button->setFocus();
    ASSERT_TRUE(PumpUntil([&] { return button->hasFocus(); }, 5000));
    for (const auto& [key, mods] : enters) {
      SCOPED_TRACE(button->text().toStdString() + (key == Qt::Key_Enter ? " keypad" : ""));
      // The key goes to whichever widget holds the focus, hence the wait for the button to have it
      // first.
      QTest::keyClick(QApplication::focusWidget(), key, mods);
      EXPECT_EQ(com3.Drain(5000ms, 300ms), row.packet);
    }
  }

  // A held key: the repeats press nothing more, the release presses once.
  QPushButton* button = form->Button1;
  button->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return button->hasFocus(); }, 5000));
  // Events are built by hand because keyClick cannot mark a key as auto-repeating.
  auto send = [button](QEvent::Type type, bool repeat) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeat);
    QApplication::sendEvent(button, &key);
  };
  send(QEvent::KeyPress, false);
  // Auto-repeat comes as release and press pairs, both flagged as repeats. Three pairs must send
  // nothing, since only the real release counts.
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
  // A second opener is refused while the console holds COM3, which shows that Enter did not close
  // the port.
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);
  form->txt1->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->txt1->hasFocus(); }, 5000));
  // Setting the marker leaves the caret at the start, where the two breaks would land before the
  // text.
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
  // 30 rounds of six packets of 6 bytes make 1080 bytes, pressed without letting the event loop
  // run in between.
  for (int round = 0; round < 30; ++round) {
    for (int i : order) {
      (form->*kButtons[i].button)->click();
      expected.insert(expected.end(), kButtons[i].packet.begin(), kButtons[i].packet.end());
    }
  }
  EXPECT_EQ(com3.Receive(expected.size()), expected);
}

TEST_F(TwoPorts, APressWithNoPortOpenSendsNothingAndStillNotes) {
  // COM9 is not in the port directory, so pasting it over the whole text closes COM3 and fails to
  // open anything.
  QGuiApplication::clipboard()->setText(QStringLiteral("COM9"));
  form->lcom->lineEdit()->selectAll();
  QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  ASSERT_FALSE(Connected);
  // Counted only now, as the failed open has already added its error box.
  const std::size_t boxes = fixture->boxes.boxes.size();
  form->Timer1Timer(nullptr);
  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(fixture->Panel(1), console_texts::kRequestSent);
  EXPECT_EQ(fixture->boxes.boxes.size(), boxes);
  EXPECT_TRUE(com3.Drain(500ms).empty());
  EXPECT_TRUE(com5.Drain(100ms).empty());
}

TEST_F(TwoPorts, APacketStillWaitingWhenThePortChangesGoesNowhere) {
  // The test stops reading COM3: the filler fills the line and the writer
  // blocks; the packet of the press waits behind it.
  const std::vector<std::uint8_t> filler(65535, 0xEE);
  // 16 writes of 65535 bytes queue 1,048,560 bytes, far more than the unread line takes in.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Comm->WritePort(filler.data(), 65535));
  QThread::msleep(200);
  form->Button5->click();
  ChooseEntry(form->lcom, 1);
  ASSERT_TRUE(Connected);
  ASSERT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));

  const std::vector<std::uint8_t> old = com3.Drain(1000ms, 300ms);
  // Fewer bytes than were queued shows that the rest was dropped with the old port.
  EXPECT_LT(old.size(), 16u * 65535u);
  // No packet contains 0xEE, so a single byte of Button5's packet among the filler would break the
  // count.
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
  EXPECT_EQ(fixture->Panel(1), console_texts::kRequestSent);
  EXPECT_TRUE(com3.Drain(300ms).empty());

  // Longer than one 16-bit write: every byte, in order, nothing more.
  std::string text;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 70000; ++i) {
    // Adding i / 256 shifts each run of 256 values by one: i = 0 gives 00 but i = 256 gives 01. A
    // lost or repeated block of 256 bytes therefore shows up.
    const int v = (i * 7 + i / 256) & 0xFF;
    // Two digits, the space and the terminating zero.
    char token[4];
    std::snprintf(token, sizeof token, "%02X ", v);
    text += token;
    expected.push_back(static_cast<std::uint8_t>(v));
  }
  SendPacket(text);
  EXPECT_EQ(com3.Receive(expected.size()), expected);
  EXPECT_TRUE(com3.Drain(300ms).empty());
}

}  // namespace

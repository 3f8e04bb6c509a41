// The reply pane: one line per chunk, when lines are written, floods.
#include "console_fixture.h"
#include "event_loop_queue.h"

using namespace std::chrono_literals;

namespace {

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
  EXPECT_EQ(TryOpen("COM5"), link_texts::kOpenFailed);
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
    PostChunkToEventLoop([&delivered, bytes] {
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
  PumpFor(2 * TReplyDelivery::kFlushInterval);
  form->CommReceiveData(Comm, bytes, 1);
  QCoreApplication::sendPostedEvents();  // no timer: written on this turn
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n"));
  form->CommReceiveData(Comm, bytes, 2);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n"));  // waits for the interval
  EXPECT_TRUE(PumpUntil([&] { return !form->replies->HasWaiting(); }));
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n 01 02\n"));
}

TEST_F(TwoPorts, AReplyAQuietGapAfterTheLastIsWrittenAtOnceWithinTheInterval) {
  // Replies a little apart, as buttons pressed in turn bring them: each is
  // written on the turn it comes, though the last write is less than an
  // interval ago.
  static_assert(TReplyDelivery::kQuietGap + 50 < TReplyDelivery::kFlushInterval);
  const std::uint8_t bytes[] = {0x01, 0x02};
  PumpFor(2 * TReplyDelivery::kFlushInterval);
  form->CommReceiveData(Comm, bytes, 1);
  QCoreApplication::sendPostedEvents();
  PumpFor(TReplyDelivery::kQuietGap + 20);
  form->CommReceiveData(Comm, bytes, 2);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(form->txt1->toPlainText(), QStringLiteral(" 01\n 01 02\n"));
}

TEST_F(TwoPorts, AfterAWriteOfAStreamItsNextChunksWaitForTheIntervalThenQuietWritesAtOnce) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
  PumpFor(2 * TReplyDelivery::kFlushInterval);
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
  PostChunkToEventLoop([&] {
    ran = true;
    form->CommReceiveData(Comm, bytes, 3);
  });
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(PumpUntil([&] { return shows(" 01 02 03\n"); }));
  EXPECT_TRUE(ran);

  // Once the stream has stopped, a line is written on the turn it comes.
  PumpFor(3 * TReplyDelivery::kFlushInterval);
  EXPECT_FALSE(form->replies->HasWaiting());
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
    if (i % 7 == 0) form->replies->WriteWaiting();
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
      form->replies->WriteWaiting();
      PumpFor(1);  // painted, as a stream is
    }
  }
  form->replies->WriteWaiting();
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
    peakWaiting = std::max(peakWaiting, form->replies->WaitingChars());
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
      PumpUntil([&] { return received == sent && !form->replies->HasWaiting(); }, 120000);
  tick.stop();
  std::printf(
      "flat-out line: %.1f MB in 3 s; most text waiting %zu (bound %zu); worst loop gap %.1f ms; "
      "key handled %.1f ms after it was posted\n",
      static_cast<double>(sent) / 1e6, peakWaiting, TReplyDelivery::kWaitingBound,
      static_cast<double>(worstGap) / 1e6, static_cast<double>(keyHandledAt - keyPostedAt) / 1e6);
  ASSERT_TRUE(allShown) << received << " of " << sent << " bytes";
  EXPECT_LE(peakWaiting, TReplyDelivery::kWaitingBound);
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

// The port's notices do not wait behind the lines the pane has yet to draw:
// while a stream is gathered (its chunks held between the pane's writes), a
// task posted to the main thread runs at once, before the chunks held ahead
// of it, and so does the hang-up of the port; the held lines still come,
// in order, after it.
TEST_F(TwoPorts, NoticesOfThePortRunWhileTheLinesOfAStreamAreHeld) {
  int linesReceived = 0;  // chunks handed to the window
  auto handler = Comm->OnReceiveData;
  Comm->OnReceiveData = [&, handler](TSerialLink* sender, const void* buffer,
                                     std::uint16_t length) {
    ++linesReceived;
    handler(sender, buffer, length);
  };
  bool drawn = false;  // the pane wrote since the flag was cleared
  QObject drawWatch;   // ends the connection with the test
  QObject::connect(form->txt1->document(), &QTextDocument::contentsChange, &drawWatch,
                   [&] { drawn = true; });
  int sent = 0;
  std::uint8_t reply[64] = {};
  auto sendReply = [&] {
    reply[0] = static_cast<std::uint8_t>(sent++);
    return com3.Send(std::vector<std::uint8_t>(reply, reply + sizeof reply));
  };
  // A reply every 50 ms: past the link's chunk gap, inside the pane's quiet
  // gap, so the stream is gathered. Returns once the pane has just written
  // and gathers again, with two more replies sent since.
  auto streamUntilAWriteStartsAnInterval = [&] {
    QElapsedTimer since;
    since.start();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(sendReply());
      drawn = false;
      while (since.elapsed() < 50) PumpFor(1);
      since.restart();
      if (drawn && i > 4 && form->replies->HoldsChunks()) {
        // Two more replies: the first surely read and posted by the link
        // by now, so its chunk waits in the held queue.
        for (int more = 0; more < 2; ++more) {
          ASSERT_TRUE(sendReply());
          QThread::msleep(45);
        }
        return;
      }
    }
    FAIL() << "the stream was never gathered";
  };

  int attempts = 0, ranFirst = 0;
  while (ranFirst < 2 && attempts < 10) {
    ++attempts;
    streamUntilAWriteStartsAnInterval();
    if (HasFatalFailure()) return;
    const int before = linesReceived;
    auto atRun = std::make_shared<int>(-1);
    PostToMainThread([&linesReceived, atRun] { *atRun = linesReceived; });
    ASSERT_TRUE(PumpUntil([&] { return *atRun >= 0; }));
    // Else the interval ended before the task ran (a stalled machine).
    if (*atRun == before) ++ranFirst;
  }
  EXPECT_GE(ranFirst, 1) << "no task ran ahead of the held chunks in " << attempts << " tries";

  // The port hangs up with a chunk still held: the hang-up is not held.
  streamUntilAWriteStartsAnInterval();
  if (HasFatalFailure()) return;
  const int before = linesReceived;
  int atHangup = -1;
  auto hangup = Comm->OnRequestHangup;
  Comm->OnRequestHangup = [&, hangup](TSerialLink* sender) {
    atHangup = linesReceived;
    hangup(sender);
  };
  com3.CloseMaster();
  ASSERT_TRUE(PumpUntil([&] { return !Connected; }));
  EXPECT_EQ(atHangup, before);
  // The last reply, sent just before the line went, may be lost with it.
  EXPECT_TRUE(PumpUntil([&] { return linesReceived >= sent - 1 && !form->replies->HasWaiting(); }));
  PumpFor(200);
  EXPECT_GT(linesReceived, atHangup);  // the held chunks came after the hang-up
  const QStringList lines = fixture->Pane().split(u'\n');
  ASSERT_EQ(lines.size(), linesReceived + 1);
  for (int i = 0; i < linesReceived; ++i) {
    reply[0] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(lines[i], QString::fromStdString(ReplyLine(reply, sizeof reply))) << i;
  }
}

}  // namespace

// The bounded scroll-back: trimming, the view, memory over a minute.
#include "console_fixture.h"

using namespace std::chrono_literals;

namespace {

// Writes `count` distinct lines: "NN NN" and filler bytes, so they wrap.
void WriteNumberedLines(TForm1* form, int from, int count) {
  std::vector<std::uint8_t> bytes(40, 0x77);
  for (int i = from; i < from + count; ++i) {
    bytes[0] = static_cast<std::uint8_t>(i >> 8);
    bytes[1] = static_cast<std::uint8_t>(i);
    form->CommReceiveData(Comm, bytes.data(), static_cast<std::uint16_t>(bytes.size()));
  }
  form->replies->WriteWaiting();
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
  EXPECT_EQ(pane->document()->blockCount() - 1, 390 - 390 / 8);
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
      if (i % 500 == 0) form->replies->WriteWaiting();
    }
    last = QString::fromStdString(ReplyLine(bytes.data(), static_cast<std::uint16_t>(c.length)));
    form->replies->WriteWaiting();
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

TEST_F(TwoPorts, AMinuteFlatOutKeepsTheNewestLinesWithMemoryLevelledAndKeysServed) {
  // A source that never pauses, for a minute, and a key typed every second:
  // the pane holds the newest lines up to its bound, memory stops growing,
  // each key is handled at once and lands after the bytes received before it.
  constexpr int kSeconds = 60;
  constexpr double kResidentCapMiB = 150;
  std::uint64_t received = 0;
  CountReceived(received);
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
      PumpUntil([&] { return received == sent && !form->replies->HasWaiting(); }, 60000);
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

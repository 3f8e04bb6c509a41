// The port selector: choosing, typing, pasting and every other edit of its text.
#include "console_fixture.h"

using namespace std::chrono_literals;

namespace {

// TryOpen serves as the probe for who holds a port throughout these tests: an empty result means
// the name could be opened and so was free, kOpenFailed means the form still has it. MarkPane
// works the same way for the pane: running the change empties it, so a mark that survives shows
// that no change ran.
TEST_F(TwoPorts, ChoosingAnotherEntryMovesToThatPort) {
  MarkPane();
  ChooseEntry(form->lcom, 1);
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));
  EXPECT_TRUE(Connected);
  EXPECT_FALSE(PaneMarked());
  EXPECT_EQ(TryOpen("COM3"), "");
  EXPECT_EQ(TryOpen("COM5"), link_texts::kOpenFailed);
  EXPECT_EQ(OpenDescriptorsOn(com3.SlavePath()), 0);
  // The one box is the startup message, so a move between two working ports reports nothing.
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

// Picking the shown entry from the list counts as a request to reopen, unlike typing or pasting
// the same name, which leaves the open port alone. The lost mark is what proves the reopening,
// since the text and the port are the same before and after.
TEST_F(TwoPorts, ChoosingTheSameEntryReopensAndEmptiesThePane) {
  MarkPane();
  ChooseEntry(form->lcom, 0);
  EXPECT_FALSE(PaneMarked());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);
  // Exactly one descriptor: the reopening has closed the earlier one and has not left a second
  // behind.
  EXPECT_EQ(OpenDescriptorsOn(com3.SlavePath()), 1);
  // The reopened port works.
  com3.Send(Bytes({0x01}));
  EXPECT_TRUE(PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 01\n"); }));
}

TEST_F(TwoPorts, ChoosingAPortTakenSinceStartupShowsTheErrorAndHoldsNothing) {
  // This link only has to occupy COM5 so that the form's attempt fails. The callback it is given
  // drops whatever it receives, as no data is expected here.
  TSerialLink other([](std::function<void()>) {});
  other.CommPort = "COM5";
  ASSERT_TRUE(other.OpenPort());
  MarkPane();
  ChooseEntry(form->lcom, 1);
  EXPECT_EQ(fixture->boxes.Texts(), (std::vector<QString>{kStartupText, kOpenError}));
  ExpectBox(fixture->boxes.boxes.back(), kOpenError, QMessageBox::Critical);
  EXPECT_FALSE(Connected);
  EXPECT_FALSE(PaneMarked());
  // A failed move does not fall back to the port held before: COM3 is free and the form is left
  // without a port. The pane is emptied as on a successful move.
  EXPECT_EQ(TryOpen("COM3"), "");
  // The status panel is not updated within the choice itself, so the test has to run the event
  // loop until the text appears.
  EXPECT_TRUE(PumpUntil([&] { return fixture->Panel(0) == console_texts::kNotConnected; }, 5000));
  other.ClosePort();
}

// Text that is no entry's name is tried as a path. The file exists and can be read, so what turns
// it down is the check for a character device, with its own message instead of the general open
// error.
TEST_F(TwoPorts, APastedPathOfAnOrdinaryFileIsNoPort) {
  const std::string file = dir.Path() + "/notes.txt";
  std::ofstream(file) << "hello";
  QGuiApplication::clipboard()->setText(QString::fromStdString(file));
  form->lcom->lineEdit()->selectAll();
  // A paste replaces the selected text in one edit and gives one run of the change. Typing the
  // path would run it for the unfinished texts too, each with a box of its own, and the count of
  // two below would not hold.
  QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(form->lcom->currentText(), QString::fromStdString(file));
  ASSERT_EQ(fixture->boxes.boxes.size(), 2u);
  EXPECT_EQ(fixture->boxes.boxes[1].text,
            QString::fromUtf8(link_texts::kNotCharDevice));  // unchanged
  EXPECT_FALSE(Connected);
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
  EXPECT_EQ(TryOpen("COM3"), "");
}

// A URL pasted into the selector opens the network port; one that leads
// nowhere shows the open error once the bounded connect gives up.
TEST_F(TwoPorts, APastedUrlOpensANetworkPortOrShowsTheErrorWithinTheBound) {
  TTcpListener lanPort;
  TSilentHost silent;
  // Replaces the whole text through the clipboard, so the selector sees the complete URL at once
  // and never tries part of one.
  auto paste = [&](const std::string& url) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(url));
    form->lcom->lineEdit()->selectAll();
    QTest::keyClick(form->lcom->lineEdit(), Qt::Key_V, Qt::ControlModifier);
  };
  paste(lanPort.Url());
  ASSERT_TRUE(Connected);
  // The kernel completes a TCP handshake for a listening socket by itself, which is why Connected
  // can be true above before the test has accepted anything.
  int peer = lanPort.Accept(5s);
  ASSERT_GE(peer, 0);
  // Each packet is read before the next button is clicked, so a wrong one is traced to its button
  // and two packets cannot run together.
  for (const TButtonRow& row : kButtons) {
    (form->*row.button)->click();
    EXPECT_EQ(ReceiveFrom(peer, 6, 10s), row.packet);
  }
  ASSERT_TRUE(SendTo(peer, Bytes({0x22, 0x00, 0x01, 0x60, 0x00, 0x83})));
  EXPECT_TRUE(
      PumpUntil([&] { return fixture->Pane() == QStringLiteral(" 22 00 01 60 00 83\n"); }, 10000));
  EXPECT_EQ(TryOpen("COM3"), "") << "the pty was let go";

  // The clock brackets only the paste. The change runs inside the key event and the box is checked
  // without pumping afterwards, so the measured time includes the whole attempt to connect.
  const auto start = std::chrono::steady_clock::now();
  paste(silent.Url());
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(fixture->boxes.Texts(), (std::vector<QString>{kStartupText, kOpenError}));
  EXPECT_LT(took, 3.5);
  EXPECT_FALSE(Connected);
  // Pasting the second URL has to give up the first connection even though the new one fails; the
  // old peer therefore receives nothing more.
  EXPECT_EQ(DrainFrom(peer, 2s), std::vector<std::uint8_t>{}) << "the LAN port was closed";
  ::close(peer);
}

TEST_F(TwoPorts, EveryUserEditRunsTheChangeOnceAndProgramTextNever) {
  QLineEdit* edit = form->lcom->lineEdit();
  // Text set by the program: nothing closes or opens.
  MarkPane();
  // Three program edits that would each show if they ran the change: the first two would move to
  // COM5 and the last would raise an open error.
  form->lcom->setEditText(QStringLiteral("COM5"));
  form->lcom->setCurrentIndex(1);
  form->lcom->setEditText(QStringLiteral("nothing"));
  // Gives a change that was merely queued the time to run before the checks conclude that there
  // was none.
  PumpFor(100);
  EXPECT_TRUE(PaneMarked());
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);

  // Each key: one run with the whole text; none of these texts opens.
  edit->selectAll();
  // Three edits, three runs: "z", "zq", then "z" again after Backspace. None can be opened, so
  // each adds one kOpenError behind the startup text.
  QTest::keyClicks(edit, "zq");
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("z"));
  EXPECT_EQ(fixture->boxes.Texts(),
            (std::vector<QString>{kStartupText, kOpenError, kOpenError, kOpenError}));
  EXPECT_FALSE(Connected);
  EXPECT_EQ(TryOpen("COM3"), "");
}

TEST_F(TwoPorts, TypingCompletesToAnEntryAndOnlyRealChangesReconnect) {
  // Completion and the focus checks need real keyboard focus, which a widget gets only in an
  // active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  QLineEdit* edit = form->lcom->lineEdit();
  form->lcom->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->lcom->hasFocus(); }, 5000));

  // Typing "c" completes to the entry, in the entry's own spelling; that is
  // the entry already shown, so the port stays open and the pane keeps its text.
  edit->selectAll();
  MarkPane();
  // "c" takes the first entry that begins with it in either letter case. The completed part,
  // "OM3", stays selected so that the next key replaces it.
  QTest::keyClick(edit, 'c');
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM3"));
  EXPECT_EQ(edit->selectedText(), QStringLiteral("OM3"));
  EXPECT_TRUE(PaneMarked());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);

  // Typing on over the completion: each key completed, the 5 moves to COM5.
  QTest::keyClicks(edit, "om5");
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));
  EXPECT_FALSE(PaneMarked());
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM5"), link_texts::kOpenFailed);
  EXPECT_EQ(TryOpen("COM3"), "");
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);

  // Enter and leaving the field are no changes.
  MarkPane();
  // Neither key edits the text. The mark would be gone if Return or the loss of focus ran the
  // change again for an unchanged name.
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
  // Counted after the failed paste, so that the check at the end sees only boxes raised by leaving
  // the field.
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
// Takes the platform's first binding for the action, since the keys differ between platforms,
// notably for Redo.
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
  // Looks for the open popup and, while there is none, tries again every 10 ms. It is queued
  // before the menu is requested, so it runs from the event loop whether or not showing the menu
  // blocks.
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
    // Triggering an action from code does not close its menu, and an open popup would take the
    // input meant for the field.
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
  // Two pixels inside the right edge, past the end of a short text, so the drop position falls
  // behind the last character: "COM3" with "1" dropped becomes "COM31".
  const QPoint end(edit->width() - 2, edit->height() / 2);
  // A drop is delivered as the sequence enter, move, drop, sent here directly with no real drag.
  // The events only point to the mime data, which has to outlive all three.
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

// One way of editing the text and what must follow from it. The name becomes part of the test's
// name, so it must be unique and made of letters, digits or underscores. In the table, rows with
// no runs keep COM3 open and the pane untouched; a row with any run has the pane emptied, even if
// COM3 is open again at the end.
struct TEditRow {
  const char* name;
  std::function<void(QLineEdit*)> edit;  // from COM3 shown and open
  int runs;                              // of lcomChange
  const char* open;                      // the port held afterwards, "" for none
  bool emptied;                          // the pane
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the raw
// bytes of the struct.
void PrintTo(const TEditRow& row, std::ostream* out) { *out << row.name; }

class SelectorEdits : public TwoPorts, public ::testing::WithParamInterface<TEditRow> {};

TEST_P(SelectorEdits, RunTheChangeExactlyWhenTheTextDiffers) {
  const TEditRow& row = GetParam();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form));
  form->lcom->setFocus();
  ASSERT_TRUE(PumpUntil([&] { return form->lcom->hasFocus(); }, 5000));
  // Created after the focus is settled and right before the edit, so it counts only signals the
  // edit causes.
  QSignalSpy runs(form->lcom, &TPortSelector::Changed);  // wired to lcomChange alone
  MarkPane();
  row.edit(form->lcom->lineEdit());
  PumpFor(50);
  EXPECT_EQ(runs.count(), row.runs) << form->lcom->currentText().toStdString();
  const std::string open = row.open;
  EXPECT_EQ(Connected, !open.empty());
  // Both sides are truth values: the port must be free exactly when the row does not name it. For
  // "COM5", COM3 must open and COM5 must not; for "", both must open.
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
                   // "c", "o" and "m" each complete to COM3, the text already shown, and run
                   // nothing. Only "5" replaces the selected "3" and gives COM5, hence one run for
                   // four keys.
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
                   // Ends with "3" still selected as the completion. The full text counts, not the
                   // typed part, so the name is COM3 throughout.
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
                   // "c" completes to COM3 without a run. Backspace then removes only the selected
                   // "OM3" and is not completed again, so "c" stays as a name that cannot be
                   // opened.
                   e->selectAll();
                   Keys(e, "c");
                   Key(e, Qt::Key_Backspace);
                 },
                 1, "", true},
        // Backspace and Delete: each change runs, a key that changes nothing does not.
        TEditRow{"BackspaceThenTheSameCharacter",
                 [](QLineEdit* e) {
                   // The first run sees "COM" and loses the port, the second sees COM3 and opens
                   // it again. Ending at the starting text does not cancel the two changes.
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
                   // The first Backspace removes the selection, and the empty text is a change
                   // like any other that leaves no port open. The second finds nothing to remove.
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
                   // The paste removes the old text and inserts an equal one. Only the result is
                   // compared, so the moment in between does not close the port.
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
                   // Undo is an edit too: erasing closes COM3 in the first run and restoring the
                   // name opens it in the second.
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
                   // Committed pieces are completed as typed keys are: each one replaces the
                   // selected rest of the completion, and only "5" leads to another entry.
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

// COM10 also begins with "com1", but a complete name must win over a longer one. Were it completed
// to COM10, the final "0" would be selected and the wrong port opened, which the checks on the
// selection and on both ports rule out.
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
  EXPECT_EQ(TryOpen("COM1"), link_texts::kOpenFailed);
  EXPECT_EQ(TryOpen("COM10"), "");
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

// Down moves to the next entry and runs the change at once. At the last entry it does nothing,
// whereas picking the shown entry from the list would reopen the port and empty the pane.
TEST_F(TwoPorts, ArrowKeysChooseEntriesLikeTheList) {
  MarkPane();
  QTest::keyClick(form->lcom, Qt::Key_Down);
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM5"));
  EXPECT_FALSE(PaneMarked());
  EXPECT_EQ(TryOpen("COM5"), link_texts::kOpenFailed);
  EXPECT_EQ(TryOpen("COM3"), "");
  MarkPane();
  QTest::keyClick(form->lcom, Qt::Key_Down);  // already the last entry: no change
  EXPECT_TRUE(PaneMarked());
  EXPECT_EQ(fixture->boxes.boxes.size(), 1u);
}

}  // namespace

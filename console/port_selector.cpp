#include "port_selector.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

#include <algorithm>

namespace {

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
  // Text committed by an input method is typed text as well.
  void inputMethodEvent(QInputMethodEvent* event) override {
    const QString text = event->commitString();
    typing = !text.isEmpty() && event->preeditString().isEmpty() &&
             std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
    QLineEdit::inputMethodEvent(event);
    typing = false;
  }
  void focusOutEvent(QFocusEvent* event) override {
    const QSignalBlocker quiet(this);
    QLineEdit::focusOutEvent(event);
  }
};

}  // namespace

TPortSelector::TPortSelector(QWidget* parent) : QComboBox(parent) {
  // Editable by its own line edit alone: setEditable would first make
  // Qt's line edit, and the list's popup with it, before the first window;
  // the popup is made when first needed.
  auto* edit = new TComboEdit(this);
  setLineEdit(edit);
  setCompleter(nullptr);  // completion from the list is done below
  setInsertPolicy(QComboBox::NoInsert);
  setMaxVisibleItems(8);

  connect(this, &QComboBox::activated, this, &TPortSelector::Changed);
  // Every edit path of the field (keys, Backspace and Delete, paste, drop,
  // middle click, undo and redo, input methods) ends in textEdited, which
  // Qt emits before textChanged: shown_ still holds the text before the
  // edit there. Any other change, the program's included, only updates it.
  connect(edit, &QLineEdit::textEdited, this, [this, edit] { UserEdited(edit->typing); });
  connect(edit, &QLineEdit::textChanged, this, [this, edit] { shown_ = edit->text(); });
}

void TPortSelector::UserEdited(bool typed) {
  // A completion that lands on the entry already shown changes nothing:
  // reconnecting would only empty the pane and drop replies.
  const QString before = shown_;
  if (typed) CompleteFromList();
  shown_ = lineEdit()->text();
  if (shown_ != before) emit Changed();
}

void TPortSelector::CompleteFromList() {
  // Typed text at the end of the field is completed to the first entry
  // that begins with it (in any letter case): the field then shows the
  // entry, with the part not typed selected. An entry that the text already
  // names wholly is that first entry, not a longer one after it ("COM1"
  // stays COM1 and does not become "COM10").
  QLineEdit* edit = lineEdit();
  const QString typed = edit->text();
  if (typed.isEmpty() || edit->hasSelectedText() || edit->cursorPosition() != typed.size()) return;
  for (int i = 0; i < count(); ++i) {
    const QString entry = itemText(i);
    if (entry.startsWith(typed, Qt::CaseInsensitive)) {
      if (entry != typed) {
        edit->setText(entry);
        edit->setSelection(entry.size(), typed.size() - entry.size());
      }
      return;
    }
  }
}

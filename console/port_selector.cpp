#include "port_selector.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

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
  void focusOutEvent(QFocusEvent* event) override {
    const QSignalBlocker quiet(this);
    QLineEdit::focusOutEvent(event);
  }
};

}  // namespace

TPortSelector::TPortSelector(QWidget* parent) : QComboBox(parent) {
  setEditable(true);
  auto* edit = new TComboEdit(this);
  setLineEdit(edit);
  setCompleter(nullptr);  // completion from the list is done below
  setInsertPolicy(QComboBox::NoInsert);
  setMaxVisibleItems(8);

  connect(this, &QComboBox::activated, this, &TPortSelector::Changed);
  connect(edit, &QLineEdit::textEdited, this, [this, edit] {
    if (edit->typing) CompleteFromList();
    emit Changed();
  });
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

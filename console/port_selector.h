#pragma once
// The port selector: an editable list of port names. Typing completes the
// text to the first entry that begins with it; Enter and the loss of focus
// change nothing.

#include <QComboBox>
#include <QString>

class TPortSelector : public QComboBox {
  Q_OBJECT
 public:
  explicit TPortSelector(QWidget* parent = nullptr);

 signals:
  // An entry chosen from the list (also the one already shown), or an edit
  // by the user after which the text, completed, differs from the text
  // before it. Text set by the program raises none.
  void Changed();

 private:
  void CompleteFromList();
  void UserEdited(bool typed);

  QString shown_;  // the field's text as it stands between edits
};

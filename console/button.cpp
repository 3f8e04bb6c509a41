#include "button.h"

#include <QKeyEvent>

namespace {

bool IsEnter(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// The same key event with Space in place of Enter: down on the press, a
// click on the release, a held key's repeats ignored, so one press is one
// click.
QKeyEvent AsSpace(const QKeyEvent* event) {
  return QKeyEvent(event->type(), Qt::Key_Space, event->modifiers() & ~Qt::KeypadModifier,
                   QStringLiteral(" "), event->isAutoRepeat(), event->count());
}

}  // namespace

TButton::TButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {}

void TButton::keyPressEvent(QKeyEvent* event) {
  if (!IsEnter(event)) {
    QPushButton::keyPressEvent(event);
    return;
  }
  QKeyEvent space = AsSpace(event);
  QPushButton::keyPressEvent(&space);
  event->setAccepted(space.isAccepted());
}

void TButton::keyReleaseEvent(QKeyEvent* event) {
  if (!IsEnter(event)) {
    QPushButton::keyReleaseEvent(event);
    return;
  }
  QKeyEvent space = AsSpace(event);
  QPushButton::keyReleaseEvent(&space);
  event->setAccepted(space.isAccepted());
}

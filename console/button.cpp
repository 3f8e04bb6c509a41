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

// Hands Enter to the button's own key handling as Space, anything else as it is.
template <typename THandler>
void AsSpaceIfEnter(QKeyEvent* event, THandler handle) {
  if (!IsEnter(event)) {
    handle(event);
    return;
  }
  QKeyEvent space = AsSpace(event);
  handle(&space);
  event->setAccepted(space.isAccepted());
}

}  // namespace

TButton::TButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {}

void TButton::keyPressEvent(QKeyEvent* event) {
  AsSpaceIfEnter(event, [this](QKeyEvent* e) { QPushButton::keyPressEvent(e); });
}

void TButton::keyReleaseEvent(QKeyEvent* event) {
  AsSpaceIfEnter(event, [this](QKeyEvent* e) { QPushButton::keyReleaseEvent(e); });
}

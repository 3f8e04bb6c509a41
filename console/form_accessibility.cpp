#include "form_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include "Unit1.h"

namespace {

// Called for each class of an object's ancestry, most derived first.
QAccessibleInterface* FormInterface(const QString& className, QObject* object) {
  if (className != QLatin1String(TForm1::staticMetaObject.className())) return nullptr;
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->isWindow()) return nullptr;
  // A window's name is its caption, its description its tooltip.
  return new QAccessibleWidget(widget, QAccessible::Window);
}

}  // namespace

void InstallFormAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(FormInterface);
    return true;
  }();
  (void)installed;
}

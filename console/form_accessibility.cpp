#include "form_accessibility.h"

#include <private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QWidget>

namespace {

const char* formClass = nullptr;  // set once by InstallFormAccessibility

// Called for each class of an object's ancestry, most derived first.
QAccessibleInterface* FormInterface(const QString& className, QObject* object) {
  if (formClass == nullptr || className != QLatin1String(formClass)) return nullptr;
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr || !widget->isWindow()) return nullptr;
  // A window's name is its caption, its description its tooltip.
  return new QAccessibleWidget(widget, QAccessible::Window);
}

// A screen reader's AT-SPI library keeps the states it once read of an
// object and afterwards changes only those that events name. Orca reads the
// states of every event's source; Qt, when a window appears, announces only
// "showing" and only for the window, never "visible". So a control Orca
// looked at while its window was still hidden (a status panel whose text
// the timer changed behind the startup message) stays "not visible" to it
// for good, and its status-bar command skips it. A change of a control not
// on screen is therefore not announced: no client looks at the control
// before it can be seen, and its first look finds the real states.
bool IsChangeOffScreen(const QAccessibleEvent& event) {
  switch (event.type()) {
    case QAccessible::NameChanged:
    case QAccessible::DescriptionChanged:
    case QAccessible::ValueChanged:
    case QAccessible::TextInserted:
    case QAccessible::TextRemoved:
    case QAccessible::TextUpdated:
    case QAccessible::TextCaretMoved:
    case QAccessible::TextSelectionChanged:
      break;
    default:
      return false;  // showing, hiding, focus, structure: always announced
  }
  const auto* widget = qobject_cast<const QWidget*>(event.object());
  return widget != nullptr && !widget->isVisible();
}

QAccessible::UpdateHandler previousUpdateHandler = nullptr;

void FilterUpdate(QAccessibleEvent* event) {
  if (IsChangeOffScreen(*event)) return;
  if (previousUpdateHandler != nullptr) {
    previousUpdateHandler(event);
    return;
  }
  // Qt has already applied a table's model change before calling us, and
  // the AT-SPI bridge ignores the event: passing it on would apply it twice.
  if (event->type() == QAccessible::TableModelChanged) return;
  // Qt hands an event to the platform's bridge only while no handler is set.
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(FilterUpdate);
}

}  // namespace

void InstallFormAccessibility(const char* windowClass) {
  static const bool installed = [windowClass] {
    formClass = windowClass;
    QAccessible::installFactory(FormInterface);
    previousUpdateHandler = QAccessible::installUpdateHandler(FilterUpdate);
    return true;
  }();
  (void)installed;
}

void AwaitAccessibilityBridge(int timeoutMs) {
  if (QAccessible::isActive()) return;  // the first ask also starts Qt's bridge
  QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
  if (platform == nullptr || platform->accessibility() == nullptr) return;
  QDBusConnection session = QDBusConnection::sessionBus();
  if (!session.isConnected()) return;
  // The call Qt made, to the same launcher: it answers in turn, and the
  // answers are handled here in the order they came, so once this one is in,
  // Qt's has been acted on and the bridge is up (when it is to be at all).
  QDBusMessage ask = QDBusMessage::createMethodCall(
      QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
      QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
  ask.setAutoStartService(false);  // where no launcher runs, none is started for this
  QDBusPendingCallWatcher answer(session.asyncCall(ask, timeoutMs));
  QEventLoop loop;  // a stop signal ends it as it ends every loop
  QObject::connect(&answer, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
  if (!answer.isFinished()) loop.exec();
}

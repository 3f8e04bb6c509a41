#include "bus_pace.h"

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>

#include <utility>

void TBusPace::AfterWrite(std::function<void()> ready) {
  if (busy_ || !QAccessible::isActive()) return;
  // The connection Qt's bridge opens to the accessibility bus, by its name.
  QDBusConnection bus(QStringLiteral("a11y"));
  if (!bus.isConnected()) return;
  // Any call to the bus itself: messages on a connection go out in order.
  const QDBusMessage ask = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(ask, kTimeoutMs), this);
  busy_ = true;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, ready = std::move(ready)](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            busy_ = false;
            ready();
          });
}

#include "window_hints.h"

#include <QtGui/qguiapplication_platform.h>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <cstdint>
#include <cstdlib>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace {

#if QT_CONFIG(xcb)
// The Motif window-manager hints (MwmUtil.h): five 32-bit fields.
constexpr std::uint32_t kHintsFunctions = 1u << 0;
constexpr std::uint32_t kHintsDecorations = 1u << 1;
constexpr std::uint32_t kFuncMove = 1u << 2;
constexpr std::uint32_t kFuncClose = 1u << 5;
constexpr std::uint32_t kDecorBorder = 1u << 1;
constexpr std::uint32_t kDecorTitle = 1u << 3;
constexpr std::uint32_t kDecorMenu = 1u << 4;

void WriteHints(QWidget* window) {
  // Only on the X11 backend: others (offscreen) may offer the interface too.
  if (qApp == nullptr || QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || window->windowHandle() == nullptr) return;
  xcb_connection_t* connection = x11->connection();
  if (connection == nullptr) return;
  static constexpr char kName[] = "_MOTIF_WM_HINTS";
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
  if (reply == nullptr) return;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  const std::uint32_t hints[5] = {kHintsFunctions | kHintsDecorations, kFuncMove | kFuncClose,
                                  kDecorBorder | kDecorTitle | kDecorMenu, 0, 0};
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                      atom, atom, 32, 5, hints);
  xcb_flush(connection);
}

// Qt writes its hints when it creates the native window and when the
// window's flags change; both come before the window is shown (a change of
// flags hides it), so writing at each show keeps ours in force when the
// manager reads them, at the mapping.
class THintsKeeper : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched == parent()) {
      WriteHints(static_cast<QWidget*>(watched));
    }
    return false;
  }
};
#endif

}  // namespace

void KeepFixedToolWindowHints(QWidget* window) {
#if QT_CONFIG(xcb)
  static const QString kKeeperName = QStringLiteral("pjFixedToolWindowHints");
  if (window == nullptr ||
      window->findChild<QObject*>(kKeeperName, Qt::FindDirectChildrenOnly) != nullptr) {
    return;
  }
  auto* keeper = new THintsKeeper(window);
  keeper->setObjectName(kKeeperName);
  window->installEventFilter(keeper);
  if (window->isVisible()) WriteHints(window);
#else
  (void)window;
#endif
}

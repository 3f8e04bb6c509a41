#include "app_glue.h"

#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QWidget>

#include <algorithm>
#include <cstdio>

#include "icon_theme_cache.h"

namespace {

constexpr int kToolTipWakeUpMs = 500;
constexpr int kToolTipShownMs = 2500;

// Qt's own images for the OK button's icon: 16, 32 and 128 pixels.
constexpr const char* kOkIconImages[] = {
    ":/qt-project.org/styles/commonstyle/images/standardbutton-ok-16.png",
    ":/qt-project.org/styles/commonstyle/images/standardbutton-ok-32.png",
    ":/qt-project.org/styles/commonstyle/images/standardbutton-ok-128.png",
};

// The OK button's icon as Qt makes it, its images read as the PNGs they are.
// Qt reads an icon's file by asking every image format plugin whether it
// reads it, which loads them all (GIF, ICO, JPEG and libjpeg): a tenth of
// the start-up before the startup box can show, and their memory for good.
// Null when Qt's images are not there.
QIcon OkIconReadAsPng() {
  QIcon icon;
  for (const char* file : kOkIconImages) {
    QImageReader reader(QString::fromLatin1(file), "png");
    reader.setAutoDetectImageFormat(false);
    const QImage read = reader.read();
    if (read.isNull()) return {};
    icon.addPixmap(QPixmap::fromImage(read));
  }
  return icon;
}

// The style in force, with the tooltip timing changed; the OK button's
// icon is the same one, made without loading the image plugins.
class ToolTipTimingStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QIcon standardIcon(StandardPixmap which, const QStyleOption* option,
                     const QWidget* widget) const override {
    // An icon theme's own icon is Qt's to find (it reads that only when
    // drawn): "dialog-ok", or "dialog" for want of it. Whether a theme has
    // one is told by the themes' caches where they can tell, since loading
    // the theme to ask costs the start-up more than the icon itself.
    if (which == SP_DialogOkButton &&
        (QIcon::themeName().isEmpty() ||
         IconThemesSurelyLack({QStringLiteral("dialog-ok"), QStringLiteral("dialog")}) ||
         QIcon::fromTheme(QStringLiteral("dialog-ok")).isNull())) {
      if (QIcon icon = OkIconReadAsPng(); !icon.isNull()) return icon;
    }
    return QProxyStyle::standardIcon(which, option, widget);
  }

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    switch (hint) {
      case SH_ToolTip_WakeUpDelay:
        return kToolTipWakeUpMs;
      case SH_ToolTip_FallAsleepDelay:
        // For this long after a tooltip appears, Qt shows the next
        // control's tooltip after 20 ms instead of the wake-up delay; the
        // same span as a tooltip stays up, so moving on while one is shown
        // replaces it at once.
        return kToolTipShownMs;
      default:
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
  }
};

// Qt keeps a tooltip up for 10 s or more unless the widget that carries it
// has a display time of its own; give every such widget the shown time
// just before its tooltip appears. A widget with its own time keeps it.
// Tooltip events travel from the control under the mouse up to the parent
// that carries the text, and this filter sees each of them.
class ToolTipDurationFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::ToolTip && watched->isWidgetType()) {
      auto* widget = static_cast<QWidget*>(watched);
      if (widget->toolTipDuration() <= 0 && !widget->toolTip().isEmpty()) {
        widget->setToolTipDuration(kToolTipShownMs);
      }
    }
    return false;
  }
};

}  // namespace

QString ApplicationTitleFromPath(const QString& exePath) {
  const qsizetype separator = std::max(exePath.lastIndexOf(u'/'), exePath.lastIndexOf(u'\\'));
  QString name = exePath.mid(separator + 1);
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  // The first character keeps its case, a surrogate pair as one character.
  const qsizetype first =
      name.size() > 1 && name.at(0).isHighSurrogate() && name.at(1).isLowSurrogate() ? 2 : 1;
  return name.left(first) + name.mid(first).toLower();
}

QString ApplicationTitle() {
  // The file actually executed (/proc/self/exe, symlinks resolved), not
  // argv[0]: that is whatever the launcher chose to pass, possibly a link
  // name, a bare command or any text at all.
  QString path;
  if (QCoreApplication::instance() != nullptr) {
    path = QCoreApplication::applicationFilePath();
  }
  if (path.isEmpty()) path = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
  return ApplicationTitleFromPath(path);
}

QString ErrorBoxText(const QString& message) {
  if (!message.isEmpty() && message.back().unicode() > u'.') {
    return message + u'.';
  }
  return message;
}

void ShowErrorBox(const QString& message) {
  const QString text = ErrorBoxText(message);
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
    // No widgets without a QApplication; the message must still go somewhere.
    std::fprintf(stderr, "%s: %s\n", qUtf8Printable(ApplicationTitle()), qUtf8Printable(text));
    return;
  }

  // A box that appears while the mouse is captured must still take clicks.
  // (Qt closes open popups itself when a modal window shows.)
  if (QWidget* grabber = QWidget::mouseGrabber()) grabber->releaseMouse();

  // On the heap: if the owner window goes away while the box is up, it takes
  // the box with it and the pointer turns null.
  QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Critical, ApplicationTitle(), text,
                                              QMessageBox::Ok, QApplication::activeWindow());
  box->setTextFormat(Qt::PlainText);  // a message is never markup
  box->setWindowModality(Qt::ApplicationModal);
  box->exec();
  delete box.data();
}

void InitApplicationGlue(QApplication& app) {
  // Safe to call again: neither the style nor the filter is added twice.
  static const QString kFilterName = QStringLiteral("pjToolTipDuration");
  if (app.findChild<QObject*>(kFilterName, Qt::FindDirectChildrenOnly) == nullptr) {
    // Keyed by name so the proxy builds its own copy of the style in force
    // (a style passed in would be owned twice).
    app.setStyle(new ToolTipTimingStyle(app.style()->name()));
    auto* filter = new ToolTipDurationFilter(&app);
    filter->setObjectName(kFilterName);
    app.installEventFilter(filter);
  }
  // The name the window system groups the program's windows under. The
  // display name stays unset: Qt would append it to every window caption.
  // Call this before the first window is created.
  QCoreApplication::setApplicationName(ApplicationTitle());
}

#include "app_glue.h"
#include "icon_theme_cache.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

TEST(AppTitle, FileNameCutAtFirstDotRestLowerCase) {
  struct TCase {
    const char* path;
    const char* title;
  };
  const TCase cases[] = {
      {R"(C:\Tools\PROJTEST.EXE)", "Projtest"},
      {"C:/Tools/PROJTEST.EXE", "Projtest"},
      {"PROJTEST.EXE", "Projtest"},
      {"my.console.exe", "my"},
      {"/usr/bin/pjconsole", "pjconsole"},  // the first character keeps its case
      {"/opt/PjConsole/bin/PjConsole", "Pjconsole"},
      {"/home/u/build.v2/pjconsole", "pjconsole"},  // dots in directories don't cut
      {R"(C:\a.b\/x\App)", "App"},
      {"noext", "noext"},
      {"X", "X"},
      {"/usr/bin/.hidden", ""},
      {"/usr/bin/", ""},
      {"", ""},
      {"/tmp/ПРОВЕРКА.EXE", "Проверка"},
      {"/tmp/проверка", "проверка"},
      {"/tmp/ÉCRAN", "Écran"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ApplicationTitleFromPath(QString::fromUtf8(c.path)), QString::fromUtf8(c.title));
  }
}

TEST(AppTitle, RunningProgramIsTitledAfterItsExecutable) {
  EXPECT_EQ(ApplicationTitle(), QStringLiteral("app_tests"));
  InitApplicationGlue(*qApp);
  EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("app_tests"));
  // No display name of its own: Qt would append one to every window caption.
  QCoreApplication::setApplicationName(QStringLiteral("renamed"));
  EXPECT_EQ(QGuiApplication::applicationDisplayName(), QStringLiteral("renamed"));
}

TEST(ErrorBoxText, FullStopOnlyAfterCodesAbove46) {
  struct TCase {
    const char* message;
    const char* shown;
  };
  const TCase cases[] = {
      {"", ""},
      {"Неверный указатель. ", "Неверный указатель. "},
      {"Ошибка открытия порта", "Ошибка открытия порта."},
      {"abc.", "abc."},
      {"x!", "x!"},
      {"x,", "x,"},
      {"x-", "x-"},
      {"(x)", "(x)"},
      {"x\n", "x\n"},
      {"x\t", "x\t"},
      {"x/", "x/."},  // '/' is 47
      {"port 3", "port 3."},
      {"abc", "abc."},
      {"ABC", "ABC."},
      {"a:", "a:."},
      {"ё", "ё."},
      {".", "."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ErrorBoxText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown));
  }
}

// What the error box looked like while it was up.
struct TBoxSeen {
  bool seen = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString title;
  QString text;
  Qt::TextFormat format = Qt::AutoText;
  Qt::WindowModality modality = Qt::NonModal;
  QMessageBox::StandardButtons buttons;
  qsizetype buttonCount = 0;
  QWidget* owner = nullptr;
  QWidget* mouseGrabber = nullptr;
  QWidget* popup = nullptr;
};

// Runs `show`, records the modal message box it puts up and presses its OK
// button. A box that is never dismissed is closed after 30 s.
TBoxSeen ShowAndDismiss(const std::function<void()>& show) {
  TBoxSeen seen;
  QElapsedTimer clock;
  clock.start();
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box != nullptr && box->isVisible()) {
      poll.stop();
      seen.seen = true;
      seen.icon = box->icon();
      seen.title = box->windowTitle();
      seen.text = box->text();
      seen.format = box->textFormat();
      seen.modality = box->windowModality();
      seen.buttons = box->standardButtons();
      seen.buttonCount = box->buttons().size();
      seen.owner = box->parentWidget();
      seen.mouseGrabber = QWidget::mouseGrabber();
      seen.popup = QApplication::activePopupWidget();
      if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
        ok->click();
      } else {
        box->done(0);
      }
    } else if (clock.elapsed() > 30000) {
      poll.stop();
      if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
    }
  });
  poll.start();
  show();
  poll.stop();
  return seen;
}

TEST(ErrorBox, CriticalApplicationModalBoxWithOnlyOk) {
  const TBoxSeen box =
      ShowAndDismiss([] { ShowErrorBox(QStringLiteral("Ошибка открытия <b>порта</b>")); });
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.title, QStringLiteral("app_tests"));
  EXPECT_EQ(box.text, QStringLiteral("Ошибка открытия <b>порта</b>."));
  EXPECT_EQ(box.format, Qt::PlainText);  // a message is shown as it is
  EXPECT_EQ(box.modality, Qt::ApplicationModal);
  EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_EQ(box.buttonCount, 1);
  EXPECT_EQ(box.owner, nullptr);
}

TEST(ErrorBox, OwnedByTheActiveWindowAndCancelsMouseCapture) {
  QWidget window;
  window.resize(200, 100);
  QComboBox combo(&window);
  combo.addItems({QStringLiteral("COM1"), QStringLiteral("COM2")});
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, 10000));
  window.grabMouse();
  ASSERT_EQ(QWidget::mouseGrabber(), &window);

  const TBoxSeen box = ShowAndDismiss([] { ShowErrorBox(QStringLiteral("x")); });
  ASSERT_TRUE(box.seen);
  EXPECT_EQ(box.owner, &window);
  EXPECT_EQ(box.mouseGrabber, nullptr);

  // An open drop-down list holds the mouse as well.
  combo.showPopup();
  ASSERT_NE(QApplication::activePopupWidget(), nullptr);
  const TBoxSeen overPopup = ShowAndDismiss([] { ShowErrorBox(QStringLiteral("y")); });
  ASSERT_TRUE(overPopup.seen);
  EXPECT_EQ(overPopup.popup, nullptr);
  EXPECT_EQ(overPopup.mouseGrabber, nullptr);
  EXPECT_EQ(box.text, QStringLiteral("x."));
}

TEST(ErrorBox, SurvivesItsOwnerGoingAway) {
  auto* window = new QWidget;
  window->show();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window, 10000));
  // Something run by the box's own event loop destroys the owner.
  QTimer::singleShot(50, window, [window] { window->deleteLater(); });
  QPointer<QWidget> watch = window;
  QTimer guard;
  guard.setSingleShot(true);
  guard.start(30000);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  ShowErrorBox(QStringLiteral("owner gone"));
  EXPECT_TRUE(watch.isNull());
  EXPECT_TRUE(guard.isActive()) << "the box stayed up after its owner went";
}

TEST(Guarded, ShowsWhatAHandlerLetsThroughAndReturns) {
  bool after = false;
  TBoxSeen box = ShowAndDismiss([&] {
    Guarded([] { throw std::runtime_error("Ошибка открытия порта"); });
    after = true;
  });
  ASSERT_TRUE(box.seen);
  EXPECT_TRUE(after);
  EXPECT_EQ(box.icon, QMessageBox::Critical);
  EXPECT_EQ(box.text, QStringLiteral("Ошибка открытия порта."));

  after = false;
  box = ShowAndDismiss([&] {
    Guarded([] { throw 42; });
    after = true;
  });
  ASSERT_TRUE(box.seen);
  EXPECT_TRUE(after);
  EXPECT_EQ(box.text, QString());

  // A handler that ends normally shows nothing.
  int ran = 0;
  box = ShowAndDismiss([&] { Guarded([&] { ++ran; }); });
  EXPECT_FALSE(box.seen);
  EXPECT_EQ(ran, 1);
}

// The OK button's icon is the one Qt's own style gives, at each size it is
// drawn at.
void ExpectQtsOwnOkIcon() {
  InitApplicationGlue(*qApp);
  const auto* proxy = qobject_cast<const QProxyStyle*>(qApp->style());
  ASSERT_NE(proxy, nullptr);
  std::unique_ptr<QStyle> plain(QStyleFactory::create(proxy->baseStyle()->name()));
  ASSERT_NE(plain, nullptr);
  const QIcon ours = qApp->style()->standardIcon(QStyle::SP_DialogOkButton);
  const QIcon qts = plain->standardIcon(QStyle::SP_DialogOkButton);
  ASSERT_FALSE(qts.isNull());
  for (const int size : {16, 20, 32, 48, 64, 128, 256}) {
    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active}) {
      EXPECT_EQ(ours.pixmap(size, mode).toImage(), qts.pixmap(size, mode).toImage())
          << size << " px, mode " << mode;
    }
  }
}

TEST(Style, OkButtonIconIsQtsOwn) { ExpectQtsOwnOkIcon(); }

// With hicolor as the theme, as Qt has it on a desktop without one: the
// icon is still Qt's, whether the theme's cache tells that it has no OK
// icon, or a theme or unthemed folder has one that Qt would show.
struct TThemeCase {
  const char* name;
  const char* themeIcon;     // in the theme's 16x16/actions, or null
  bool cache;                // gtk-update-icon-cache run on the theme
  bool iconAfterCache;       // themeIcon added once the cache was made
  const char* unthemedIcon;  // in the unthemed fallback folder, or null
  bool lackTold;             // the caches tell that no theme has one
};

class HicolorTheme : public ::testing::TestWithParam<TThemeCase> {
 protected:
  void SetUp() override {
    paths_ = QIcon::themeSearchPaths();
    fallbackPaths_ = QIcon::fallbackSearchPaths();
    theme_ = QIcon::themeName();
    fallbackTheme_ = QIcon::fallbackThemeName();
  }
  void TearDown() override {
    QIcon::setThemeSearchPaths(paths_);
    QIcon::setFallbackSearchPaths(fallbackPaths_);
    QIcon::setThemeName(theme_);
    QIcon::setFallbackThemeName(fallbackTheme_);
  }

 private:
  QStringList paths_, fallbackPaths_;
  QString theme_, fallbackTheme_;
};

void PrintTo(const TThemeCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Table, HicolorTheme,
    ::testing::Values(TThemeCase{"CacheListsNeither", nullptr, true, false, nullptr, true},
                      TThemeCase{"CachedDialogOk", "dialog-ok", true, false, nullptr, false},
                      TThemeCase{"CachedDialog", "dialog", true, false, nullptr, false},
                      TThemeCase{"DialogOkAddedAfterTheCache", "dialog-ok", true, true, nullptr,
                                 false},
                      TThemeCase{"NoCache", nullptr, false, false, nullptr, false},
                      TThemeCase{"UnthemedDialogOk", nullptr, true, false, "dialog-ok", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HicolorTheme, OkButtonIconIsQtsOwn) {
  const TThemeCase& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString theme = dir.filePath(QStringLiteral("icons/hicolor"));
  ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/16x16/actions")));
  ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("pixmaps"))));
  QFile index(theme + QStringLiteral("/index.theme"));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  index.write(
      "[Icon Theme]\nName=Hicolor\nDirectories=16x16/actions\n\n"
      "[16x16/actions]\nSize=16\nContext=Actions\nType=Threshold\n");
  index.close();
  QImage red(16, 16, QImage::Format_ARGB32);
  red.fill(Qt::red);
  const auto addIcon = [&](const QString& folder, const char* name) {
    ASSERT_TRUE(red.save(folder + u'/' + QLatin1String(name) + QStringLiteral(".png")));
  };
  addIcon(theme + QStringLiteral("/16x16/actions"), "other");
  if (c.themeIcon && !c.iconAfterCache)
    addIcon(theme + QStringLiteral("/16x16/actions"), c.themeIcon);
  if (c.cache) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("gtk-update-icon-cache"),
                                {QStringLiteral("-q"), QStringLiteral("-f"), theme}),
              0)
        << "gtk-update-icon-cache (package gtk-update-icon-cache) failed";
  }
  if (c.themeIcon && c.iconAfterCache) {
    QTest::qWait(1100);  // a later second than the cache's, whatever the file system keeps
    addIcon(theme + QStringLiteral("/16x16/actions"), c.themeIcon);
  }
  if (c.unthemedIcon) addIcon(dir.filePath(QStringLiteral("pixmaps")), c.unthemedIcon);

  QIcon::setThemeSearchPaths({dir.filePath(QStringLiteral("icons"))});
  QIcon::setFallbackSearchPaths({dir.filePath(QStringLiteral("pixmaps"))});
  QIcon::setThemeName(QStringLiteral("hicolor"));
  QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
  EXPECT_EQ(IconThemesSurelyLack({QStringLiteral("dialog-ok"), QStringLiteral("dialog")}),
            c.lackTold);
  ExpectQtsOwnOkIcon();
}

// A cache as a hostile or broken file may have it: a bucket chain that
// loops, a file cut short. The check ends and asks Qt; the same cache with
// its chain ended is read as telling that neither icon is there.
TEST_F(HicolorTheme, BrokenCachesAreNotTrusted) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString theme = dir.filePath(QStringLiteral("icons/hicolor"));
  ASSERT_TRUE(QDir().mkpath(theme));
  QIcon::setThemeSearchPaths({dir.filePath(QStringLiteral("icons"))});
  QIcon::setFallbackSearchPaths({});
  QIcon::setThemeName(QStringLiteral("hicolor"));
  QIcon::setFallbackThemeName(QStringLiteral("hicolor"));
  // Version 1.0, hash at 12 (one bucket, its chain at 20), no folders (at 36).
  const auto cache = [](quint32 next) {
    QByteArray data;
    for (const quint32 word : {0x00010000u, 12u, 36u, 1u, 20u, next, 32u, 0u}) {
      for (int shift = 24; shift >= 0; shift -= 8) data.append(static_cast<char>(word >> shift));
    }
    return data + QByteArray("zzz", 4) + QByteArray(4, '\0');
  };
  const std::pair<const char*, QByteArray> cases[] = {
      {"chain ended", cache(0xFFFFFFFFu)},
      {"chain looping", cache(20u)},
      {"cut short", cache(0xFFFFFFFFu).left(14)},
  };
  for (const auto& [name, data] : cases) {
    QFile file(theme + QStringLiteral("/icon-theme.cache"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    EXPECT_EQ(IconThemesSurelyLack({QStringLiteral("dialog-ok"), QStringLiteral("dialog")}),
              std::string(name) == "chain ended")
        << name;
  }
}

TEST(Tooltips, ShowAfterHalfASecondAndStayTwoAndAHalf) {
  InitApplicationGlue(*qApp);
  QStyle* style = QApplication::style();
  EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 500);
  // While one is up the next control's tooltip follows at once.
  EXPECT_EQ(style->styleHint(QStyle::SH_ToolTip_FallAsleepDelay), 2500);

  QWidget form;
  form.resize(300, 200);
  form.setToolTip(QStringLiteral("посылка жестко забита"));
  QPushButton button(QStringLiteral("on"), &form);
  QPushButton own(QStringLiteral("off"), &form);
  own.move(100, 0);
  own.setToolTip(QStringLiteral("own"));
  own.setToolTipDuration(1000);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form, 10000));

  // A control without a tooltip shows its parent's, for the shown time.
  QHelpEvent onButton(QEvent::ToolTip, QPoint(2, 2), button.mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&button, &onButton);
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), form.toolTip());
  EXPECT_EQ(form.toolTipDuration(), 2500);

  QElapsedTimer clock;
  clock.start();
  while (QToolTip::isVisible() && clock.elapsed() < 30000) {
    QTest::qWait(20);
  }
  EXPECT_FALSE(QToolTip::isVisible());
  EXPECT_GE(clock.elapsed(), 2000);  // coarse timers may fire up to 5% early

  // A widget that sets its own time keeps it.
  QHelpEvent onOwn(QEvent::ToolTip, QPoint(2, 2), own.mapToGlobal(QPoint(2, 2)));
  QApplication::sendEvent(&own, &onOwn);
  EXPECT_EQ(QToolTip::text(), QStringLiteral("own"));
  EXPECT_EQ(own.toolTipDuration(), 1000);
}

}  // namespace

int main(int argc, char** argv) {
  // Test discovery runs this at build time, possibly without a display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

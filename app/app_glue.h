#pragma once
// Application glue: title, error box, and the guard that keeps exceptions
// from crossing the Qt event loop.

#include <QString>
#include <exception>
#include <utility>

class QApplication;

// "C:/Tools/PROJTEST.EXE" -> "Projtest", "my.console.exe" -> "my":
// file name without directory, cut at the first '.', all but the first
// character lower-cased.
QString ApplicationTitleFromPath(const QString& exePath);

// The application title of the running program (from its executable).
QString ApplicationTitle();

// Full-stop rule: a non-empty message whose last character's code is
// above '.' gets a '.' appended; anything else is shown unchanged.
QString ErrorBoxText(const QString& message);

// Modal critical box, caption = application title, one OK button.
void ShowErrorBox(const QString& message);

// Tooltip timing (500 ms to show, 2500 ms shown), the OK button's icon made
// without loading every image plugin, and the title; call once after the
// QApplication exists.
void InitApplicationGlue(QApplication& app);

// Runs f; any exception it lets through is shown in the error box.
template <class F>
void Guarded(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    ShowErrorBox(QString::fromUtf8(e.what()));
  } catch (...) {
    ShowErrorBox(QString());
  }
}

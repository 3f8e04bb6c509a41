#pragma once
// What the benchmarks that drive the real window share: the console's COM1
// on a pseudo-terminal this process holds, message boxes answered at once,
// and the percentile of a sample.

#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "temp_dir.h"
#include "test_pty.h"

// Answers every message box at once (the startup message).
class BoxAnswerer : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show) {
      if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        QTimer::singleShot(0, box, [box] { box->done(QMessageBox::Ok); });
      }
    }
    return false;
  }
};

// Names pty's far end COM1 in dir, the console's only port directory; false
// (said on stderr) when either could not be made.
inline bool PortOnPty(const char* bench, TPty& pty, TTempDir& dir) {
  if (pty.Master() < 0 || dir.Path().empty()) {
    std::fprintf(stderr, "%s: no pseudo-terminal or temporary directory\n", bench);
    return false;
  }
  std::filesystem::create_symlink(pty.SlavePath(), dir.Path() + "/COM1");
  setenv("PJCONSOLE_PORT_DIR", dir.Path().c_str(), 1);
  return true;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

#pragma once
// The window's status bar: two sunken panels that it lays out itself, the
// first 200 px wide from the left edge, the second from there to the right
// end.

#include <QStatusBar>

class QLabel;

class TStatusBar : public QStatusBar {
 public:
  explicit TStatusBar(QWidget* parent = nullptr);

  QLabel* Panel(int i) const { return panels_[i]; }  // 0 or 1

  // Lays the panels out for the bar's size now. Resizing does it, but a
  // hidden bar gets no resize event until it is shown.
  void Place();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLabel* panels_[2] = {nullptr, nullptr};
};

/*
 * Creates two child labels and places them by hand at every resize.
 */
#include "status_bar.h"

#include <QApplication>
#include <QLabel>

#include <algorithm>

namespace {

constexpr int kPanel0Width = 200;

}  // namespace

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent) {
  setSizeGripEnabled(false);
  setFocusPolicy(Qt::NoFocus);
  setFont(QApplication::font("QStatusBar"));
  for (QLabel*& panel : panels_) {
    // Never passed to addWidget(), so the bar's own layout leaves it alone.
    panel = new QLabel(this);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    panel->setIndent(2);
  }
}

void TStatusBar::resizeEvent(QResizeEvent* event) {
  QStatusBar::resizeEvent(event);
  Place();
}

void TStatusBar::Place() {
  const int top = 2;
  const int h = std::max(0, height() - top);
  panels_[0]->setGeometry(0, top, kPanel0Width - 2, h);
  // A bar 500 wide gives x 200, width 300; one under 200 gives width 0, not a negative one.
  panels_[1]->setGeometry(kPanel0Width, top, std::max(0, width() - kPanel0Width), h);
}

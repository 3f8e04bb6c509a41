#pragma once
// Sees every event the application delivers, before its receiver does
// (for tests and benchmarks of the real window).

#include <QApplication>
#include <QEvent>
#include <QObject>

#include <functional>
#include <utility>

class TEventSpy : public QObject {
 public:
  explicit TEventSpy(std::function<void(QObject*, QEvent*)> onEvent)
      : onEvent_(std::move(onEvent)) {
    qApp->installEventFilter(this);
  }
  ~TEventSpy() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    onEvent_(watched, event);
    return false;
  }

 private:
  std::function<void(QObject*, QEvent*)> onEvent_;
};

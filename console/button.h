#pragma once
// A push button that Enter and keypad Enter press as Space does, as on the
// desktop the program's buttons come from. Only the focused button: Enter
// elsewhere presses none while no button is a default one.

#include <QPushButton>

class TButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TButton(const QString& caption, QWidget* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
};

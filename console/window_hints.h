#pragma once
// What the window asks of an X11 window manager beyond Qt's own hints.

class QWidget;

// Keeps the window's Motif hints at "move and close; a title with its menu
// and a thin border": a close box only and no way to resize. Qt's X11
// backend always adds the resize function and a resize handle, which a
// manager that honours the hints turns into a sizing border or a maximise
// box. Rewritten whenever the window is shown, after Qt has written its own;
// does nothing on other platforms.
void KeepFixedToolWindowHints(QWidget* window);

#pragma once
// Which Qt platform plugin the console asks for, from the environment.

#include <string>

// The value to give QT_QPA_PLATFORM before the application starts, or the
// empty string to leave it alone. A platform the user names is obeyed. With
// none named and an X display reachable the window runs on X11 (also as a
// client of XWayland), where it can stay on top and be placed; on a Wayland
// session Wayland stays the fallback should that display not answer. Without
// an X display Qt's own choice stands. Empty variables count as unset, as
// Qt counts them. Arguments are the variables' values, null when unset.
std::string ChooseQpaPlatform(const char* qpaPlatform, const char* display,
                              const char* waylandDisplay);

// Applies ChooseQpaPlatform to this process's environment; call before the
// application object is created.
void ApplyQpaPlatformChoice();

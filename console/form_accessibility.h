#pragma once
// How the console window appears to assistive technology (AT-SPI).

// Makes the window a frame named by its caption (Qt would show a plain
// top-level widget as a filler, under which screen readers look for no
// status bar), and keeps changes of controls not yet on screen from being
// announced (see form_accessibility.cpp). windowClass is the window's class
// name (its QMetaObject's), kept for the program's life. Call before the
// window is built; calling again is harmless (the first class stays).
void InstallFormAccessibility(const char* windowClass);

// Qt's bridge to the accessibility bus comes up only when the bus's launcher
// answers a call Qt makes at start, in the event loop; a window activated
// before then is never announced, since the bridge tells of an activation as
// it happens. Waits for the launcher's answer, at most timeoutMs, so that a
// slow launcher delays the first window instead of silencing it. Returns at
// once where there is no bridge, no session bus or no launcher.
void AwaitAccessibilityBridge(int timeoutMs);

// The platform plugin the console asks for, over the environment.
#include <gtest/gtest.h>

#include "display_platform.h"

TEST(DisplayPlatformTest, ChoiceOverTheEnvironment) {
  struct TCase {
    const char* qpa;
    const char* display;
    const char* wayland;
    const char* expected;  // "" leaves QT_QPA_PLATFORM alone
  };
  const TCase cases[] = {
      // An X display: X11, so the window stays on top and is centred.
      {nullptr, ":0", nullptr, "xcb"},
      // XWayland on a Wayland session; Wayland if that display fails.
      {nullptr, ":0", "wayland-0", "xcb;wayland"},
      {"", ":1", "wayland-0", "xcb;wayland"},  // empty is unset, to Qt too
      // The user's choice is obeyed, whatever displays there are.
      {"wayland", ":0", "wayland-0", ""},
      {"xcb", nullptr, "wayland-0", ""},
      {"offscreen", ":0", nullptr, ""},
      // No X display: Qt's own default.
      {nullptr, nullptr, "wayland-0", ""},
      {nullptr, "", "wayland-0", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "QT_QPA_PLATFORM=" << (c.qpa ? c.qpa : "(unset)")
                                    << " DISPLAY=" << (c.display ? c.display : "(unset)")
                                    << " WAYLAND_DISPLAY=" << (c.wayland ? c.wayland : "(unset)"));
    EXPECT_EQ(ChooseQpaPlatform(c.qpa, c.display, c.wayland), c.expected);
  }
}

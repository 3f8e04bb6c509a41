/*
 * Splits the choice of QT_QPA_PLATFORM into a decision on passed-in values and a step that reads
 * and writes the environment.
 */
#include "display_platform.h"

#include <cstdlib>

namespace {

bool IsSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::string ChooseQpaPlatform(const char* qpaPlatform, const char* display,
                              const char* waylandDisplay) {
  if (IsSet(qpaPlatform) || !IsSet(display)) return {};
  // Qt tries the entries of a ';' list in turn.
  return IsSet(waylandDisplay) ? "xcb;wayland" : "xcb";
}

void ApplyQpaPlatformChoice() {
  const std::string platform = ChooseQpaPlatform(
      std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
  // Reached only with the variable unset or empty; overwrite is 1 because 0 would leave an empty
  // one in place.
  if (!platform.empty()) ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
}

#include "font_warmup.h"

#include <qpa/qplatformnativeinterface.h>
#include <QGuiApplication>
#include <QtGlobal>

#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

constexpr const char* kStartupIdVariable = "DESKTOP_STARTUP_ID";

bool QtRunsOnX11() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  return platform != nullptr && std::strcmp(platform, "xcb") == 0;
}

// Qt's X11 platform's own way to be given the id it would have read.
using TSetStartupId = void (*)(const char*);

TSetStartupId QtSetStartupId() {
  QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
  if (native == nullptr) return nullptr;
  // Handed out as a generic function pointer; void (*)() converts to any other.
  auto generic = reinterpret_cast<void (*)()>(
      native->nativeResourceFunctionForIntegration(QByteArrayLiteral("setstartupid")));
  return reinterpret_cast<TSetStartupId>(generic);
}

}  // namespace

TFontConfigWarmUp::TFontConfigWarmUp() {
  // Only where what Qt does to the environment as it starts is known.
  if (!QtRunsOnX11() || std::strcmp(qVersion(), QT_VERSION_STR) != 0) return;
  // Out of the environment before the thread reads it; no other thread runs yet.
  if (const char* id = std::getenv(kStartupIdVariable)) {
    startupId_ = id;
    ::unsetenv(kStartupIdVariable);
  }
  try {
    thread_ = std::thread([] { (void)FcInit(); });
  } catch (const std::system_error&) {
    // No thread: Qt loads it on its own, and takes the id as it would have.
    if (startupId_) ::setenv(kStartupIdVariable, startupId_->c_str(), 1);
    startupId_.reset();
  }
}

TFontConfigWarmUp::~TFontConfigWarmUp() {
  if (thread_.joinable()) thread_.join();
}

void TFontConfigWarmUp::Join() {
  if (thread_.joinable()) thread_.join();
  const std::optional<std::string> id = std::exchange(startupId_, std::nullopt);
  if (!id) return;
  if (TSetStartupId set = QtSetStartupId()) set(id->c_str());
}

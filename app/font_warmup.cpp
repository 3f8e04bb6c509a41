#include "font_warmup.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

TFontConfigWarmUp::TFontConfigWarmUp() {
  try {
    thread_ = std::thread([] { (void)FcInit(); });
  } catch (const std::system_error&) {
    // no thread: Qt loads it on its own
  }
}

TFontConfigWarmUp::~TFontConfigWarmUp() { Join(); }

void TFontConfigWarmUp::Join() {
  if (thread_.joinable()) thread_.join();
}

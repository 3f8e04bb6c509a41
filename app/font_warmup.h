#pragma once
// Loads the font configuration on a thread of its own while Qt starts. The
// first text a window shows needs it (the configuration files parsed, every
// font cache mapped: several milliseconds, more than the rest of the font
// work), and Qt asks for it only after connecting to the display, loading
// its plugins and its style, all on the main thread. Done meanwhile on the
// other core, it is ready when the first font is chosen. Fontconfig is safe
// to start from any thread: a caller that comes before this is done loads
// the configuration too and one of the two is kept, so being late costs
// time only, never the result.
//
// The loading reads the environment, so nothing may change it meanwhile.
// Qt's X11 platform takes the desktop's startup notification id out of it
// as it starts; that is done here instead, before the loading begins, and
// the id handed to Qt once it is up. Other platforms, and a Qt other than
// the release built against, are left to load it as before.

#include <optional>
#include <string>
#include <thread>

class TFontConfigWarmUp {
 public:
  // Starts the loading when Qt is to run on X11 (QT_QPA_PLATFORM as
  // ApplyQpaPlatformChoice left it); without a thread to spare, Qt loads it
  // as before. Main thread, before the application object.
  TFontConfigWarmUp();
  // Waits for the loading's end.
  ~TFontConfigWarmUp();
  TFontConfigWarmUp(const TFontConfigWarmUp&) = delete;
  TFontConfigWarmUp& operator=(const TFontConfigWarmUp&) = delete;

  // Once the application object exists: waits for the loading's end,
  // before the first font is chosen, so that Qt's request finds it done
  // instead of loading it a second time; then hands Qt the startup id.
  void Join();

 private:
  std::thread thread_;
  std::optional<std::string> startupId_;  // taken out, not yet handed to Qt
};

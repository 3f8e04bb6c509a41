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

#include <thread>

class TFontConfigWarmUp {
 public:
  // Starts the loading; without a thread to spare, Qt loads it as before.
  TFontConfigWarmUp();
  // Waits for the loading's end.
  ~TFontConfigWarmUp();
  TFontConfigWarmUp(const TFontConfigWarmUp&) = delete;
  TFontConfigWarmUp& operator=(const TFontConfigWarmUp&) = delete;

  // Waits for the loading's end: before the first font is chosen, so that
  // Qt's request finds it done instead of loading it a second time.
  void Join();

 private:
  std::thread thread_;
};

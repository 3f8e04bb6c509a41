// A program that returns from main while a name lookup it started still
// runs, and lets that lookup go on only once exit has destroyed every static
// of the program and its libraries: it must end with status 0, with no crash
// and no sanitizer report. net_connect_test runs it.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net_connect.h"
#include "net_connect_testing.h"

namespace {

int gate[2] = {-1, -1};  // the lookup waits for a byte on it; no destructor

// A DNS server that answers only at the very end of exit.
bool HangingLookup(const std::string&, const std::string&, std::vector<TNetAddress>&) {
  char c;
  while (read(gate[0], &c, 1) < 0) {
  }
  return false;
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Made before every default static (init_priority), so destroyed after all
// of them: then the lookup is let go, and waited for until its thread ends.
// Memory that exit gave back is taken and scribbled over first, so that a
// use of it shows as a crash in a build without a sanitizer too.
struct TLastAtExit {
  ~TLastAtExit() {
    std::vector<void*> taken;
    for (std::size_t size = 16; size <= 256; size += 16) {
      for (int i = 0; i < 16; ++i) {
        taken.push_back(std::malloc(size));
        if (taken.back() != nullptr) std::memset(taken.back(), 0xA5, size);
      }
    }
    if (write(gate[1], "x", 1) == 1) {
      for (int i = 0; i < 1000 && ThreadCount() > 1; ++i) usleep(10000);
    }
    for (void* p : taken) std::free(p);
  }
};
__attribute__((init_priority(101))) TLastAtExit lastAtExit;

}  // namespace

int main() {
  if (pipe(gate) != 0) return 3;
  SetNameLookup(&HangingLookup);
  // A short name: its key lives inside the lookup table's node, where a use
  // after exit finds it and acts on it, rather than in freed memory.
  const TNetTarget target{TNetTarget::kRaw, "h", "1"};
  if (DialNetTarget(target, std::chrono::milliseconds(50)) != -1) return 4;
  if (ThreadCount() < 2) return 5;  // the lookup is still under way
  return 0;
}

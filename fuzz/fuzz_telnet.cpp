// Fuzzes the Telnet filter of RFC 2217 ports with whatever a server might
// send: it must never fault, must give the same data and answers however the
// bytes are cut into reads, must answer with well-formed commands only and
// a bounded number of times per option, and data escaped on the way out
// must come back unchanged through a filter in binary mode.
#include "fuzz_check.h"
#include "telnet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr std::uint8_t kSe = 240, kSb = 250, kWill = 251, kDont = 254, kIac = 255;

struct TResult {
  TTelnetBytes data;
  TTelnetBytes reply;
};

// Feeds the input in reads of the given sizes (the rest in one last read).
TResult Feed(const std::uint8_t* in, std::size_t size, const std::vector<std::size_t>& cuts) {
  TTelnetClient client(19200, 8);
  TResult r;
  TTelnetBytes buf(in, in + size);  // each read filtered in place
  std::size_t at = 0;
  auto read = [&](std::size_t n) {
    std::uint8_t* slice = buf.data() + at;
    const std::size_t kept = client.Receive(slice, n, r.reply);
    FUZZ_CHECK(kept <= n);
    r.data.insert(r.data.end(), slice, slice + kept);
    at += n;
  };
  for (std::size_t cut : cuts) read(std::min(cut, size - at));
  read(size - at);
  return r;
}

// Answers are option commands and COM-PORT-OPTION settings only, each
// option answered at most kMaxAnswers times on each side.
void CheckReply(const TTelnetBytes& reply) {
  int perOption[2][256] = {};
  std::size_t i = 0;
  while (i < reply.size()) {
    FUZZ_CHECK(reply[i] == kIac && i + 2 < reply.size());
    const std::uint8_t command = reply[i + 1];
    if (command == kSb) {
      FUZZ_CHECK(reply[i + 2] == 44);
      for (i += 3;; ++i) {
        FUZZ_CHECK(i + 1 < reply.size());
        if (reply[i] != kIac) continue;
        if (reply[i + 1] == kSe) break;
        FUZZ_CHECK(reply[i + 1] == kIac);  // a value byte 0xFF is doubled
        ++i;
      }
      i += 2;
      continue;
    }
    FUZZ_CHECK(command >= kWill && command <= kDont);
    ++perOption[command >= 253][reply[i + 2]];
    i += 3;
  }
  for (const auto& side : perOption)
    for (int n : side) FUZZ_CHECK(n <= TTelnetClient::kMaxAnswers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TResult whole = Feed(data, size, {});
  CheckReply(whole.reply);
  // The same bytes cut into reads at points the input chooses.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < size && cuts.size() < 8; i += 7) cuts.push_back(data[i] % 9);
  const TResult cut = Feed(data, size, cuts);
  FUZZ_CHECK(cut.data == whole.data);
  FUZZ_CHECK(cut.reply == whole.reply);
  const TResult bytewise = Feed(data, size, std::vector<std::size_t>(size, 1));
  FUZZ_CHECK(bytewise.data == whole.data);
  FUZZ_CHECK(bytewise.reply == whole.reply);

  // Our escaping, read back by a filter in binary mode, is the data itself.
  TTelnetClient client(19200, 8);
  TTelnetBytes wire{kIac, kWill, 0};
  client.Escape(data, size, wire);
  TTelnetBytes reply;
  wire.resize(client.Receive(wire.data(), wire.size(), reply));
  FUZZ_CHECK(wire == TTelnetBytes(data, data + size));
  return 0;
}

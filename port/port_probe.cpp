/*
 * Opens and closes a link on a separate thread for each name that resolves to a network target,
 * then merges the outcomes once the threads are joined.
 */
#include "port_probe.h"

#include <functional>
#include <thread>

#include "net_port.h"
#include "port_names.h"
#include "serial_link.h"

namespace {

bool OpensAndCloses(const std::string& name, std::uint32_t baudRate, std::uint32_t bits) {
  // Nothing it receives is wanted: its tasks are dropped unrun.
  TSerialLink link([](std::function<void()>) {});
  link.CommPort = name;
  link.BaudRate = baudRate;
  link.Bits = bits;
  bool opened = false;
  try {
    // A failed connect throws, which leaves opened false.
    opened = link.OpenPort();
  } catch (...) {
  }
  link.ClosePort();
  return opened;
}

}  // namespace

std::vector<std::optional<bool>> ProbeNetworkPorts(const std::vector<std::string>& names,
                                                   std::uint32_t baudRate, std::uint32_t bits) {
  std::vector<std::optional<bool>> result(names.size());
  // Not vector<bool>, which packs neighbours into shared words, so writes from different threads
  // would race.
  std::vector<char> opened(names.size(), 0);  // written by one thread each
  std::vector<std::thread> probes;
  try {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::optional<std::string> path = ResolvePortName(names[i]);
      if (!path || !NetTargetAt(*path)) continue;
      // Marks a network port; the last loop fills in only these.
      result[i] = false;
      try {
        probes.emplace_back([&, i] { opened[i] = OpensAndCloses(names[i], baudRate, bits); });
      } catch (...) {
        opened[i] = OpensAndCloses(names[i], baudRate, bits);  // no thread: in turn, still bounded
      }
    }
  } catch (...) {
  }
  // Needed after an exception too: destroying a joinable thread ends the process, and the probes
  // still use names and opened by reference.
  for (std::thread& t : probes) t.join();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (result[i]) result[i] = opened[i] != 0;
  }
  return result;
}

#pragma once
// What a serial port is, beyond the name it has now, so that a port that went
// away (a USB adapter pulled out) can be found again under whatever name it
// comes back with, and another device under its old name is not taken for it.
// No GUI toolkit; reads sysfs and the file system only.
//
//   TPortIdentity id = PortIdentityOf("COM1");   // right after opening it
//   ...                                            // the line hung up
//   if (auto path = FindPortByIdentity(id)) ...    // back, as *path
//   ReopenPortByIdentity(link, id);                // or both at once

#include <optional>
#include <string>
#include <vector>

#include "port_names.h"

struct TPortIdentity {
  // A USB adapter, as /dev/serial/by-id and by-path name one: vendor and
  // product ("0403:6001"); its serial number, empty when it has none; its
  // place on the bus (the USB device's directory in sysfs); and which port of
  // the adapter ("if00-port0": interface and port within it).
  std::string usb;
  std::string serial;
  std::string place;
  std::string port;
  // Any other port (usb empty): the name it was opened by, such as a
  // pseudo-terminal behind PJCONSOLE_PORT_DIR or a typed path; for a port
  // built into the machine, its device path.
  std::string name;
  // Places of other adapters with the same vendor, product, serial number
  // and port seen while this one was held (twins: clone adapters, one
  // batch): never taken for it, whatever their serial number says.
  std::vector<std::string> twins;

  bool operator==(const TPortIdentity&) const = default;
};

// The identity of the port that name (anything ResolvePortName takes) opens
// now, with the twins present beside it.
TPortIdentity PortIdentityOf(const std::string& name, const TEnvLookup& getEnv,
                             const std::string& sysfsRoot = "/sys/class/tty");
TPortIdentity PortIdentityOf(const std::string& name);  // with the process environment

// Adds to identity's twins the adapters of its kind present now at another
// place (the held one is still held, or has just been lost).
void NoteTwins(TPortIdentity& identity, const std::string& sysfsRoot = "/sys/class/tty");

// The path at which the port with this identity is present now, or nothing
// while it is away or cannot be told apart. A USB adapter with a serial
// number is found by it wherever it is plugged in, but never at a twin's
// place (of two that could be it, the one in the same place; else neither);
// one without, by its place; a port of a multi-port
// adapter by its interface and port as well. Any other port is present when
// its name resolves to an existing file. Finding it does not mean it opens:
// it may be held by another program or still settling (udev, ModemManager).
std::optional<std::string> FindPortByIdentity(const TPortIdentity& identity,
                                              const TEnvLookup& getEnv,
                                              const std::string& sysfsRoot = "/sys/class/tty");
std::optional<std::string> FindPortByIdentity(const TPortIdentity& identity);

// What an open descriptor is: the identity of the device behind it and a
// line that names it for people ("FTDI FT232R USB UART, USB 0403:6001,
// serial A50285BI, /dev/ttyUSB0"; a tty's path; else the name). Read from
// the descriptor's device number (/sys/dev/char/MAJOR:MINOR), not from the
// name, which may point elsewhere by now. name is what it was opened by.
struct TOpenedDevice {
  TPortIdentity identity;
  std::string description;
};
TOpenedDevice DeviceOfDescriptor(int fd, const std::string& name,
                                 const std::string& devCharRoot = "/sys/dev/char",
                                 const std::string& sysfsRoot = "/sys/class/tty");

class TSerialLink;

// Opens the closed link on the port with this identity, with the link's
// settings, if it is present and opens; CommPort keeps its name. Quiet:
// false while the port is away, held by another program or still settling
// (a later call tries again); the link then holds nothing, or, if it was
// open already, stays as it was.
bool ReopenPortByIdentity(TSerialLink& link, const TPortIdentity& identity);

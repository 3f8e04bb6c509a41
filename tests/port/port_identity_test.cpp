#include "port_identity.h"

#include "link_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <map>
#include <ostream>

// Failures show what was found, not its bytes.
void PrintTo(const TPortIdentity& Id, std::ostream* Os) {
  *Os << "{usb '" << Id.usb << "' serial '" << Id.serial << "' place '" << Id.place << "' port '"
      << Id.port << "' name '" << Id.name << "'}";
}

namespace {

TPortIdentity Named(const std::string& Name) {
  TPortIdentity Id;
  Id.name = Name;
  return Id;
}

// A fake sysfs with USB adapters that the test plugs in and pulls out, and a
// port directory.
class PortIdentity : public ::testing::Test {
 protected:
  TTempDir Root;
  std::string Sysfs, Bus, PortDir;
  std::map<std::string, std::string> Env;

  void SetUp() override {
    ASSERT_FALSE(Root.Path().empty());
    Sysfs = Root.Path() + "/sys/class/tty";
    Bus = Root.Path() + "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    PortDir = Root.Path() + "/ports";
    std::filesystem::create_directories(Sysfs);
    std::filesystem::create_directories(PortDir);
  }

  static void Write(const std::string& File, const std::string& Value) {
    std::ofstream(File) << Value << "\n";
  }

  // Port Port of interface Interface of an adapter (vendor:product Usb, serial
  // number Serial or none) plugged in at Place ("1-2"), which the kernel named Tty.
  void Plug(const std::string& Tty, const std::string& Place, const std::string& Serial,
            int Interface = 0, int Port = 0, const std::string& Usb = "0403:6001") {
    const std::string Device = Bus + "/" + Place;
    const std::string If = Device + "/" + Place + ":1." + std::to_string(Interface);
    std::filesystem::create_directories(If + "/" + Tty);
    Write(Device + "/idVendor", Usb.substr(0, 4));
    Write(Device + "/idProduct", Usb.substr(5));
    if (!Serial.empty()) Write(Device + "/serial", Serial);
    Write(If + "/bInterfaceNumber", "0" + std::to_string(Interface));
    Write(If + "/" + Tty + "/port_number", std::to_string(Port));
    std::filesystem::create_directories(Sysfs + "/" + Tty);
    std::filesystem::create_symlink(If + "/" + Tty, Sysfs + "/" + Tty + "/device");
  }
  // One adapter pulled out: its ports and its place.
  void Pull(const std::string& Place, std::initializer_list<const char*> Ttys) {
    for (const char* Tty : Ttys) std::filesystem::remove_all(Sysfs + "/" + Tty);
    std::filesystem::remove_all(Bus + "/" + Place);
  }
  // Every adapter pulled out.
  void PullAll() {
    std::filesystem::remove_all(Bus);
    std::filesystem::remove_all(Sysfs);
    std::filesystem::create_directories(Sysfs);
  }

  TEnvLookup GetEnv() {
    return [this](const char* Var) -> std::optional<std::string> {
      auto It = Env.find(Var);
      if (It == Env.end()) return std::nullopt;
      return It->second;
    };
  }
  TPortIdentity IdentityOf(const std::string& Name) {
    return PortIdentityOf(Name, GetEnv(), Sysfs);
  }
  std::optional<std::string> Find(const TPortIdentity& Id) {
    return FindPortByIdentity(Id, GetEnv(), Sysfs);
  }
};

using O = std::optional<std::string>;

TEST_F(PortIdentity, TwoAdaptersSwappingPlacesAfterAPull) {
  // COM1 was adapter A in socket 1-1. Both are pulled and plugged back the
  // other way round, and the kernel names the one in 1-1 first.
  struct TRow {
    const char* What;
    std::string SerialA, SerialB;
    O AfterSwap, OtherAlone;
  };
  const TRow Rows[] = {
      {"serial numbers: the adapter is followed", "A1", "B2", "/dev/ttyUSB1", std::nullopt},
      {"no serial numbers: the socket is followed", "", "", "/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.What);
    Plug("ttyUSB0", "1-1", R.SerialA);
    Plug("ttyUSB1", "1-2", R.SerialB);
    const TPortIdentity Id = IdentityOf("COM1");
    EXPECT_FALSE(Id.usb.empty());
    EXPECT_NE(Id, IdentityOf("COM2"));
    EXPECT_EQ(Find(Id), O("/dev/ttyUSB0"));

    PullAll();
    EXPECT_EQ(Find(Id), std::nullopt);
    Plug("ttyUSB0", "1-1", R.SerialB);
    Plug("ttyUSB1", "1-2", R.SerialA);
    EXPECT_EQ(Find(Id), R.AfterSwap);

    // Only the other adapter back, in the socket of the one that was open.
    PullAll();
    Plug("ttyUSB0", "1-1", R.SerialB);
    EXPECT_EQ(Find(Id), R.OtherAlone);
    PullAll();
  }
}

TEST_F(PortIdentity, APortOfAMultiPortAdapterIsFoundByItsInterfaceAndNumber) {
  // A two-interface adapter and one with two ports in one interface, same serial each.
  Plug("ttyUSB0", "1-1", "FT1", 0, 0, "0403:6010");
  Plug("ttyUSB1", "1-1", "FT1", 1, 0, "0403:6010");
  Plug("ttyUSB2", "1-2", "MP1", 0, 0, "0711:0230");
  Plug("ttyUSB3", "1-2", "MP1", 0, 1, "0711:0230");
  const TPortIdentity Second = IdentityOf("/dev/ttyUSB1");
  const TPortIdentity Fourth = IdentityOf("/dev/ttyUSB3");

  PullAll();
  Plug("ttyUSB0", "1-2", "MP1", 0, 1, "0711:0230");
  Plug("ttyUSB1", "1-2", "MP1", 0, 0, "0711:0230");
  Plug("ttyUSB2", "1-1", "FT1", 1, 0, "0403:6010");
  Plug("ttyUSB3", "1-1", "FT1", 0, 0, "0403:6010");
  EXPECT_EQ(Find(Second), O("/dev/ttyUSB2"));
  EXPECT_EQ(Find(Fourth), O("/dev/ttyUSB0"));
}

TEST_F(PortIdentity, AdaptersSharingASerialNumberAreToldApartByTheirPlace) {
  Plug("ttyUSB0", "1-1", "0001");
  Plug("ttyUSB1", "1-2", "0001");
  const TPortIdentity Id = IdentityOf("/dev/ttyUSB1");

  PullAll();
  Plug("ttyUSB0", "1-2", "0001");
  Plug("ttyUSB1", "1-1", "0001");
  EXPECT_EQ(Find(Id), O("/dev/ttyUSB0"));

  // Both elsewhere: either could be it, so neither is taken.
  PullAll();
  Plug("ttyUSB0", "1-3", "0001");
  Plug("ttyUSB1", "1-4", "0001");
  EXPECT_EQ(Find(Id), std::nullopt);
}

// Twins (clone adapters, one batch) share a serial number. One pulled while
// its twin stays: the twin is another adapter, so it is never taken, while
// the one pulled is, wherever it comes back, except where only the place
// could tell (the twin's socket).
TEST_F(PortIdentity, ATwinSeenBesideTheHeldAdapterIsNeverTakenForIt) {
  struct TRow {
    const char* What;
    bool TwinAtOpen;  // else plugged in while the adapter was held
    const char* BackAt;
    O Found;
  };
  const TRow Rows[] = {
      {"back in its own socket", true, "1-1", "/dev/ttyUSB2"},
      {"moved to another socket", true, "1-3", "/dev/ttyUSB2"},
      {"twin came during the hold, moved", false, "1-3", "/dev/ttyUSB2"},
      {"twin came during the hold, same socket", false, "1-1", "/dev/ttyUSB2"},
  };
  for (const TRow& R : Rows) {
    SCOPED_TRACE(R.What);
    Plug("ttyUSB0", "1-1", "0001");
    if (R.TwinAtOpen) Plug("ttyUSB1", "1-2", "0001");
    TPortIdentity Id = IdentityOf("/dev/ttyUSB0");
    if (!R.TwinAtOpen) Plug("ttyUSB1", "1-2", "0001");
    EXPECT_EQ(Find(Id), O("/dev/ttyUSB0"));
    Pull("1-1", {"ttyUSB0"});
    NoteTwins(Id, Sysfs);  // as the held port does when the line fails
    EXPECT_EQ(Find(Id), std::nullopt) << "the twin plugged in all along";
    Plug("ttyUSB2", R.BackAt, "0001");
    EXPECT_EQ(Find(Id), R.Found);
    PullAll();
  }
  // Back only in the twin's socket once the twin has gone: it cannot be
  // told from the twin, so nothing is taken and the user picks.
  Plug("ttyUSB0", "1-1", "0001");
  Plug("ttyUSB1", "1-2", "0001");
  const TPortIdentity Id = IdentityOf("/dev/ttyUSB0");
  PullAll();
  Plug("ttyUSB0", "1-2", "0001");
  EXPECT_EQ(Find(Id), std::nullopt);
}

// What was opened is told by its descriptor's device number, whatever its
// name points to by then: a pseudo-terminal stands in for the adapter's
// device node, its number entered in a fake /sys/dev/char.
TEST_F(PortIdentity, TheDeviceOfADescriptorIsReadFromItsDeviceNumber) {
  Plug("ttyUSB0", "1-2", "A1");
  Plug("ttyUSB1", "1-3", "B2");
  Write(Bus + "/1-2/manufacturer", "FTDI");
  Write(Bus + "/1-2/product", "FT232R USB UART");
  TPty Pty(TSlaveEnd::kKeptOpen);
  struct stat St;
  ASSERT_EQ(fstat(Pty.Slave(), &St), 0);
  const std::string DevChar = Root.Path() + "/sys/dev/char";
  std::filesystem::create_directories(DevChar);

  // Not in sysfs (as a real pseudo-terminal): its path, known by its name.
  TOpenedDevice Plain = DeviceOfDescriptor(Pty.Slave(), "COM1", DevChar, Sysfs);
  EXPECT_EQ(Plain.description, Pty.SlavePath());
  EXPECT_EQ(Plain.identity, Named("COM1"));

  std::filesystem::create_symlink(
      Bus + "/1-2/1-2:1.0/ttyUSB0",
      DevChar + "/" + std::to_string(major(St.st_rdev)) + ":" + std::to_string(minor(St.st_rdev)));
  TOpenedDevice Usb = DeviceOfDescriptor(Pty.Slave(), "COM1", DevChar, Sysfs);
  EXPECT_EQ(Usb.description, "FTDI FT232R USB UART, USB 0403:6001, serial A1, /dev/ttyUSB0");
  EXPECT_EQ(Usb.identity.serial, "A1");
  EXPECT_EQ(Usb.identity.place, Bus + "/1-2");
}

TEST_F(PortIdentity, OtherPortsAreKnownByTheirName) {
  // A pseudo-terminal behind the port directory: its name, present while the entry leads to one.
  Env["PJCONSOLE_PORT_DIR"] = PortDir;
  TPty First, Second;
  std::filesystem::create_symlink(First.SlavePath(), PortDir + "/COM3");
  const TPortIdentity Id = IdentityOf("COM3");
  EXPECT_EQ(Id, Named("COM3"));
  EXPECT_EQ(Find(Id), O(PortDir + "/COM3"));
  First.CloseMaster();  // its device goes; the entry is left dangling
  EXPECT_EQ(Find(Id), std::nullopt);
  std::filesystem::remove(PortDir + "/COM3");
  EXPECT_EQ(Find(Id), std::nullopt);
  std::filesystem::create_symlink(Second.SlavePath(), PortDir + "/COM3");
  EXPECT_EQ(Find(Id), O(PortDir + "/COM3"));

  // A typed path of a pseudo-terminal: the path.
  EXPECT_EQ(IdentityOf(Second.SlavePath()), Named(Second.SlavePath()));

  // A port built into the machine: its device, whatever COM1 names later.
  Env.clear();
  std::filesystem::create_directories(Root.Path() + "/sys/devices/platform/serial8250/ttyS0");
  std::filesystem::create_directories(Sysfs + "/ttyS0");
  std::filesystem::create_symlink(Root.Path() + "/sys/devices/platform/serial8250/ttyS0",
                                  Sysfs + "/ttyS0/device");
  EXPECT_EQ(IdentityOf("COM1"), Named("/dev/ttyS0"));
}

TEST_F(PortIdentity, AReopenIsQuietUntilThePortIsBackAndFreeAndLeavesAnOpenLinkAlone) {
  TEnvVar Dir("PJCONSOLE_PORT_DIR", PortDir.c_str());
  TMainQueue Main;
  TSerialLink Link(Main.Poster()), Other(Main.Poster());
  TPty Back;
  Link.CommPort = "COM3";
  const TPortIdentity Id = PortIdentityOf("COM3");
  EXPECT_FALSE(ReopenPortByIdentity(Link, Id));  // away

  std::filesystem::create_symlink(Back.SlavePath(), PortDir + "/COM3");
  Other.CommPort = Back.SlavePath();
  ASSERT_TRUE(Other.OpenPort());
  EXPECT_FALSE(ReopenPortByIdentity(Link, Id));  // held by another opener: no error
  EXPECT_FALSE(Link.WritePort("x", 1));          // and nothing held
  Other.ClosePort();

  ASSERT_TRUE(ReopenPortByIdentity(Link, Id));
  EXPECT_EQ(Link.CommPort, "COM3");
  EXPECT_FALSE(ReopenPortByIdentity(Link, Id));  // open already: left as it was
  ASSERT_TRUE(Link.WritePort("\x02", 1));
  EXPECT_EQ(Back.Receive(1), TBytes{0x02});
  Link.ClosePort();
}

}  // namespace

/*
 * Checks how ResolvePortName turns a port name into a path, or into nullopt when nothing matches.
 * The fixture builds a throwaway directory tree and passes the resolver a lookup into a map and a
 * sysfs path, so its tests depend on neither the real environment nor the machine's ports.
 * Together the tests pin the order of sources: a name with a slash is kept as it is, then a set
 * port directory decides alone, then the user's assignments, then the ports counted in sysfs. The
 * last test calls the one-argument form against the process environment.
 */
#include "port_names.h"

#include "link_fixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace {

// A fake /sys/class/tty, a fake HOME with an XDG config dir, and a port dir.
class PortNames : public ::testing::Test {
 protected:
  TTempDir Root;
  std::string Sysfs, Home, Xdg, PortDir;
  // Empty at the start of each test, so a variable counts as unset until the test assigns it.
  std::map<std::string, std::string> Env;

  void SetUp() override {
    // With an empty root the paths below would start at "/", and Sysfs would name the real
    // /sys/class/tty.
    ASSERT_FALSE(Root.Path().empty());
    Sysfs = Root.Path() + "/sys/class/tty";
    Home = Root.Path() + "/home";
    Xdg = Root.Path() + "/xdg";
    PortDir = Root.Path() + "/ports";
    for (const char* D :
         {"ttyS0", "ttyS1", "ttyS2", "ttyS10", "ttyUSB1", "ttyUSB0", "ttyACM0", "ttyAMA0"})
      Tty(D, true);
    // Without a device link these must not be counted: if ttyS3 were, it would become COM8 and
    // push ttyS10 to COM9.
    for (const char* D : {"tty0", "console", "ttyS3", "ptmx"}) Tty(D, false);
    std::filesystem::create_directories(Home + "/.config/pjconsole/ports");
    std::filesystem::create_directories(Xdg + "/pjconsole/ports");
    std::filesystem::create_directories(PortDir);
  }

  // A tty entry; with a device link when Device.
  void Tty(const std::string& Name, bool Device) {
    std::filesystem::create_directories(Sysfs + "/" + Name);
    if (Device) {
      // The link's target is never created, so a port has to count by the link itself, not by what
      // it leads to.
      ASSERT_EQ(::symlink("../../../devices/x", (Sysfs + "/" + Name + "/device").c_str()), 0);
    }
  }

  std::optional<std::string> Resolve(const std::string& Name) {
    return ResolvePortName(
        Name,
        [this](const char* Var) -> std::optional<std::string> {
          // A missing variable gives nullopt and an empty one gives "", so tests can tell the two
          // apart.
          auto It = Env.find(Var);
          if (It == Env.end()) return std::nullopt;
          return It->second;
        },
        Sysfs);
  }
};

using O = std::optional<std::string>;

TEST_F(PortNames, ComNamesCountSerialPortsUsbFirstInNumericOrder) {
  Env["HOME"] = Home;
  // The USB ports are created as 1, then 0, yet COM1 is ttyUSB0, so numbers follow sorted names.
  // The last entry passes its length, 6, to keep the NUL; otherwise it would be plain COM1 and
  // resolve.
  const std::vector<std::pair<std::string, O>> Table = {
      {"COM1", "/dev/ttyUSB0"},
      {"COM2", "/dev/ttyUSB1"},
      {"COM3", "/dev/ttyACM0"},
      {"COM4", "/dev/ttyAMA0"},
      {"COM5", "/dev/ttyS0"},
      {"COM6", "/dev/ttyS1"},
      {"COM7", "/dev/ttyS2"},
      {"COM8", "/dev/ttyS10"},  // natural order: ttyS2 before ttyS10
      {"COM9", std::nullopt},   // ttyS3 has no device behind it
      {"com3", "/dev/ttyACM0"},
      {"cOm1", "/dev/ttyUSB0"},
      {"COM0", std::nullopt},
      {"COM01", std::nullopt},
      {"COM", std::nullopt},
      {"COMx", std::nullopt},
      {"COM1x", std::nullopt},
      {" COM1", std::nullopt},
      {"COM1 ", std::nullopt},
      {"xCOM1", std::nullopt},
      {"COM-1", std::nullopt},
      {"COM+1", std::nullopt},
      {"COM99999999999999999999999", std::nullopt},
      {"ttyS0", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {std::string("COM1\0x", 6), std::nullopt},
  };
  for (const auto& [Name, Want] : Table) EXPECT_EQ(Resolve(Name), Want) << "name '" << Name << "'";
}

TEST_F(PortNames, PathsAreTakenAsTheyStand) {
  for (bool WithPortDir : {false, true}) {
    if (WithPortDir) Env["PJCONSOLE_PORT_DIR"] = PortDir;
    for (const char* P : {"/dev/ttyUSB0", "/no/such/thing", "./COM1", "../COM1", "COM1/"})
      EXPECT_EQ(Resolve(P), O(P)) << P;
  }
}

TEST_F(PortNames, PortDirIsTheOnlySourceWhenSet) {
  Env["PJCONSOLE_PORT_DIR"] = PortDir;
  Env["HOME"] = Home;
  ASSERT_EQ(::symlink("/dev/null", (Home + "/.config/pjconsole/ports/COM1").c_str()), 0);
  // The expected result is the entry's own path, not the link's target /dev/pts/7.
  ASSERT_EQ(::symlink("/dev/pts/7", (PortDir + "/COM3").c_str()), 0);
  EXPECT_EQ(Resolve("COM3"), O(PortDir + "/COM3"));
  // Entries that are not there still name that directory's entry, so opening fails;
  // neither the user's assignments nor sysfs are consulted.
  EXPECT_EQ(Resolve("COM1"), O(PortDir + "/COM1"));
  // Here a name need not have the COM form.
  EXPECT_EQ(Resolve("projector"), O(PortDir + "/projector"));
  for (const char* Bad : {"", ".", ".."})
    EXPECT_EQ(Resolve(Bad), std::nullopt) << "'" << Bad << "'";
  // An empty value counts as unset.
  Env["PJCONSOLE_PORT_DIR"] = "";
  EXPECT_EQ(Resolve("COM1"), O(Home + "/.config/pjconsole/ports/COM1"));
}

TEST_F(PortNames, UserAssignmentsComeBeforeSysfs) {
  Env["HOME"] = Home;
  ASSERT_EQ(::symlink("/dev/ttyS0", (Home + "/.config/pjconsole/ports/COM1").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/ttyS1", (Home + "/.config/pjconsole/ports/Projector").c_str()), 0);
  // A link to an unplugged adapter is still the user's choice: no fall-through to another port.
  ASSERT_EQ(::symlink("/dev/ttyUSB9", (Home + "/.config/pjconsole/ports/COM2").c_str()), 0);
  EXPECT_EQ(Resolve("COM1"), O(Home + "/.config/pjconsole/ports/COM1"));
  EXPECT_EQ(Resolve("Projector"), O(Home + "/.config/pjconsole/ports/Projector"));
  EXPECT_EQ(Resolve("COM2"), O(Home + "/.config/pjconsole/ports/COM2"));
  // Assigned names don't shift the count: COM3 is still the third sysfs port.
  EXPECT_EQ(Resolve("COM3"), O("/dev/ttyACM0"));
  EXPECT_EQ(Resolve("Other"), std::nullopt);

  // XDG_CONFIG_HOME replaces ~/.config when set and absolute.
  Env["XDG_CONFIG_HOME"] = Xdg;
  ASSERT_EQ(::symlink("/dev/ttyS2", (Xdg + "/pjconsole/ports/COM2").c_str()), 0);
  // HOME is still set and its COM1 link still exists, but that directory is no longer searched.
  EXPECT_EQ(Resolve("COM1"), O("/dev/ttyUSB0"));
  EXPECT_EQ(Resolve("COM2"), O(Xdg + "/pjconsole/ports/COM2"));
  EXPECT_EQ(Resolve("Projector"), std::nullopt);
  for (const char* Ignored : {"", "relative/xdg"}) {
    Env["XDG_CONFIG_HOME"] = Ignored;
    EXPECT_EQ(Resolve("COM1"), O(Home + "/.config/pjconsole/ports/COM1")) << "'" << Ignored << "'";
  }

  // With neither set, only sysfs is left.
  Env.clear();
  EXPECT_EQ(Resolve("COM1"), O("/dev/ttyUSB0"));
  EXPECT_EQ(Resolve("Projector"), std::nullopt);
}

TEST_F(PortNames, NoSysfsMeansNoComPorts) {
  // Resolve reads Sysfs at each call, so changing it after SetUp takes effect.
  Sysfs = Root.Path() + "/missing";
  EXPECT_EQ(Resolve("COM1"), std::nullopt);
}

TEST(PortNamesProcessEnvironment, UsesTheRealEnvironment) {
  TTempDir Dir;
  // Declared after Dir, so it is destroyed before the directory it names.
  TEnvVar PortDir("PJCONSOLE_PORT_DIR", Dir.Path().c_str());
  EXPECT_EQ(ResolvePortName("COM3"), O(Dir.Path() + "/COM3"));
  EXPECT_EQ(ResolvePortName(".."), std::nullopt);
}

}  // namespace

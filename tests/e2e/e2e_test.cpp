// The real console window against the real simulated projector: what a
// technician sees on the screen, end to end.

#include <QComboBox>
#include <QPushButton>
#include <QStringList>

#include <signal.h>

#include "console_texts.h"
#include "form_fixture.h"
#include "sim_process.h"

namespace {

constexpr int kWait = 15000;  // upper bound of any expected event (sanitizer builds are slow)

// How the console reaches pjsim: its pseudo-terminal, or its TCP port
// (no pseudo-terminal at all) through COM1 pinned to tcp://127.0.0.1:PORT.
enum class TVia { kPty, kTcp };

// pjsim serving COM1 in a private port directory, and the console on it.
class Session {
 public:
  explicit Session(std::vector<std::string> simArgs, TVia via = TVia::kPty)
      : via_(via), sim(WithPort(std::move(simArgs), dir, via)), form(dir) {}

  // Starts the console once the simulator's link is in place; true when it
  // connected and the window is shown.
  bool Start() {
    if (via_ == TVia::kPty && sim.PortDir() != dir.Path()) return false;
    if (via_ == TVia::kTcp) dir.Add("COM1", sim.NextLine().value_or(""));
    form.Start();
    form.Show();
    return PumpUntil([] { return Connected; }, kWait);
  }

  // The pane's lines, once it holds at least `count` of them (or time is up).
  QStringList Lines(int count) {
    QStringList lines;
    PumpUntil(
        [&] {
          lines = form.Pane().split('\n', Qt::SkipEmptyParts);
          return lines.size() >= count;
        },
        kWait);
    return lines;
  }

  TVia via_;
  TPortDir dir;
  simtest::TSimProcess sim;
  TFormFixture form;

 private:
  static std::vector<std::string> WithPort(std::vector<std::string> args, const TPortDir& d,
                                           TVia via) {
    if (via == TVia::kTcp)
      args.insert(args.end(), {"--tcp", "127.0.0.1:0", "--no-pty"});
    else
      args.insert(args.end(), {"--port-dir", d.Path(), "--name", "COM1"});
    return args;
  }
};

class Via : public ::testing::TestWithParam<TVia> {};
INSTANTIATE_TEST_SUITE_P(EndToEnd, Via, ::testing::Values(TVia::kPty, TVia::kTcp),
                         [](const auto& Info) {
                           return std::string(Info.param == TVia::kPty ? "Pty" : "Tcp");
                         });

TEST(EndToEnd, StartupConnectsToCom1) {
  Session s({});
  ASSERT_TRUE(s.Start()) << s.sim.Log();
  EXPECT_EQ(s.form.Form()->lcom->currentText(), "COM1");
  EXPECT_TRUE(PumpUntil([&] { return s.form.Panel(0) == console_texts::kConnected; }, kWait));
  ASSERT_EQ(s.form.boxes.boxes.size(), 1u);  // the startup message only, no error box
  EXPECT_TRUE(s.form.boxes.boxes[0].text.startsWith(console_texts::kStartupText.left(16)));
  // The console really holds the simulator's terminal: nobody else gets it.
  EXPECT_NE(TryOpen("COM1"), "");
}

// The buttons in the order a technician would press them, and every reply in
// the pane in that order, as the projector moves from standby to on.
TEST_P(Via, ButtonsShowTheProjectorsReplies) {
  Session s({"--warmup-ms", "300"}, GetParam());
  ASSERT_TRUE(s.Start()) << s.sim.Log();
  TForm1* f = s.form.Form();
  QStringList expected;
  auto press = [&](QPushButton* b, const char* line) {
    b->click();
    expected << line;
    const QStringList got = s.Lines(static_cast<int>(expected.size()));
    EXPECT_EQ(got, expected) << "after " << b->text().toStdString() << "\n" << s.sim.Log();
  };
  press(f->Button2, " A2 10 01 60 02 02 0D 24");  // PICTURE MUTE ON in standby
  press(f->Button1, " A2 12 01 60 02 02 0D 26");  // SOUND MUTE ON in standby
  press(f->Button6, " 22 01 01 60 00 84");        // off while off
  press(f->Button5, " 22 00 01 60 00 83");        // on
  ASSERT_TRUE(s.sim.WaitFor("state on", kWait)) << s.sim.Log();
  press(f->Button2, " 22 10 01 60 00 93");
  press(f->Button3, " 22 11 01 60 00 94");
  press(f->Button4, " 22 13 01 60 00 96");
  // Each button sent exactly its packet.
  ASSERT_TRUE(s.sim.WaitFor("tx 22 13 01 60 00 96", kWait)) << s.sim.Log();
  const std::string log = s.sim.Log();
  for (const char* frame :
       {"rx 02 10 00 00 00 12", "rx 02 12 00 00 00 14", "rx 02 01 00 00 00 03",
        "rx 02 00 00 00 00 02", "rx 02 11 00 00 00 13", "rx 02 13 00 00 00 15"}) {
    EXPECT_NE(log.find(frame), std::string::npos) << frame << "\n" << log;
  }
  EXPECT_EQ(log.find("skip"), std::string::npos) << log;
  EXPECT_EQ(log.find("bad checksum"), std::string::npos) << log;
}

// A pause inside a reply longer than the link's 25 ms read interval splits it
// into two lines (a wide pause, so a loaded machine cannot close it).
TEST_P(Via, SplitReplyGivesTwoLines) {
  Session s({"--split-ms", "300"}, GetParam());
  ASSERT_TRUE(s.Start()) << s.sim.Log();
  s.form.Form()->Button5->click();
  EXPECT_EQ(s.Lines(2), (QStringList{" 22 00 01", " 60 00 83"})) << s.sim.Log();
}

TEST(EndToEnd, SimulatorGoneMidSession) {
  Session s({});
  ASSERT_TRUE(s.Start()) << s.sim.Log();
  TForm1* f = s.form.Form();
  f->Button6->click();
  ASSERT_EQ(s.Lines(1), QStringList{" 22 01 01 60 00 84"});
  const std::size_t boxes = s.form.boxes.boxes.size();

  s.sim.Signal(SIGKILL);  // the line hangs up under the open port
  ASSERT_EQ(s.sim.Wait(kWait), 128 + SIGKILL);
  // Its name goes too: a pseudo-terminal another process opens next may get
  // the same number, and a name that leads to a port again is taken back.
  s.dir.Remove("COM1");
  PumpFor(1500);
  f->Button5->click();  // sending into a dead line is no error either
  PumpFor(1500);

  EXPECT_EQ(s.form.boxes.boxes.size(), boxes) << "no error box";
  EXPECT_TRUE(f->isVisible());
  EXPECT_EQ(s.form.Pane().split('\n', Qt::SkipEmptyParts), QStringList{" 22 01 01 60 00 84"});
  EXPECT_FALSE(Connected);  // the line failed: the status says so, without a box
  EXPECT_EQ(s.form.Panel(0), console_texts::kNotConnected);
}

}  // namespace

int main(int argc, char** argv) { return FormTestMain(argc, argv); }

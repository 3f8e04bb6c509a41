// The console holding a network port whose far end is rude: the real window
// (offscreen) against peers that close, reset, send Telnet options and go,
// close during a hundred presses, or keep closing at once; and Debian's
// ser2net refusing a second client. Whatever the peer does: no signal ends
// the program, no box, "not connected...", and the port is taken back as a
// lost network port is, without the status flapping.

#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <thread>

#include "form_fixture.h"
#include "test_net.h"
#include "test_rude_peer.h"
#include "test_ser2net.h"

using namespace std::chrono_literals;

namespace {

const QString kConnected = QStringLiteral("connected!");
const QString kNotConnected = QStringLiteral("not connected...");
const QString kStartupText =
    QStringLiteral("Тестовая утилита для NEC Projector VTxx-LTxx\nАвтор: Ворнилаев");

// The share of 10 ms samples over ms in which the status read "connected!".
double ConnectedShare(TFormFixture& f, int ms) {
  int samples = 0, connected = 0;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    ++samples;
    if (f.Panel(0) == kConnected) ++connected;
  });
  look.start(10);
  PumpFor(ms);
  return samples ? static_cast<double>(connected) / samples : 0;
}

// A hundred presses of "on", a millisecond apart, while the window handles
// nothing else (as when it is busy): a hang-up the link has raised meanwhile
// is not seen yet, so the presses reach a link whose peer is gone.
void PressOnAHundredTimes(TForm1* form) {
  for (int i = 0; i < 100; ++i) {
    form->Button5->click();
    std::this_thread::sleep_for(1ms);
  }
}

struct TRudeCase {
  TRudePeer::TKind kind;
  const char* scheme;
};

void PrintTo(const TRudeCase& c, std::ostream* os) {
  *os << TRudePeer::Name(c.kind) << "_" << c.scheme;
}

class RudePeer : public ::testing::TestWithParam<TRudeCase> {};

INSTANTIATE_TEST_SUITE_P(Table, RudePeer,
                         ::testing::Values(TRudeCase{TRudePeer::kAcceptsAndCloses, "tcp"},
                                           TRudeCase{TRudePeer::kTelnetOptionsThenCloses,
                                                     "rfc2217"},
                                           TRudeCase{TRudePeer::kResetsMidStream, "tcp"},
                                           TRudeCase{TRudePeer::kClosesDuringPresses, "tcp"},
                                           TRudeCase{TRudePeer::kClosesDuringPresses, "rfc2217"}),
                         [](const auto& info) {
                           return std::string(TRudePeer::Name(info.param.kind)) + "_" +
                                  info.param.scheme;
                         });

// COM1 pinned to the peer, a hundred presses of "on" from the first moment.
TEST_P(RudePeer, AHundredPressesNeitherEndTheProgramNorShowABoxAndTheStatusReadsNotConnected) {
  TRudePeer peer(GetParam().kind);
  TPortDir dir;
  dir.Add("COM1", peer.Url(GetParam().scheme));
  TFormFixture f(dir);
  TForm1* form = f.Start();
  // Held, if only for a moment: the startup message's loop may have seen a
  // first hang-up already, and the port been taken back at once (or not yet).
  PumpUntil([] { return Connected; }, 3000);
  PressOnAHundredTimes(form);
  f.Show();
  // A peer that goes after a few packets is taken back at once and may hold
  // that connection a while before it goes again.
  EXPECT_TRUE(PumpUntil([&] { return !Connected && f.Panel(0) == kNotConnected; }, 10000));
  EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText})) << "no box";
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM1")) << "the choice stays";
}

// A peer that accepts and closes at once (a stale session, a server busy
// with another client): tried at once, then more and more rarely, so over
// 20 s it sees a few connects and the status reads "not connected..."
// nearly all the time. Before, a connect every second or two and the status
// changing with each.
TEST(HeldNetworkPort, APeerThatClosesAtOnceNeverMakesTheStatusFlap) {
  TRudePeer peer(TRudePeer::kAcceptsAndCloses);
  TPortDir dir;
  dir.Add("COM1", peer.Url());
  TFormFixture f(dir);
  f.Start();
  f.Show();
  const int before = peer.Connects();  // the start-up probe's and the open's
  const double share = ConnectedShare(f, 20000);
  const int connects = peer.Connects() - before;
  std::printf("a peer closing at once, 20 s: %d connects after the open, \"connected!\" %.1f%%\n",
              connects, 100 * share);
  // At once, then after 2, 4 and 8 s: four; a slow machine may add one.
  // Each may read "connected!" for a moment, longer on a loaded machine
  // (5 % seen); flapping read it half the time.
  EXPECT_LE(connects, 5);
  EXPECT_LT(share, 0.15);
  EXPECT_EQ(f.Panel(0), kNotConnected);
  EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText}));
}

// Debian's ser2net serves one client; a second is let in and put out again
// (with Telnet's options first when it speaks RFC 2217). The console, the
// second, reads "not connected..." without a box and takes the port once
// the first client leaves.
TEST(HeldNetworkPort, Ser2netBusyWithAnotherClientIsTakenOnceItIsFree) {
  for (TSer2net::TMode mode : {TSer2net::kRaw, TSer2net::kRfc2217}) {
    SCOPED_TRACE(mode == TSer2net::kRaw ? "raw" : "rfc2217");
    TPty line{TSlaveEnd::kKeptOpen};
    TSer2net server(mode, line.SlavePath(), "19200n81");
    ASSERT_TRUE(server.Ready()) << server.Log();
    auto first = std::make_unique<TSerialLink>([](std::function<void()>) {});
    first->CommPort = server.Url();
    ASSERT_TRUE(first->OpenPort());
    std::this_thread::sleep_for(300ms);  // ser2net has the device open for it

    TPortDir dir;
    dir.Add("COM1", server.Url());
    TFormFixture f(dir);
    TForm1* form = f.Start();
    PressOnAHundredTimes(form);
    f.Show();
    EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == kNotConnected; }, 5000));
    EXPECT_LT(ConnectedShare(f, 3000), 0.25);  // a moment per connect; flapping is half
    EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText}));

    first.reset();  // the other client leaves
    ASSERT_TRUE(PumpUntil([&] { return f.Panel(0) == kConnected; }, 40000)) << server.Log();
    line.Drain(300ms);
    form->Button5->click();
    EXPECT_EQ(line.Receive(6), (TBytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  }
}

}  // namespace

int main(int argc, char** argv) { return FormTestMain(argc, argv); }

// Startup: the ports listed and opened, the greeting, the first error box.
#include "console_fixture.h"

#include <termios.h>

using namespace std::chrono_literals;

namespace {

TEST(Startup, ListsOpenablePortsConnectsFirstAndGreetsBeforeTheWindow) {
  TPty com3{PumpEvents}, com4{PumpEvents}, com5{PumpEvents};
  TPortDir dir;
  dir.Add("COM3", com3.SlavePath());
  dir.Add("COM4", com4.SlavePath());
  dir.Add("COM5", com5.SlavePath());
  const std::string file = dir.Path() + "/plain";
  std::ofstream(file) << "x";
  dir.Add("COM7", file);  // opens, but is no port
  setenv("PJCONSOLE_PORT_DIR", dir.Path().c_str(), 1);
  TSerialLink holder([](std::function<void()>) {});  // another program holds COM4
  holder.CommPort = "COM4";
  ASSERT_TRUE(holder.OpenPort());
  termios found{};  // a probed port is given back with its own line settings
  ASSERT_EQ(::tcgetattr(com5.Master(), &found), 0);
  ASSERT_NE(::cfgetospeed(&found), B19200);

  TFormFixture f(dir);
  TForm1* form = f.Start();
  termios left{};
  ASSERT_EQ(::tcgetattr(com5.Master(), &left), 0);
  EXPECT_EQ(::cfgetospeed(&left), ::cfgetospeed(&found));
  EXPECT_EQ(left.c_cflag, found.c_cflag);
  EXPECT_EQ(left.c_lflag, found.c_lflag);
  EXPECT_EQ(left.c_iflag, found.c_iflag);

  EXPECT_EQ(Items(form->lcom), QStringList({"COM3", "COM5"}));
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM3"));
  EXPECT_TRUE(Connected);
  EXPECT_EQ(TryOpen("COM3"), link_texts::kOpenFailed);  // held by the console
  EXPECT_EQ(TryOpen("COM5"), "");                       // probed and released
  EXPECT_EQ(OpenDescriptorsOn(file), 0);
  EXPECT_TRUE(f.Pane().isEmpty());

  ASSERT_EQ(f.boxes.boxes.size(), 1u);
  const TBoxRecord& box = f.boxes.boxes[0];
  ExpectBox(box, kStartupText, QMessageBox::NoIcon);
  EXPECT_TRUE(box.okIsDefault);
  EXPECT_TRUE(box.okIsEscape);
  EXPECT_TRUE(box.modal);
  EXPECT_FALSE(box.windowVisible);

  f.Show();
  EXPECT_EQ(f.Panel(0), console_texts::kNotConnected);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == console_texts::kConnected; }, 5000));
  EXPECT_EQ(f.Panel(1), QString());
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

// Connects to network ports take up to 2 s each when nobody answers; the
// probe does them side by side, so two silent hosts cost one bound, not two.
TEST(Startup, NetworkPortsAreProbedSideBySideWithinOneConnectLimit) {
  TPty com2{PumpEvents};
  TTcpListener lanPort;
  TSilentHost silent1, silent5;
  TPortDir dir;
  dir.Add("COM1", silent1.Url());
  dir.Add("COM2", com2.SlavePath());
  dir.Add("COM3", "tcp://projector.invalid:7142");
  dir.Add("COM4", lanPort.Url());
  dir.Add("COM5", "rfc2217" + silent5.Url().substr(3));
  dir.Add("COM6", "tcp://127.0.0.1:" + std::to_string(FreePort()));

  TFormFixture f(dir);
  const auto start = std::chrono::steady_clock::now();
  TForm1* form = f.Start();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("start-up with 4 network names, 2 of them silent: %.3f s\n", took);
  EXPECT_LT(took, 3.5) << "one after the other they take over 4 s";
  EXPECT_EQ(Items(form->lcom), QStringList({"COM2", "COM4"}));
  EXPECT_EQ(form->lcom->currentText(), QStringLiteral("COM2"));
  EXPECT_TRUE(Connected);
  EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText}));
  // The LAN port was really opened and closed again.
  const int probe = lanPort.Accept(1s);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(ReceiveFrom(probe, 1, 5s), std::vector<std::uint8_t>{}) << "closed, nothing sent";
  ::close(probe);
}

// A projector's LAN port that goes away is connected again once it listens
// again, as a pulled adapter is taken back; while it is away and does not
// even answer, every attempt waits off the main thread.
TEST(Startup, ANetworkPortThatGoesAwayIsConnectedAgainWithoutHoldingTheWindow) {
  auto lanPort = std::make_unique<TTcpListener>();
  const int port = lanPort->Port();
  TPortDir dir;
  dir.Add("COM1", lanPort->Url());
  TFormFixture f(dir);
  TForm1* form = f.Start();
  f.Show();
  ASSERT_TRUE(Connected);
  int peer = lanPort->Accept(5s);  // the probe's, closed again
  CloseSocket(peer);
  peer = lanPort->Accept(5s);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(SendTo(peer, Bytes({0x22, 0x01, 0x01, 0x60, 0x00, 0x84})));
  ASSERT_TRUE(PumpUntil([&] { return f.Pane() == QStringLiteral(" 22 01 01 60 00 84\n"); }, 10000));

  lanPort.reset();  // the projector goes away mid-session
  CloseSocket(peer);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == console_texts::kNotConnected; }, 5000));
  {
    TSilentHost silent(port);  // and comes back as a host that does not answer
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      worst = std::max(worst, clock.elapsed() - last);
      last = clock.elapsed();
    });
    beat.start(10);
    PumpFor(4500);  // two or more attempts of 2 s each
    std::printf("longest stall while the host was silent: %lld ms\n",
                static_cast<long long>(worst));
    EXPECT_LT(worst, 1000) << "an attempt of 2 s ran on the main thread";
    EXPECT_FALSE(Connected);
  }
  TTcpListener back(8, port);  // it listens again
  ASSERT_GT(back.Port(), 0);
  EXPECT_TRUE(PumpUntil([&] { return f.Panel(0) == console_texts::kConnected; }, 10000));
  EXPECT_TRUE(Connected);
  peer = back.Accept(5s);
  ASSERT_GE(peer, 0);
  form->Button5->click();
  EXPECT_EQ(ReceiveFrom(peer, 6, 10s), Bytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(f.Pane(), QStringLiteral(" 22 01 01 60 00 84\n")) << "the pane keeps its lines";
  EXPECT_EQ(f.boxes.Texts(), (std::vector<QString>{kStartupText})) << "no box";
  CloseSocket(peer);
}

TEST(Startup, NoPortShowsTheErrorBeforeTheWindowAndNoGreeting) {
  TPortDir dir;
  TFormFixture f(dir);
  TForm1* form = f.Start();

  ASSERT_EQ(f.boxes.boxes.size(), 1u);
  const TBoxRecord& box = f.boxes.boxes[0];
  ExpectBox(box, kOpenError, QMessageBox::Critical);
  EXPECT_FALSE(box.windowVisible);
  EXPECT_FALSE(Connected);
  EXPECT_EQ(form->lcom->count(), 0);
  EXPECT_EQ(form->lcom->currentText(), QString());

  f.Show();
  EXPECT_TRUE(form->isVisible());
  PumpFor(1300);  // a tick or more
  EXPECT_EQ(f.Panel(0), console_texts::kNotConnected);
  EXPECT_TRUE(f.Pane().isEmpty());
  EXPECT_EQ(f.boxes.boxes.size(), 1u);
}

TEST(Startup, TicksAndRepliesGoOnWhileTheGreetingIsOpen) {
  TPty com3{PumpEvents};
  TPortDir dir;
  dir.Add("COM3", com3.SlavePath());
  TFormFixture f(dir);
  f.boxes.holdMs = 2500;
  QString panelAtClose, paneAtClose;
  f.boxes.onShown = [&](QMessageBox*) { com3.Send(Bytes({0x0A, 0xFF})); };
  f.boxes.onClosing = [&](QMessageBox*) {
    panelAtClose = Form1->Panels[0]->text();
    paneAtClose = Form1->txt1->toPlainText();
  };
  f.Start();
  EXPECT_EQ(panelAtClose, console_texts::kConnected);
  EXPECT_EQ(paneAtClose, QStringLiteral(" 0A FF\n"));
}

}  // namespace

// The serial link on network ports: tcp:// against a loopback listener the
// test holds, rfc2217:// and tcp:// against Debian's ser2net bridging a
// pseudo-terminal, and the Telnet layer on its own.

#include "link_fixture.h"
#include "link_texts.h"
#include "net_port.h"
#include "port_probe.h"
#include "telnet.h"
#include "test_net.h"
#include "test_rfc2217.h"
#include "test_ser2net.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace link_texts;

double SecondsSince(TClock::time_point T) {
  return std::chrono::duration<double>(TClock::now() - T).count();
}

// ---- names ----------------------------------------------------------------

TEST(NetTarget, UrlForms) {
  struct TCase {
    const char* Url;
    bool Valid;
    TNetTarget::TKind Kind;
    const char* Host;
    const char* Port;
  };
  const TCase Table[] = {
      {"tcp://projector.local:7142", true, TNetTarget::kRaw, "projector.local", "7142"},
      {"rfc2217://10.0.0.5:2001", true, TNetTarget::kRfc2217, "10.0.0.5", "2001"},
      {"tcp://[::1]:7142", true, TNetTarget::kRaw, "::1", "7142"},
      {"tcp://h:65535", true, TNetTarget::kRaw, "h", "65535"},
      {"tcp://h:65536", false, TNetTarget::kRaw, "", ""},
      {"tcp://h:0", false, TNetTarget::kRaw, "", ""},
      {"tcp://h:07142", false, TNetTarget::kRaw, "", ""},
      {"tcp://h:", false, TNetTarget::kRaw, "", ""},
      {"tcp://h", false, TNetTarget::kRaw, "", ""},
      {"tcp://:7142", false, TNetTarget::kRaw, "", ""},
      {"tcp://::1:7142", false, TNetTarget::kRaw, "", ""},  // IPv6 needs brackets
      {"tcp://[::1]7142", false, TNetTarget::kRaw, "", ""},
      {"tcp://h:7142/", false, TNetTarget::kRaw, "", ""},
      {"tcp://h:71a2", false, TNetTarget::kRaw, "", ""},
      {"tcp://a b:7142", false, TNetTarget::kRaw, "", ""},
      {"udp://h:7142", false, TNetTarget::kRaw, "", ""},
      {"TCP://h:7142", false, TNetTarget::kRaw, "", ""},
      {"/dev/ttyUSB0", false, TNetTarget::kRaw, "", ""},
  };
  for (const TCase& C : Table) {
    SCOPED_TRACE(C.Url);
    auto T = ParseNetTarget(C.Url);
    ASSERT_EQ(T.has_value(), C.Valid);
    if (!C.Valid) continue;
    EXPECT_EQ(T->kind, C.Kind);
    EXPECT_EQ(T->host, C.Host);
    EXPECT_EQ(T->port, C.Port);
  }
}

TEST(NetTarget, APinnedNameIsASymlinkWhoseTargetIsTheUrl) {
  TTempDir Dir;
  const std::string Com = Dir.Path() + "/COM2";
  ASSERT_EQ(::symlink("rfc2217://server.example:4001", Com.c_str()), 0);
  auto T = NetTargetAt(Com);
  ASSERT_TRUE(T);
  EXPECT_EQ(T->kind, TNetTarget::kRfc2217);
  EXPECT_EQ(T->host, "server.example");
  ASSERT_EQ(::symlink("/dev/ttyUSB0", (Dir.Path() + "/COM3").c_str()), 0);
  EXPECT_FALSE(NetTargetAt(Dir.Path() + "/COM3"));
  EXPECT_FALSE(NetTargetAt(Dir.Path() + "/COM4"));
}

// ---- the Telnet layer -----------------------------------------------------

constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// The settings as they go out once the server agrees: 19200 baud, 8 data
// bits, no parity, one stop bit, no flow control.
const TBytes kSettings{
    IAC, SB, 44, 1, 0, 0,   0x4B, 0, IAC, SE,  // baud rate
    IAC, SB, 44, 2, 8, IAC, SE,                // data size
    IAC, SB, 44, 3, 1, IAC, SE,                // parity: none
    IAC, SB, 44, 4, 1, IAC, SE,                // stop size: 1
    IAC, SB, 44, 5, 1, IAC, SE,                // flow control: none
};

TBytes Concat(std::initializer_list<TBytes> Parts) {
  TBytes Out;
  for (const TBytes& P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

TBytes Answer(TTelnetClient& T, TBytes In) {
  TBytes Reply;
  T.Receive(In.data(), In.size(), Reply);
  return Reply;
}

TEST(Telnet, GreetingOnlyOffersAndTheSettingsWaitForTheServersAgreement) {
  TTelnetClient T(19200, 8);
  EXPECT_EQ(T.Greeting(), (TBytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 44}));
  EXPECT_EQ(Answer(T, {IAC, DO, 0, IAC, WILL, 0}), TBytes{});
  EXPECT_EQ(Answer(T, {IAC, DO, 44}), kSettings) << "agreed: the settings, no second WILL";
  EXPECT_EQ(Answer(T, {IAC, DO, 44}), TBytes{}) << "no new agreement";
  EXPECT_EQ(Answer(T, {IAC, DONT, 44}), (TBytes{IAC, WONT, 44}));
  EXPECT_EQ(Answer(T, {IAC, DO, 44}), Concat({{IAC, WILL, 44}, kSettings})) << "agreed anew";

  TTelnetClient Refused(19200, 8);
  EXPECT_EQ(Answer(Refused, {IAC, DONT, 44}), TBytes{}) << "a refusal asks nothing";
  // A value byte 0xFF is doubled inside the sub-negotiation too; 0 bits asks no data size.
  TTelnetClient Odd(0x0000FF00, 0);
  const TBytes R = Answer(Odd, {IAC, DO, 44});
  const TBytes Baud{IAC, SB, 44, 1, 0, 0, IAC, IAC, 0, IAC, SE};
  EXPECT_NE(std::search(R.begin(), R.end(), Baud.begin(), Baud.end()), R.end());
  const TBytes DataSize{IAC, SB, 44, 2};
  EXPECT_EQ(std::search(R.begin(), R.end(), DataSize.begin(), DataSize.end()), R.end());
}

// What one Receive leaves as data and answers, from a fresh client that has
// sent its greeting.
struct TTelnetCase {
  const char* Name;
  TBytes In;
  TBytes Data;
  TBytes Reply;
};

TEST(Telnet, ReceiveLeavesOnlyTheDevicesBytes) {
  const TTelnetCase Table[] = {
      {"PlainData", {0x22, 0x00, 0x01}, {0x22, 0x00, 0x01}, {}},
      {"DoubledIacIsOneFF", {0x0A, IAC, IAC, 0x0B}, {0x0A, 0xFF, 0x0B}, {}},
      {"AnswersToOurRequestsNeedNoReply", {IAC, DO, 0, IAC, WILL, 0, 0x01}, {0x01}, {}},
      {"OfferedEchoIsRefusedAndSgaTaken",
       {IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 3, IAC, DONT, 1},
       {},
       {IAC, DONT, 1, IAC, DO, 3, IAC, WILL, 3}},
      {"UnknownRequestsRefused", {IAC, DO, 24, IAC, WILL, 31}, {}, {IAC, WONT, 24, IAC, DONT, 31}},
      {"SubNegotiationDroppedWithItsFFs",
       {0x01, IAC, SB, 44, 101, 0, IAC, IAC, 0x4B, 0, IAC, SE, 0x02},
       {0x01, 0x02},
       {}},
      {"OtherCommandsCarryNoData", {0x01, IAC, 241, IAC, 249, 0x02}, {0x01, 0x02}, {}},
      // Before the server agrees to binary a CR is sent as CR NUL.
      {"CrNulBeforeBinaryIsCr", {0x0D, 0x00, 0x0D, 0x0A}, {0x0D, 0x0D, 0x0A}, {}},
      {"CrNulInBinaryIsKept", {IAC, WILL, 0, 0x0D, 0x00}, {0x0D, 0x00}, {}},
      {"RefusedBinaryAcknowledged", {IAC, WONT, 0, IAC, DONT, 0}, {}, {}},
  };
  for (const TTelnetCase& C : Table) {
    SCOPED_TRACE(C.Name);
    TTelnetClient T(19200, 8);
    TBytes Buf = C.In, Reply;
    Buf.resize(T.Receive(Buf.data(), Buf.size(), Reply));
    EXPECT_EQ(Buf, C.Data);
    EXPECT_EQ(Reply, C.Reply);
  }
}

TEST(Telnet, ACommandCutBetweenReadsIsCarriedOver) {
  const TBytes In{0x01, IAC, IAC, IAC, SB, 44, 101, IAC, IAC, IAC, SE, IAC, WILL, 1, 0x02, IAC};
  const TBytes Data{0x01, 0xFF, 0x02};
  const TBytes Reply{IAC, DONT, 1};
  for (std::size_t Cut = 0; Cut <= In.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    TTelnetClient T(19200, 8);
    TBytes A(In.begin(), In.begin() + Cut), B(In.begin() + Cut, In.end()), R;
    A.resize(T.Receive(A.data(), A.size(), R));
    B.resize(T.Receive(B.data(), B.size(), R));
    A.insert(A.end(), B.begin(), B.end());
    EXPECT_EQ(A, Data);
    EXPECT_EQ(R, Reply);
  }
}

// Whatever a server sends, the filter's state and its answers stay bounded,
// and the device's bytes that follow still come through.
TEST(Telnet, StateAndAnswersStayBoundedWhateverTheServerSends) {
  TTelnetClient T(19200, 8);
  // A sub-negotiation of the longest length kept is dropped whole...
  TBytes In{IAC, SB, 44};
  In.insert(In.end(), TTelnetClient::kMaxSubNegotiation - 1, 0x41);
  In.insert(In.end(), {IAC, SE, 0x22});
  TBytes R;
  In.resize(T.Receive(In.data(), In.size(), R));
  EXPECT_EQ(In, TBytes{0x22});
  // ...one that never ends is given up, and the device is heard again.
  In = {IAC, SB, 44};
  In.insert(In.end(), 100000, 0x41);
  In.resize(T.Receive(In.data(), In.size(), R));
  EXPECT_LE(In.size(), 100000 - TTelnetClient::kMaxSubNegotiation + 1);
  TBytes After{0x22, 0x01};
  After.resize(T.Receive(After.data(), After.size(), R));
  EXPECT_EQ(After, (TBytes{0x22, 0x01}));

  // Requests repeated without end get a bounded number of answers.
  const struct {
    const char* Name;
    TBytes Request;
  } Floods[] = {
      {"RefusedOption", {IAC, WILL, 31}},
      {"OurOptionOnAndOff", {IAC, DO, 44, IAC, DONT, 44}},
      {"HisOptionOnAndOff", {IAC, WILL, 3, IAC, WONT, 3}},
  };
  for (const auto& F : Floods) {
    SCOPED_TRACE(F.Name);
    TTelnetClient C(19200, 8);
    TBytes Reply;
    for (int i = 0; i < 100000; ++i) {
      TBytes B = F.Request;
      EXPECT_EQ(C.Receive(B.data(), B.size(), Reply), 0u);
    }
    EXPECT_LE(Reply.size(), TTelnetClient::kMaxAnswers * (3 + kSettings.size()));
    TBytes Data{0x22};
    EXPECT_EQ(C.Receive(Data.data(), Data.size(), Reply), 1u);
  }
}

TEST(Telnet, EscapeDoublesFFAndKeepsCrBareBeforeAndAfterBinaryIsAgreed) {
  TTelnetClient T(19200, 8);
  const TBytes Data{0x02, 0xFF, 0x0D, 0x00, 0xFF, 0x0D, 0x41};
  TBytes Out;
  T.Escape(Data.data(), Data.size(), Out);
  EXPECT_EQ(Out, (TBytes{0x02, 0xFF, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0x0D, 0x41}));
  TBytes In{IAC, DO, 0}, R;
  T.Receive(In.data(), In.size(), R);
  Out.clear();
  T.Escape(Data.data(), Data.size(), Out);
  EXPECT_EQ(Out, (TBytes{0x02, 0xFF, 0xFF, 0x0D, 0x00, 0xFF, 0xFF, 0x0D, 0x41}));
}

// ---- a raw TCP port: the test is the projector's LAN port -----------------

class NetLinkTest : public ::testing::Test {
 protected:
  TMainQueue Main;
  TTcpListener Peer;
  TRecorder Rec;
  TSerialLink Link{Main.Poster()};
  int BaseThreads = BaselineThreadCount();
  int Conn = -1;

  void SetUp() override {
    ASSERT_GT(Peer.Port(), 0) << "no loopback listener";
    Rec.Attach(Link);
    Link.CommPort = Peer.Url();
    Link.BaudRate = 19200;
    Link.Bits = 8;
  }
  void TearDown() override {
    Link.ClosePort();
    CloseSocket(Conn);
  }
  void Open() {
    ASSERT_TRUE(Link.OpenPort());
    Conn = Peer.Accept();
    ASSERT_GE(Conn, 0);
  }
};

TEST_F(NetLinkTest, EveryByteValuePassesBothWaysUnchanged) {
  Open();
  const TBytes All = Iota(256);
  ASSERT_TRUE(Write(Link, All));
  EXPECT_EQ(ReceiveFrom(Conn, All.size()), All);
  ASSERT_TRUE(SendTo(Conn, All));
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= All.size(); }));
  EXPECT_EQ(Rec.Joined(), All);
  EXPECT_EQ(DrainFrom(Conn, 100ms), TBytes{}) << "nothing but the data went out";
}

struct TNetChunkCase {
  const char* Name;
  std::int32_t ReadInterval;
  std::vector<std::pair<std::size_t, int>> Steps;  // bytes in one send, then pause in ms
  std::vector<std::size_t> Expected;
};

void PrintTo(const TNetChunkCase& C, std::ostream* Os) { *Os << C.Name; }

class NetChunking : public NetLinkTest, public ::testing::WithParamInterface<TNetChunkCase> {};

// As on a tty: quiet ends a chunk, TCP segments do not.
INSTANTIATE_TEST_SUITE_P(
    Table, NetChunking,
    ::testing::Values(
        TNetChunkCase{"QuietOf100msSplitsAReply", 25, {{3, 100}, {3, 0}}, {3, 3}},
        TNetChunkCase{"SegmentsBackToBackAreOneChunk", 25, {{2, 0}, {2, 0}, {2, 0}}, {6}},
        // A loaded machine gets room: pauses far below a longer interval.
        TNetChunkCase{"SegmentsWithShortPausesAreOneChunk", 250, {{2, 10}, {2, 10}, {2, 0}}, {6}},
        TNetChunkCase{"FlatOutCutAt2048", 250, {{5000, 0}}, {2048, 2048, 904}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_P(NetChunking, ChunksFollowTheQuietIntervalNotTheSegments) {
  const TNetChunkCase& C = GetParam();
  Link.ReadInterval = C.ReadInterval;
  Open();
  std::size_t Total = 0;
  std::uint8_t Next = 0;
  for (const auto& [N, Pause] : C.Steps) {
    TBytes B(N);
    for (auto& X : B) X = Next++;
    Total += N;
    ASSERT_TRUE(SendTo(Conn, B));
    std::this_thread::sleep_for(std::chrono::milliseconds(Pause));
  }
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= Total; }));
  Main.PumpFor(std::chrono::milliseconds(2 * C.ReadInterval + 50));
  std::vector<std::size_t> Sizes;
  for (const auto& Ch : Rec.Chunks) Sizes.push_back(Ch.size());
  EXPECT_EQ(Sizes, C.Expected);
  TBytes All = Rec.Joined();
  for (std::size_t i = 0; i < All.size(); ++i) ASSERT_EQ(All[i], static_cast<std::uint8_t>(i)) << i;
}

TEST_F(NetLinkTest, PeerClosingMidStreamDeliversWhatCameThenHangsUpOnceWithoutSpinning) {
  Open();
  ASSERT_TRUE(SendTo(Conn, {0x22, 0x00, 0x01}));
  CloseSocket(Conn);
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Hangups > 0; }));
  ASSERT_EQ(Rec.Chunks.size(), 1u);
  EXPECT_EQ(Rec.Chunks[0], (TBytes{0x22, 0x00, 0x01}));
  // The reader has ended; the writer waits for work. Nothing keeps waking.
  EXPECT_TRUE(Main.PumpUntil([&] { return ThreadCount() == BaseThreads + 1; }, 5s));
  timespec Before, After;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &Before);
  Main.PumpFor(300ms);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &After);
  const double Cpu = static_cast<double>(After.tv_sec - Before.tv_sec) +
                     static_cast<double>(After.tv_nsec - Before.tv_nsec) / 1e9;
  EXPECT_LT(Cpu, 0.1);
  EXPECT_EQ(Rec.Hangups, 1);
  Link.ClosePort();
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
}

TEST_F(NetLinkTest, CloseDoesNotWaitForAPeerThatNeverReads) {
  Open();
  // Far more than the socket buffers on both sides hold: the writer blocks.
  const TBytes Big(65535, 0x5A);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(Write(Link, Big));
  std::this_thread::sleep_for(200ms);
  const int Fds = OpenFdCount();
  {
    TWatchdog Dog("ClosePort on a peer that never reads", 20s);
    const auto T = TClock::now();
    Link.ClosePort();
    EXPECT_LT(SecondsSince(T), 1.0);
  }
  EXPECT_EQ(OpenFdCount(), Fds - 2) << "socket and eventfd released";
  EXPECT_EQ(ThreadCountDownTo(BaseThreads), BaseThreads);
  // The peer is reset rather than left waiting behind the unsent bytes: it
  // reads what had reached it, then the reset (after a plain close it would
  // read all the system still held for it, then the end of the stream).
  std::uint8_t B[65536];
  ssize_t N = 0;
  std::size_t Got = 0;
  const auto End = TClock::now() + 10s;
  while (TClock::now() < End) {
    N = ::read(Conn, B, sizeof B);
    if (N > 0) Got += static_cast<std::size_t>(N);
    if (N == 0 || (N < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (N < 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(N < 0 && errno == ECONNRESET) << "read " << N << " after " << Got << " bytes";
}

TEST_F(NetLinkTest, AFailedConnectFailsWithinTheBoundAndHoldsNothing) {
  TSilentHost Silent;
  const struct {
    const char* Name;
    std::string Url;
  } Table[] = {
      {"NobodyListens", "tcp://127.0.0.1:" + std::to_string(FreePort())},
      {"NameDoesNotResolve", "tcp://projector.invalid:7142"},
      {"HostDoesNotAnswer", Silent.Url()},
      {"HostDoesNotAnswerRfc2217", "rfc2217" + Silent.Url().substr(3)},
  };
  for (const auto& C : Table) {
    SCOPED_TRACE(C.Name);
    Link.CommPort = C.Url;
    const int Fds = OpenFdCount();
    const auto T = TClock::now();
    EXPECT_EQ(OpenError(Link), kOpenFailed);
    const double S = SecondsSince(T);
    std::printf("%s: failed after %.3f s\n", C.Name, S);
    EXPECT_LT(S, 3.5) << "the bound is 2 s";
    EXPECT_EQ(OpenFdCount(), Fds);
    EXPECT_FALSE(Link.WritePort(nullptr, 0)) << "the link stays closed";
  }
}

TEST_F(NetLinkTest, APinnedNameAndAnIPv6UrlOpenTheNetworkPort) {
  TTempDir Dir;
  TEnvVar PortDir("PJCONSOLE_PORT_DIR", Dir.Path().c_str());
  ASSERT_EQ(::symlink(Peer.Url().c_str(), (Dir.Path() + "/COM7").c_str()), 0);
  Link.CommPort = "COM7";
  Open();
  ASSERT_TRUE(Write(Link, {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(ReceiveFrom(Conn, 6), (TBytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  Link.ClosePort();

  // ::1 where the machine has it; Linux without IPv6 refuses the socket.
  const int Probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Probe < 0) GTEST_SKIP() << "no IPv6";
  sockaddr_in6 A{};
  A.sin6_family = AF_INET6;
  A.sin6_addr = in6addr_loopback;
  socklen_t Len = sizeof A;
  ASSERT_EQ(::bind(Probe, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(Probe, 1), 0);
  ASSERT_EQ(::getsockname(Probe, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  Link.CommPort = "tcp://[::1]:" + std::to_string(ntohs(A.sin6_port));
  EXPECT_TRUE(Link.OpenPort());
  Link.ClosePort();
  ::close(Probe);
}

// Only network names are probed here, all at once; the rest are left to the
// caller. Under ThreadSanitizer this is the probe's thread check.
TEST(NetworkProbe, OpensNetworkNamesSideBySideAndLeavesTheRestAlone) {
  TTempDir Dir;
  TEnvVar PortDir("PJCONSOLE_PORT_DIR", Dir.Path().c_str());
  TTcpListener LanPort;
  TSilentHost Silent1, Silent2;
  TPty Pty;
  const std::pair<const char*, std::string> Entries[] = {
      {"COM1", LanPort.Url()},
      {"COM2", Silent1.Url()},
      {"COM3", Pty.SlavePath()},
      {"COM5", "rfc2217" + Silent2.Url().substr(3)},
      {"COM6", "tcp://projector.invalid:7142"},
  };
  for (const auto& [Name, Target] : Entries)
    ASSERT_EQ(::symlink(Target.c_str(), (Dir.Path() + "/" + Name).c_str()), 0);
  const int Threads = BaselineThreadCount();
  const auto T = TClock::now();
  const auto Result = ProbeNetworkPorts({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}, 19200, 8);
  EXPECT_LT(SecondsSince(T), 3.5) << "two silent hosts one after the other take 4 s";
  EXPECT_EQ(Result, (std::vector<std::optional<bool>>{true, false, std::nullopt, std::nullopt,
                                                      false, false}));
  EXPECT_EQ(ThreadCountDownTo(Threads), Threads) << "every probe has ended";
  int Probe = LanPort.Accept(1s);
  EXPECT_GE(Probe, 0) << "COM1 was really opened";
  EXPECT_EQ(ReceiveFrom(Probe, 1, 5s), TBytes{}) << "and closed again";
  CloseSocket(Probe);
}

// ---- a strict RFC 2217 server: settings only after agreement ------------

struct TStrictCase {
  const char* Name;
  std::chrono::milliseconds AgreeAfter;
  bool AsksFirst;
};

void PrintTo(const TStrictCase& C, std::ostream* Os) { *Os << C.Name; }

class StrictServer : public ::testing::TestWithParam<TStrictCase> {
 protected:
  TMainQueue Main;
  TRecorder Rec;
  TSerialLink Link{Main.Poster()};
  const std::vector<std::string> Settings{"SET 1 19200", "SET 2 8", "SET 3 1", "SET 4 1",
                                          "SET 5 1"};
};

INSTANTIATE_TEST_SUITE_P(Table, StrictServer,
                         ::testing::Values(TStrictCase{"AgreesAfterAWhile", 200ms, false},
                                           TStrictCase{"AgreesAtOnce", 0ms, false},
                                           TStrictCase{"AsksBeforeTheClientOffers", 0ms, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The real link against a server that drops sub-negotiation before both
// sides agree: it gets the whole line setting, and again when it agrees anew.
TEST_P(StrictServer, GetsTheSettingsOnceItAgreesAndAgainWhenItAgreesAnew) {
  TStrictRfc2217Server Server(GetParam().AgreeAfter, GetParam().AsksFirst);
  Rec.Attach(Link);
  Link.CommPort = Server.Url();
  Link.BaudRate = 19200;
  Link.Bits = 8;
  ASSERT_TRUE(Link.OpenPort());
  auto Has = [](const std::vector<std::string>& Got, std::size_t N) { return Got.size() >= N; };
  EXPECT_TRUE(Server.WaitFor([&](const auto& S) { return Has(S.Settings(), 5); }));
  Main.PumpFor(100ms);
  EXPECT_EQ(Server.Settings(), Settings) << ::testing::PrintToString(Server.Record());

  Server.Renegotiate();
  EXPECT_TRUE(Server.WaitFor([&](const auto& S) { return Has(S.Settings(), 10); }));
  Main.PumpFor(100ms);
  std::vector<std::string> Twice = Settings;
  Twice.insert(Twice.end(), Settings.begin(), Settings.end());
  const std::vector<std::string> Record = Server.Record();
  EXPECT_EQ(Server.Settings(), Twice) << ::testing::PrintToString(Record);
  for (const std::string& E : Record) EXPECT_EQ(E.rfind("DROPPED", 0), std::string::npos) << E;
  std::printf("the server recorded: %s\n", ::testing::PrintToString(Record).c_str());

  // The data passes both ways around the server's answers.
  const TBytes Packet{0x02, 0xFF, 0x00, 0x0D, 0x00, 0x02};
  ASSERT_TRUE(Write(Link, Packet));
  EXPECT_TRUE(Server.WaitFor([&](const auto& S) { return S.Data().size() >= Packet.size(); }));
  EXPECT_EQ(Server.Data(), Packet);
  Server.Send({0x22, 0xFF, 0x01});
  ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= 3; }));
  Main.PumpFor(100ms);
  EXPECT_EQ(Rec.Joined(), (TBytes{0x22, 0xFF, 0x01}));
  EXPECT_EQ(Rec.Hangups, 0);
  Link.ClosePort();
}

// ---- ser2net: a real device server bridging a pseudo-terminal -------------

class DeviceServer : public ::testing::Test {
 protected:
  TMainQueue Main;
  TPty Pty{TSlaveEnd::kKeptOpen};
  TRecorder Rec;
  TSerialLink Link{Main.Poster()};

  void SetUp() override {
    ASSERT_GE(Pty.Master(), 0) << "no pseudo-terminal";
    Rec.Attach(Link);
    Link.BaudRate = 19200;
    Link.Bits = 8;
    Link.StopBits = 1;
  }
  // Every byte value both ways, 0xFF twice running included; nothing else on the line.
  void ExpectTransparent() {
    TBytes All = Iota(256);
    All.insert(All.end(), {0xFF, 0xFF, 0x0D, 0x00, 0xFF});
    ASSERT_TRUE(Write(Link, All));
    EXPECT_EQ(Pty.Receive(All.size()), All);
    ASSERT_TRUE(Pty.Send(All));
    ASSERT_TRUE(Main.PumpUntil([&] { return Rec.Bytes() >= All.size(); }));
    Main.PumpFor(100ms);
    EXPECT_EQ(Rec.Joined(), All);
    EXPECT_EQ(Pty.Drain(100ms), TBytes{});
  }
};

TEST_F(DeviceServer, Rfc2217AsksTheLineAndEveryByteValuePassesBothWays) {
  // ser2net's own setting of the line: 9600 baud, odd parity, 2 stop bits,
  // hardware flow control.
  TSer2net Server(TSer2net::kRfc2217, Pty.SlavePath(), "9600o82,rtscts");
  ASSERT_TRUE(Server.Ready()) << Server.Log();
  Link.CommPort = Server.Url();
  ASSERT_TRUE(Link.OpenPort());
  // The line settings come through Telnet: wait until they are applied.
  termios T{};
  const auto End = TClock::now() + 10s;
  while (TClock::now() < End) {
    ASSERT_EQ(::tcgetattr(Pty.Slave(), &T), 0);
    if (::cfgetospeed(&T) == B19200 && !(T.c_cflag & (CSTOPB | CRTSCTS))) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(::cfgetospeed(&T), static_cast<speed_t>(B19200));
  EXPECT_FALSE(T.c_cflag & CSTOPB) << "one stop bit";
  EXPECT_FALSE(T.c_cflag & CRTSCTS) << "no flow control";
  // A pseudo-terminal always reads as 8 data bits without parity enable, so
  // the parity asked shows only to the strict server above.
  ExpectTransparent();
  Link.ClosePort();
}

TEST_F(DeviceServer, RawModePassesEveryByteValueAndTheServerSeesTheCloseAtOnce) {
  TSer2net Server(TSer2net::kRaw, Pty.SlavePath(), "19200n81");
  ASSERT_TRUE(Server.Ready()) << Server.Log();
  Link.CommPort = Server.Url();
  ASSERT_TRUE(Link.OpenPort());
  ExpectTransparent();
  // One client at a time: once we close, the server takes the next at once.
  Link.ClosePort();
  Rec.Chunks.clear();
  ASSERT_TRUE(Link.OpenPort());
  ExpectTransparent();
}

}  // namespace

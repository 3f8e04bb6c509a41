// The window with meanings after its reply lines (--explain) and with a
// record of the session (--log): the lines, the record of a session with a
// pulled port, and records that cannot be written while replies go on.

#include <QPushButton>
#include <QTest>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "flat_out.h"
#include "form_fixture.h"
#include "session_record.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;

using TBytes = std::vector<std::uint8_t>;

const TBytes kPowerOnTaken = {0x22, 0x00, 0x01, 0x60, 0x00, 0x83};
const TBytes kSoundMuteOnRefused = {0xA2, 0x12, 0x01, 0x60, 0x02, 0x02, 0x0D, 0x26};
const TBytes kSoundMuteOffFirst = {0x22, 0x13, 0x01};
const TBytes kSoundMuteOffRest = {0x60, 0x00, 0x96};

// The console on COM3, a pseudo-terminal, in a session with `options`.
class Words : public ::testing::Test {
 protected:
  void Begin(const TConsoleOptions& options) {
    record = MakeRecord(options);
    dir.Add("COM3", com3.SlavePath());
    fixture = std::make_unique<TFormFixture>(dir);
    form = fixture->Start(record.get());
    fixture->Show();
    ASSERT_TRUE(PumpUntil([] { return Connected; }));
  }
  void TearDown() override {
    fixture.reset();
    record.reset();
  }
  // The record so far, the program's end included when atEnd.
  std::vector<TRecordLine> Record(const std::string& path, bool atEnd) {
    if (atEnd) form->CloseHeldPort();  // as the program does at its end
    EXPECT_TRUE(record->Drain());
    return ReadRecord(path);
  }

  QStringList Lines() { return fixture->Pane().split('\n', Qt::SkipEmptyParts); }
  // Sends one chunk and waits for its line.
  void Reply(const TBytes& bytes) {
    const int before = static_cast<int>(Lines().size());
    ASSERT_TRUE(com3.Send(bytes));
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() > before; }));
  }
  // Boxes other than the startup message.
  std::vector<TBoxRecord> Notices() {
    std::vector<TBoxRecord> out;
    for (const auto& b : fixture->boxes.boxes) {
      if (!b.text.startsWith(QStringLiteral("Тестовая утилита"))) out.push_back(b);
    }
    return out;
  }

  TPty com3{PumpEvents};
  TPortDir dir;
  TTempDir files{"pjconsole-record"};
  std::unique_ptr<TConsoleRecord> record;
  std::unique_ptr<TFormFixture> fixture;
  TForm1* form = nullptr;
};

// An ACK, a NAK, and a frame split over two chunks, in each mode.
struct TMode {
  const char* name;
  bool explain;
  bool log;
};

class Modes : public Words, public ::testing::WithParamInterface<TMode> {};

TEST_P(Modes, MeaningsFollowTheLinesOnlyWhenAskedFor) {
  TConsoleOptions options;
  options.explain = GetParam().explain;
  if (GetParam().log) options.logPath = files.Path() + "/session.log";
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  ASSERT_NO_FATAL_FAILURE(Reply(kPowerOnTaken));
  ASSERT_NO_FATAL_FAILURE(Reply(kSoundMuteOnRefused));
  ASSERT_NO_FATAL_FAILURE(Reply(kSoundMuteOffFirst));
  ASSERT_NO_FATAL_FAILURE(Reply(kSoundMuteOffRest));
  const QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
  const QStringList hex = {" 22 00 01 60 00 83", " A2 12 01 60 02 02 0D 26", " 22 13 01",
                           " 60 00 96"};
  if (!GetParam().explain) {
    EXPECT_EQ(lines, hex);  // exactly as without any option
  } else {
    const QString gap = QStringLiteral("    ");
    EXPECT_TRUE(lines[0].startsWith(hex[0] + gap)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("POWER ON"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(hex[1] + gap + QStringLiteral("refused SOUND MUTE ON")))
        << lines[1].toStdString();
    EXPECT_TRUE(lines[1].contains(QStringLiteral("power is off"))) << lines[1].toStdString();
    EXPECT_EQ(lines[2], hex[2]);  // half a frame: nothing to say yet
    EXPECT_TRUE(lines[3].startsWith(hex[3] + gap)) << lines[3].toStdString();
    EXPECT_TRUE(lines[3].contains(QStringLiteral("SOUND MUTE OFF"))) << lines[3].toStdString();
  }
  // The window itself is as always.
  EXPECT_EQ(form->toolTip(), QStringLiteral("посылка жестко забита"));
  EXPECT_TRUE(form->txt1->toolTip().isEmpty());
  EXPECT_EQ(form->txt1->geometry(), QRect(8, 8, 193, 130));
  EXPECT_TRUE(Notices().empty());
}

INSTANTIATE_TEST_SUITE_P(Words, Modes,
                         ::testing::Values(TMode{"Default", false, false},
                                           TMode{"RecordOnly", false, true},
                                           TMode{"Explain", true, false},
                                           TMode{"ExplainAndRecord", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An adapter pulled out and put back: the record says so, and the half frame
// from before the loss is not joined to what comes after.
TEST_F(Words, RecordOfASessionWithAPortLostAndTakenBack) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.explain = true;
  options.logPath = path;
  ASSERT_NO_FATAL_FAILURE(Begin(options));

  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(com3.Receive(6), TBytes({0x02, 0x00, 0x00, 0x00, 0x00, 0x02}));
  ASSERT_NO_FATAL_FAILURE(Reply(kPowerOnTaken));
  ASSERT_NO_FATAL_FAILURE(Reply(kSoundMuteOffFirst));

  TPty back{PumpEvents};
  com3.CloseMaster();
  dir.Remove("COM3");
  ASSERT_TRUE(PumpUntil([] { return !Connected; }));
  dir.Add("COM3", back.SlavePath());
  ASSERT_TRUE(PumpUntil([] { return Connected; }));
  ASSERT_TRUE(back.Send(kSoundMuteOffRest));
  ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 3; }));
  EXPECT_FALSE(Lines()[2].contains(QStringLiteral("SOUND MUTE OFF"))) << Lines()[2].toStdString();

  auto lines = Record(path, true);
  EXPECT_EQ(RecordWhats(lines),
            (std::vector<std::string>{"started", "opened", "sent", "received", "received", "lost",
                                      "taken back", "received", "closed"}));
  ASSERT_EQ(lines.size(), 9u);
  lines.erase(lines.begin());  // "started"
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), std::size_t{kRecordFields});
    EXPECT_TRUE(IsRecordTime(line[kTime])) << line[kTime];
    EXPECT_EQ(line[kPort], "COM3");
    EXPECT_EQ(line[kPeriod], "1");
  }
  EXPECT_EQ(lines[1][kHex], "02 00 00 00 00 02");
  EXPECT_EQ(lines[1][kMeaning], "POWER ON");
  EXPECT_EQ(lines[2][kHex], "22 00 01 60 00 83");
  EXPECT_NE(lines[2][kMeaning].find("POWER ON"), std::string::npos) << lines[2][kMeaning];
  EXPECT_EQ(lines[3][kHex], "22 13 01");
  EXPECT_EQ(lines[3][kMeaning], "");
  EXPECT_NE(lines[4][kMeaning], "") << "the truncated frame is said when the line ends";
  EXPECT_EQ(lines[6][kHex], "60 00 96");
  EXPECT_EQ(lines[6][kMeaning].find("SOUND MUTE OFF"), std::string::npos) << lines[6][kMeaning];
  EXPECT_TRUE(Notices().empty());
}

// Another port chosen: what the first left half-read is not joined to what
// the second sends, and the record says which port each event is on.
TEST_F(Words, AnotherPortStartsTheMeaningsAfresh) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.explain = true;
  options.logPath = path;
  TPty com4{PumpEvents};
  dir.Add("COM4", com4.SlavePath());
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  ASSERT_NO_FATAL_FAILURE(Reply(kSoundMuteOffFirst));

  form->lcom->setEditText(QStringLiteral("COM4"));
  form->lcomChange(form->lcom);  // as the selector's change does
  ASSERT_TRUE(Connected);
  ASSERT_TRUE(com4.Send(kSoundMuteOffRest));
  ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 1; }));
  EXPECT_FALSE(Lines()[0].contains(QStringLiteral("SOUND MUTE OFF"))) << Lines()[0].toStdString();
  ASSERT_TRUE(com4.Send(kPowerOnTaken));
  ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 2; }));
  EXPECT_TRUE(Lines()[1].contains(QStringLiteral("POWER ON"))) << Lines()[1].toStdString();

  const auto lines = Record(path, false);
  EXPECT_EQ(RecordWhats(lines), (std::vector<std::string>{"started", "opened", "received", "closed",
                                                          "opened", "received", "received"}));
  std::vector<std::string> ports, periods;
  for (const auto& line : lines) {
    ports.push_back(line.size() > kPort ? line[kPort] : "?");
    periods.push_back(line.size() > kPeriod ? line[kPeriod] : "?");
  }
  EXPECT_EQ(ports, (std::vector<std::string>{"", "COM3", "COM3", "COM3", "COM4", "COM4", "COM4"}));
  EXPECT_EQ(periods, (std::vector<std::string>{"", "1", "1", "1", "2", "2", "2"}));
}

// The record's first line names the program's version; a failed open and a
// press with no port open are recorded as such, and the window is as always.
TEST_F(Words, TheRecordStartsWithTheVersionAndSaysWhatWasNotDone) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.logPath = path;
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  form->lcom->setEditText(QStringLiteral("COM9"));
  EXPECT_THROW(form->lcomChange(form->lcom), ESerialError);  // the error box's message
  EXPECT_FALSE(Connected);
  QTest::mouseClick(form->Button5, Qt::LeftButton);
  EXPECT_EQ(fixture->Panel(1), QStringLiteral("запрос отослан..."));

  const auto lines = Record(path, false);
  ASSERT_EQ(RecordWhats(lines),
            (std::vector<std::string>{"started", "opened", "closed", "not opened", "not sent"}));
  EXPECT_EQ(lines[0][kMeaning].rfind(std::string("pjconsole ") + kProgramVersion + " ", 0), 0u)
      << lines[0][kMeaning];
  EXPECT_NE(lines[0][kMeaning].find("--log " + path), std::string::npos) << lines[0][kMeaning];
  EXPECT_EQ(lines[1][kMeaning], com3.SlavePath());
  EXPECT_EQ(lines[3][kPort], "COM9");
  EXPECT_EQ(lines[3][kPeriod], "2");
  EXPECT_EQ(lines[3][kMeaning], dir.Path() + "/COM9: No such file or directory");
  EXPECT_EQ(lines[4][kPeriod], "");  // no open period
  EXPECT_EQ(lines[4][kHex], "02 00 00 00 00 02");
  EXPECT_EQ(lines[4][kMeaning], "POWER ON: no port is open");
}

// What the line did not take is never "sent": a write that fails on a line
// whose far end is gone, and packets still queued behind a peer that does
// not read when the port is closed.
TEST_F(Words, OnlyWhatTheLineTookIsRecordedAsSent) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.logPath = path;
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  com3.CloseMaster();
  form->Button5Click(form->Button5);  // before the hang-up is handled
  ASSERT_TRUE(PumpUntil([] { return !Connected; }));
  PumpFor(200);
  auto lines = Record(path, false);
  std::vector<std::string> whats = RecordWhats(lines);
  EXPECT_EQ(std::count(whats.begin(), whats.end(), "sent"), 0);
  const auto press = std::find_if(lines.begin(), lines.end(), [](const TRecordLine& l) {
    return l[kHex] == "02 00 00 00 00 02";
  });
  ASSERT_NE(press, lines.end());
  // Refused by the line, or still queued when the loss closed the port.
  EXPECT_TRUE((*press)[kWhat] == "not sent" || (*press)[kWhat] == "dropped at close")
      << (*press)[kWhat];
  EXPECT_EQ((*press)[kPeriod], "1");
}

TEST_F(Words, PacketsQueuedBehindAPeerThatDoesNotReadAreDroppedAtClose) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.logPath = path;
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  // COM3 reads nothing: 128 KiB fill its line and wait behind it.
  std::string big;
  for (int i = 0; i < 32768; ++i) big += "AA ";
  for (int i = 0; i < 4; ++i) SendPacket(big);
  PumpFor(300);
  const auto lines = Record(path, true);
  int sent = 0, dropped = 0;
  for (const auto& line : lines) {
    if (line[kWhat] != "sent" && line[kWhat] != "dropped at close") continue;
    EXPECT_EQ(line[kHex].size(), 32768u * 3 - 1);
    (line[kWhat] == "sent" ? sent : dropped) += 1;
  }
  EXPECT_EQ(sent + dropped, 4);
  EXPECT_GE(dropped, 1);
  EXPECT_EQ(lines.back()[kWhat], "closed");
}

// Another port chosen while the first floods: chunks of the first that were
// on their way are still shown, and recorded under the first port and its
// period, never under the new one.
TEST_F(Words, ChunksOfTheOldPortAreRecordedUnderItAfterAChange) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.logPath = path;
  TPty com4{PumpEvents};
  dir.Add("COM4", com4.SlavePath());
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  // A steady stream, about 30 KB/s: a full chunk every 70 ms or so, few
  // enough for the record's queue to keep every event.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::uint8_t block[64];
    for (std::uint64_t n = 0; !stop; n += sizeof block) {
      for (std::size_t i = 0; i < sizeof block; ++i) block[i] = FlatOutByte(n + i);
      (void)!::write(com3.Master(), block, sizeof block);
      std::this_thread::sleep_for(2ms);
    }
  });
  PumpFor(300);
  // Chunks posted meanwhile wait in the queue while the port changes.
  std::this_thread::sleep_for(200ms);
  form->lcom->setEditText(QStringLiteral("COM4"));
  form->lcomChange(form->lcom);
  stop = true;
  flood.join();
  ASSERT_TRUE(Connected);
  ASSERT_TRUE(com4.Send(kPowerOnTaken));
  ASSERT_TRUE(PumpUntil([&] {
    return fixture->Pane().contains(" 22 00 01 60 00 83\n") ||
           fixture->Pane().endsWith(" 22 00 01 60 00 83");
  }));

  const auto lines = Record(path, false);
  const auto opened4 = std::find_if(lines.begin(), lines.end(), [](const TRecordLine& l) {
    return l[kWhat] == "opened" && l[kPort] == "COM4";
  });
  ASSERT_NE(opened4, lines.end());
  int late = 0, shown = 0;
  for (auto line = lines.begin(); line != lines.end(); ++line) {
    if ((*line)[kWhat] != "received") continue;
    if ((*line)[kPort] == "COM4") {
      EXPECT_EQ((*line)[kPeriod], "2");
      EXPECT_EQ((*line)[kHex], "22 00 01 60 00 83") << "a chunk of COM3 under COM4";
    } else {
      EXPECT_EQ((*line)[kPort], "COM3");
      EXPECT_EQ((*line)[kPeriod], "1");
      late += line > opened4;
    }
    shown += line > opened4;
  }
  EXPECT_GT(late, 0) << "no chunk of COM3 was on its way at the change";
  // The pane, emptied at the change, shows each chunk recorded after it.
  EXPECT_EQ(Lines().size(), shown);
}

// A record that cannot be written: one notice that does not block, and the
// console goes on.
TEST_F(Words, ARecordInAnUnwritablePlaceIsSaidOnceAndTheConsoleGoesOn) {
  TConsoleOptions options;
  options.logPath = files.Path() + "/no/such/dir/session.log";
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  ASSERT_TRUE(PumpUntil([&] { return !Notices().empty(); }));
  for (int i = 0; i < 5; ++i) {
    QTest::mouseClick(form->Button5, Qt::LeftButton);
    ASSERT_NO_FATAL_FAILURE(Reply(kPowerOnTaken));
  }
  PumpFor(500);
  ASSERT_EQ(Notices().size(), 1u);
  const TBoxRecord notice = Notices()[0];
  EXPECT_FALSE(notice.modal);
  EXPECT_TRUE(notice.text.contains(QString::fromStdString(options.logPath)))
      << notice.text.toStdString();
  EXPECT_EQ(Lines().size(), 5);
  EXPECT_TRUE(Connected);
}

// A file size limit stands in for a disk that fills.
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~SizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(Words, ADiskThatFillsWhileRepliesKeepComingLosesNoLineAndIsSaidOnce) {
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.logPath = path;
  ASSERT_NO_FATAL_FAILURE(Begin(options));
  SizeLimit limit(2048);  // the console ignores SIGXFSZ while it records

  // A steady stream of replies, the pane and the record taking each chunk.
  constexpr int kReplies = 200;
  QString expected;
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_TRUE(com3.Send(kPowerOnTaken));
    expected += QStringLiteral(" 22 00 01 60 00 83");
    if (i % 10 == 0) PumpFor(30);
  }
  QString joined;
  ASSERT_TRUE(PumpUntil([&] {
    joined = fixture->Pane().remove('\n');
    return joined.size() >= expected.size();
  }));
  EXPECT_EQ(joined, expected);  // no reply lost from the pane
  ASSERT_TRUE(record->Drain());
  ASSERT_TRUE(PumpUntil([&] { return !Notices().empty(); }));
  PumpFor(500);
  ASSERT_EQ(Notices().size(), 1u);
  EXPECT_FALSE(Notices()[0].modal);
  EXPECT_TRUE(Notices()[0].text.contains(QStringLiteral("File too large")))
      << Notices()[0].text.toStdString();
  EXPECT_LE(std::filesystem::file_size(path), 2048u);
  EXPECT_TRUE(Connected);
  EXPECT_TRUE(form->isVisible());

  // Still answering: a press and its reply after the record ended.
  QTest::mouseClick(form->Button6, Qt::LeftButton);
  EXPECT_EQ(com3.Receive(6), TBytes({0x02, 0x01, 0x00, 0x00, 0x00, 0x03}));
}

}  // namespace

int main(int argc, char** argv) { return FormTestMain(argc, argv); }

// The record of a session against the real simulated projector: each event
// on its own line with the projector's answers in words.

#include <QPushButton>

#include "form_fixture.h"
#include "session_record.h"
#include "sim_process.h"

namespace {

constexpr int kWait = 15000;  // upper bound of any expected event (sanitizer builds are slow)

TEST(EndToEndRecord, EachEventOnItsOwnLineWithTheAnswersInWords) {
  TTempDir files{"pjconsole-record"};
  const std::string path = files.Path() + "/session.log";
  TConsoleOptions options;
  options.explain = true;
  options.logPath = path;
  const auto session = MakeRecord(options);

  TPortDir dir;
  simtest::TSimProcess sim({"--warmup-ms", "300", "--port-dir", dir.Path(), "--name", "COM1"});
  // The simulator has to report this directory before the console starts, or COM1 might not be
  // there to open.
  ASSERT_EQ(sim.PortDir(), dir.Path()) << sim.Log();
  {
    TFormFixture form(dir);
    // The form gets a bare pointer; session is declared outside this block, so it outlives the
    // form.
    form.Start(session.get());
    form.Show();
    ASSERT_TRUE(PumpUntil([] { return Connected; }, kWait)) << sim.Log();
    // The count is the pane's total, not what this click adds. Waiting for the reply keeps the
    // next click from putting its "sent" row ahead of this "received" row.
    auto press = [&](QPushButton* b, int lines) {
      b->click();
      EXPECT_TRUE(PumpUntil(
          [&] { return form.Pane().split('\n', Qt::SkipEmptyParts).size() >= lines; }, kWait))
          << b->text().toStdString() << "\n"
          << sim.Log();
    };
    press(form.Form()->Button1, 1);  // SOUND MUTE ON in standby: refused
    press(form.Form()->Button5, 2);  // on: taken
    const QStringList lines = form.Pane().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(" A2 12 01 60 02 02 0D 26    refused SOUND MUTE ON"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(" 22 00 01 60 00 83    ")) << lines[1].toStdString();
    form.Form()->CloseHeldPort();  // as the program does at its end
  }
  // The file is read back only after the port is closed and Drain succeeds, so "closed" can be
  // expected as the last row.
  ASSERT_TRUE(session->Drain());

  auto record = ReadRecord(path);
  ASSERT_EQ(RecordWhats(record), (std::vector<std::string>{"started", "opened", "sent", "received",
                                                           "sent", "received", "closed"}));
  // With it gone the indexes are 0 opened, 1 sent, 2 received, 3 sent, 4 received, 5 closed.
  record.erase(record.begin());  // "started"
  for (const auto& line : record) {
    ASSERT_EQ(line.size(), std::size_t{kRecordFields});
    EXPECT_TRUE(IsRecordTime(line[kTime])) << line[kTime];
    EXPECT_EQ(line[kPort], "COM1");
  }
  // Equal times pass, since events can share a time stamp.
  EXPECT_LE(record.front()[kTime], record.back()[kTime]);
  EXPECT_EQ(record[1][kHex], "02 12 00 00 00 14");
  EXPECT_EQ(record[1][kMeaning], "SOUND MUTE ON");
  // The last byte is the low byte of the sum of the others: A2+12+01+60+02+02+0D is 126 in hex, so
  // 26.
  EXPECT_EQ(record[2][kHex], "A2 12 01 60 02 02 0D 26");
  EXPECT_EQ(record[2][kMeaning], "refused SOUND MUTE ON: the power is off");
  EXPECT_EQ(record[3][kHex], "02 00 00 00 00 02");
  EXPECT_EQ(record[3][kMeaning], "POWER ON");
  EXPECT_EQ(record[4][kHex], "22 00 01 60 00 83");
  EXPECT_NE(record[4][kMeaning].find("POWER ON"), std::string::npos) << record[4][kMeaning];
  EXPECT_EQ(record[5][kHex], "");
}

}  // namespace

int main(int argc, char** argv) { return FormTestMain(argc, argv); }

// pjsend's command line, port lists and output texts, without a port.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "send_options.h"
#include "send_report.h"

namespace pjsend {
namespace {

using Strings = std::vector<std::string>;

TEST(SendOptions, ReadsOptionsPortsAndCommands) {
  struct TCase {
    const char* name;
    Strings args;
    Strings ports;
    Strings commands;
    std::vector<std::uint8_t> firstPacket;
  };
  const TCase cases[] = {
      {"one port, one named command",
       {"COM1", "power-on"},
       {"COM1"},
       {"power-on"},
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"every kind of port name",
       {"COM3", "/dev/ttyUSB0", "tcp://[fd00::5]:7142", "rfc2217://host:2001", "proj-a",
        "sound-mute-off"},
       {"COM3", "/dev/ttyUSB0", "tcp://[fd00::5]:7142", "rfc2217://host:2001", "proj-a"},
       {"sound-mute-off"},
       {0x02, 0x13, 0x00, 0x00, 0x00, 0x15}},
      {"a packet text by the console's rules",
       {"COM1", "02,12h 0 0 00 14H", "picture-mute-on"},
       {"COM1"},
       {"02,12h 0 0 00 14H", "picture-mute-on"},
       {0x02, 0x12, 0x00, 0x00, 0x00, 0x14}},
      {"a long token keeps its low byte", {"COM1", "0302 8A"}, {"COM1"}, {"0302 8A"}, {0x02, 0x8A}},
      {"a port given twice is served once",
       {"COM1", "COM2", "COM1", "power-off"},
       {"COM1", "COM2"},
       {"power-off"},
       {0x02, 0x01, 0x00, 0x00, 0x00, 0x03}},
      {"options first",
       {"--json", "--timeout", "0.25", "--", "-odd", "power-on"},
       {"-odd"},
       {"power-on"},
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"ports from a file only",
       {"--ports-from=list", "power-on"},
       {},
       {"power-on"},
       {0x02, 0x00, 0x00, 0x00, 0x00, 0x02}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsedOptions r = ParseOptions(c.args);
    ASSERT_EQ(r.what, TParsedOptions::kRun) << r.error;
    EXPECT_EQ(r.options.ports, c.ports);
    Strings names;
    for (const TCommand& command : r.options.commands) names.push_back(command.name);
    EXPECT_EQ(names, c.commands);
    EXPECT_EQ(r.options.commands.at(0).packet, c.firstPacket);
  }

  const TOptions defaults = ParseOptions({"COM1", "power-on"}).options;
  EXPECT_EQ(defaults.timeout, std::chrono::milliseconds(2000));
  EXPECT_FALSE(defaults.json);
  EXPECT_EQ(defaults.jobs, 64);
  const TOptions set =
      ParseOptions({"--json", "--timeout=0.25", "--jobs", "3", "--ports-from", "-", "power-on"})
          .options;
  EXPECT_EQ(set.timeout, std::chrono::milliseconds(250));
  EXPECT_TRUE(set.json);
  EXPECT_EQ(set.jobs, 3);
  EXPECT_EQ(set.portsFrom, "-");
}

TEST(SendOptions, RefusesWhatItCannotRead) {
  struct TCase {
    Strings args;
    const char* error;
  };
  const TCase cases[] = {
      {{}, "no command given"},
      {{"COM1"}, "no command given ('COM1' was read as a port)"},
      {{"COM1", "power-of"}, "no command given ('power-of' was read as a port)"},
      {{"power-on"}, "no port given"},
      {{"COM1", "power-on", "COM2"}, "'COM2' is not a command"},
      {{"COM1", "power-on", "02 0G"}, "'02 0G' is not a command"},
      {{"--verbose", "COM1", "power-on"}, "unknown option '--verbose'"},
      {{"--json=yes", "COM1", "power-on"}, "option --json takes no value"},
      {{"--timeout"}, "option --timeout needs a value"},
      {{"--timeout", "0", "COM1", "power-on"}, "bad value '0' for --timeout"},
      {{"--timeout", "3601", "COM1", "power-on"}, "bad value '3601' for --timeout"},
      {{"--timeout", "2s", "COM1", "power-on"}, "bad value '2s' for --timeout"},
      {{"--timeout", ".", "COM1", "power-on"}, "bad value '.' for --timeout"},
      {{"--jobs", "0", "COM1", "power-on"}, "bad value '0' for --jobs"},
      {{"--jobs", "1001", "COM1", "power-on"}, "bad value '1001' for --jobs"},
      {{"--jobs", "99999999999", "COM1", "power-on"}, "bad value '99999999999' for --jobs"},
      {{"--ports-from="}, "option --ports-from needs a file name"},
      {{"", "power-on"}, "an empty port name"},
      {{"--bad\nline"}, "unknown option '--bad?line'"},
  };
  for (const TCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const TParsedOptions r = ParseOptions(c.args);
    ASSERT_EQ(r.what, TParsedOptions::kError);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
  EXPECT_EQ(ParseOptions({"--help"}).what, TParsedOptions::kHelp);
  EXPECT_EQ(ParseOptions({"-h", "COM1"}).what, TParsedOptions::kHelp);
}

TEST(SendOptions, TellsCommandsFromPorts) {
  for (const char* command : {"power-on", "power-off", "picture-mute-on", "picture-mute-off",
                              "sound-mute-on", "sound-mute-off", "02", "ffh", "\"02\" 00"}) {
    EXPECT_FALSE(CommandPacket(command).empty()) << command;
  }
  for (const char* port : {"COM1", "/dev/ttyS0", "tcp://10.0.0.1:7142", "Power-On", "", " ", "02 x",
                           "h", "02,,03", "projector1"}) {
    EXPECT_TRUE(CommandPacket(port).empty()) << port;
  }
}

TEST(SendOptions, ReadsAPortList) {
  EXPECT_EQ(PortsOfList("COM1\n  tcp://10.0.0.5:7142  \r\n\n# hall B\n\t#off\n/dev/ttyUSB0"),
            (Strings{"COM1", "tcp://10.0.0.5:7142", "/dev/ttyUSB0"}));
  EXPECT_EQ(PortsOfList(""), Strings{});
  Strings ports{"COM1"};
  AddPorts(ports, {"COM2", "COM1", "COM2", "COM3"});
  EXPECT_EQ(ports, (Strings{"COM1", "COM2", "COM3"}));
}

TEST(SendReport, EscapesJsonStrings) {
  EXPECT_EQ(JsonString("COM1"), "\"COM1\"");
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString("\n\t\x01\x7F"), "\"\\n\\t\\u0001\\u007f\"");
  EXPECT_EQ(JsonString("Ошибка открытия порта"), "\"Ошибка открытия порта\"");
  // Bytes that are not UTF-8 (a stray continuation, an overlong form, a
  // surrogate, a cut sequence) each become U+FFFD.
  EXPECT_EQ(JsonString("a\x80z"), "\"a\\ufffdz\"");
  EXPECT_EQ(JsonString("\xC0\xAF"), "\"\\ufffd\\ufffd\"");
  EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(JsonString("\xE2\x82"), "\"\\ufffd\\ufffd\"");
  EXPECT_EQ(JsonString("\xF0\x9F\x93\xBD"), "\"\xF0\x9F\x93\xBD\"");
}

// The texts a report writes, through a temporary file.
std::string Written(bool json, const std::function<void(TReporter&)>& write) {
  std::FILE* f = std::tmpfile();
  {
    TReporter r(f, json, std::chrono::milliseconds(1500));
    write(r);
  }
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

TEST(SendReport, WritesLinesTaggedWithThePort) {
  const std::uint8_t chunk[] = {0x41, 0x22, 0x00, 0x01, 0x60, 0x00, 0x83};
  TReplyDecoder decoder;
  const auto meanings = decoder.Feed(chunk, sizeof chunk);
  TReplyMeaning truncated{};
  truncated.kind = TReplyMeaning::kTruncated;
  truncated.bytes = {0x22};
  truncated.text = "truncated reply: 22";
  const std::vector<std::string> ports{"COM1", "tcp://h:1", "COM3", "COM4", "COM5"};
  const std::vector<TStatus> outcomes{kAllTaken, kRefused, kNoAnswer, kNotOpened, kNoAnswer};
  auto write = [&](TReporter& r) {
    r.Chunk("COM1", "power-on", chunk, 3, {});
    r.Chunk("COM1", "power-on", chunk, sizeof chunk, meanings);
    r.NoAnswer("COM3", "sound-mute-on", false, {truncated});
    r.NoAnswer("COM5", "02 00", true, {});
    r.NotOpened("COM4", "Ошибка открытия порта");
    r.Summary(ports, outcomes, kNotOpened);
  };
  EXPECT_EQ(Written(false, write),
            "COM1: 41 22 00\n"
            "COM1: 41 22 00 01 60 00 83    not a reply: 41; taken POWER ON\n"
            "COM3: no answer to sound-mute-on within 1.5 s (truncated reply: 22)\n"
            "COM5: no answer to 02 00: the line was lost\n"
            "COM4: cannot open the port: Ошибка открытия порта\n"
            "summary: 5 ports: 1 all taken, 1 refused (tcp://h:1), 2 no answer (COM3, COM5), "
            "1 not opened (COM4)\n");
  EXPECT_EQ(
      Written(true, write),
      "{\"event\":\"reply\",\"port\":\"COM1\",\"sent\":\"power-on\",\"kind\":\"not-a-reply\","
      "\"bytes\":\"41\",\"meaning\":\"not a reply: 41\"}\n"
      "{\"event\":\"reply\",\"port\":\"COM1\",\"sent\":\"power-on\",\"kind\":\"taken\","
      "\"bytes\":\"22 00 01 60 00 83\",\"meaning\":\"taken POWER ON\",\"command\":\"POWER ON\","
      "\"id1\":1,\"id2\":96}\n"
      "{\"event\":\"reply\",\"port\":\"COM3\",\"sent\":\"sound-mute-on\",\"kind\":\"truncated\","
      "\"bytes\":\"22\",\"meaning\":\"truncated reply: 22\"}\n"
      "{\"event\":\"no-answer\",\"port\":\"COM3\",\"sent\":\"sound-mute-on\",\"reason\":"
      "\"timeout\"}\n"
      "{\"event\":\"no-answer\",\"port\":\"COM5\",\"sent\":\"02 00\",\"reason\":\"line lost\"}\n"
      "{\"event\":\"not-opened\",\"port\":\"COM4\",\"error\":\"Ошибка открытия порта\"}\n"
      "{\"event\":\"summary\",\"status\":4,\"taken\":[\"COM1\"],\"refused\":[\"tcp://h:1\"],"
      "\"no_answer\":[\"COM3\",\"COM5\"],\"not_opened\":[\"COM4\"]}\n");
  EXPECT_EQ(Written(false, [](TReporter& r) { r.Summary({"COM1"}, {kAllTaken}, kAllTaken); }),
            "summary: 1 port: 1 all taken, 0 refused, 0 no answer, 0 not opened\n");
}

}  // namespace
}  // namespace pjsend

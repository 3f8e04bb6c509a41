// pjsend's command line, port lists and output texts, without a port.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "send_options.h"
#include "send_output.h"
#include "send_report.h"
#include "send_text.h"

namespace pjsend {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The operands hold ports first, then commands: the first operand that reads as a command ends the
// ports. Options may stand on either side, and after "--" even "-odd" is a port.
TEST(SendOptions, ReadsOptionsPortsAndCommands) {
  struct TCase {
    const char* name;
    Strings args;
    Strings ports;
    Strings commands;
    // Compared with the first command only; later commands of a case are checked by name alone.
    std::vector<std::uint8_t> firstPacket;
  };
  // A packet text is split at commas and blanks, and each token is one or two hex digits with an
  // optional h: "02,12h 0 0 00 14H" gives 02 12 00 00 00 14. The two-byte packet 02 8A passes as
  // well, so a packet need not be a whole frame to be accepted.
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
      {"a token with its H", {"COM1", "2h 8AH"}, {"COM1"}, {"2h 8AH"}, {0x02, 0x8A}},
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
      {"options after the operands",
       {"COM1", "power-on", "--json", "-t", "0.5", "-j2"},
       {"COM1"},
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
    // A failure here ends the whole test, so the cases after it do not run; the parser's own error
    // text says why.
    ASSERT_EQ(r.what, TParsedOptions::kRun) << r.error;
    EXPECT_EQ(r.options.ports, c.ports);
    Strings names;
    for (const TSendCommand& command : r.options.commands) names.push_back(command.name);
    EXPECT_EQ(names, c.commands);
    // With an empty command list, at() throws and the test fails, where operator[] would read past
    // the end.
    EXPECT_EQ(r.options.commands.at(0).packet, c.firstPacket);
  }

  const TOptions defaults = ParseOptions({"COM1", "power-on"}).options;
  EXPECT_EQ(defaults.timeout, std::chrono::milliseconds(2000));
  EXPECT_FALSE(defaults.json);
  EXPECT_EQ(defaults.jobs, 64);
  // Values are given here both after "=" and as the next argument, and the lone "-" after
  // --ports-from is taken as its value, not as an option.
  const TOptions set =
      ParseOptions({"--json", "--timeout=0.25", "--jobs", "3", "--ports-from", "-", "power-on"})
          .options;
  // Seconds with a fraction become milliseconds: 0.25 s is 250 ms.
  EXPECT_EQ(set.timeout, std::chrono::milliseconds(250));
  EXPECT_TRUE(set.json);
  EXPECT_EQ(set.jobs, 3);
  EXPECT_EQ(set.portsFrom, "-");
  // Without the option there is no deadline at all. Unset cannot be confused with zero, because a
  // deadline of 0 is refused as a bad value.
  EXPECT_FALSE(set.deadline);
  EXPECT_EQ(ParseOptions({"COM1", "power-on", "-d", "30"}).options.deadline,
            std::chrono::milliseconds(30000));
  EXPECT_EQ(ParseOptions({"--deadline=1.5", "COM1", "power-on"}).options.deadline,
            std::chrono::milliseconds(1500));
  // An option behind the commands must not be taken for one more command, nor join the ports.
  const TOptions after = ParseOptions({"COM1", "power-on", "--json"}).options;
  EXPECT_TRUE(after.json);
  EXPECT_EQ(after.ports, Strings{"COM1"});
}

// Each command line must fail with its own message. An operand that is no command is reported by
// where it stands: before any command it was read as a port ("power-of"), after one it is "not a
// command" ("COM2").
TEST(SendOptions, RefusesWhatItCannotRead) {
  struct TCase {
    Strings args;
    const char* error;
  };
  // The number cases sit at the edges: 0 and 3601 for --timeout, 0 and 1001 for --jobs, and
  // 99999999999, which does not fit a 32-bit int and must come back quoted as given. A byte is
  // judged by its digits and not by its value, so "000H" is too wide although it is zero.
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
      {{"--bad\nline"}, "unknown option '--bad\\nline'"},
      {{"-t"}, "option -t needs a value"},
      {{"--deadline", "0", "COM1", "power-on"}, "bad value '0' for --deadline"},
      {{"COM1", "0302 8A"}, "'0302' in '0302 8A' is wider than a byte"},
      {{"COM1", "02000000000002"}, "'02000000000002' in '02000000000002' is wider than a byte"},
      {{"COM1", "02 000H"}, "'000H' in '02 000H' is wider than a byte"},
      {{"tcp://127.0.0.1", "power-on"}, "'tcp://127.0.0.1' is not a network port"},
      {{"rfc2217://host:0", "power-on"}, "'rfc2217://host:0' is not a network port"},
      {{"TCP://:7142", "power-on"}, "'TCP://:7142' is not a network port"},
      {{"tcp://h:7142/x", "power-on"}, "'tcp://h:7142/x' is not a network port"},
      {{"--wait-most", "0", "COM1", "power-on"}, "bad value '0' for --wait-most"},
      {{"--wait=1", "COM1", "power-on"}, "option --wait takes no value"},
      {{"--metrics", "COM1", "status"}, "'status' given with --metrics"},
      {{"--metrics", "--json", "COM1"}, "--metrics and --json are two outputs"},
      {{"--metrics"}, "no port given"},
      {{"COM1", "sense"}, "no command given ('sense' was read as a port)"},
  };
  for (const TCase& c : cases) {
    // The brackets keep an empty argument visible in the trace: {"", "power-on"} shows as
    // [][power-on].
    std::string joined;
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const TParsedOptions r = ParseOptions(c.args);
    ASSERT_EQ(r.what, TParsedOptions::kError);
    // rfind from position 0 can match only at the start, so this is a prefix test: the message may
    // go on after the expected text.
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    // pjsend's error output is expected to be a single line, so a line break inside an argument
    // has to appear escaped, as in '--bad\nline'.
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
  }
  // Help and version win over the usage checks: "-h COM1" has no command and is still no error.
  EXPECT_EQ(ParseOptions({"--help"}).what, TParsedOptions::kHelp);
  EXPECT_EQ(ParseOptions({"-h", "COM1"}).what, TParsedOptions::kHelp);
  EXPECT_EQ(ParseOptions({"COM1", "power-on", "-V"}).what, TParsedOptions::kVersion);
  EXPECT_EQ(ParseOptions({"--version"}).what, TParsedOptions::kVersion);
}

TEST(SendOptions, QueriesWaitAndMetrics) {
  const TParsedOptions q = ParseOptions({"-w", "COM1", "status", "errors", "info", "mutes"});
  ASSERT_EQ(q.what, TParsedOptions::kRun) << q.error;
  EXPECT_TRUE(q.options.wait);
  // -w only switches waiting on; how long to wait at most keeps its default of 120 s until
  // --wait-most sets it.
  EXPECT_EQ(q.options.waitMost, std::chrono::seconds(120));
  ASSERT_EQ(q.options.commands.size(), 4u);
  for (const TSendCommand& c : q.options.commands) {
    // The query is dereferenced in the next checks, so a null pointer must end the test here.
    ASSERT_NE(c.query, nullptr) << c.name;
    EXPECT_EQ(c.query->name, c.name);
    // The query's array can be longer than its packet: only the first length bytes go into the
    // command.
    EXPECT_EQ(c.packet, Bytes(c.query->bytes.begin(), c.query->bytes.begin() + c.query->length));
  }
  // --metrics brings its own commands, so every operand is a port, on either side of the option.
  // The queries asked are status, errors and info, in that order; mutes is not among them.
  const TParsedOptions m = ParseOptions({"COM1", "--metrics", "tcp://h:7142", "--wait-most=2.5"});
  ASSERT_EQ(m.what, TParsedOptions::kRun) << m.error;
  EXPECT_TRUE(m.options.metrics);
  EXPECT_EQ(m.options.ports, (Strings{"COM1", "tcp://h:7142"}));
  EXPECT_EQ(m.options.waitMost, std::chrono::milliseconds(2500));
  Strings asked;
  for (const TSendCommand& c : m.options.commands) asked.push_back(c.name);
  EXPECT_EQ(asked, (Strings{"status", "errors", "info"}));
  // A null query is what tells a plain command from a question to the projector.
  EXPECT_EQ(ParseOptions({"COM1", "power-on"}).options.commands[0].query, nullptr);
}

// Whatever reads as packet text is a command, so a port could not be named just "02" on the
// command line.
TEST(SendOptions, TellsCommandsFromPorts) {
  for (const char* command : {"power-on", "power-off", "picture-mute-on", "picture-mute-off",
                              "sound-mute-on", "sound-mute-off", "02", "ffh", "\"02\" 00"}) {
    EXPECT_EQ(ReadCommand(command).kind, TCommandArg::kCommand) << command;
  }
  // Near misses count as ports: names are case-sensitive ("Power-On"), "h" has no digit before its
  // suffix, "02 x" has one bad token and "02,,03" has nothing between its commas.
  for (const char* port : {"COM1", "/dev/ttyS0", "tcp://10.0.0.1:7142", "Power-On", "", " ", "02 x",
                           "h", "02,,03", "projector1"}) {
    EXPECT_EQ(ReadCommand(port).kind, TCommandArg::kNotCommand) << port;
  }
}

TEST(SendOptions, ReadsAPortList) {
  // Blanks and the \r of a Windows line end are trimmed on both sides before the line is judged,
  // so "\t#off" is still a comment. The last line needs no line break.
  EXPECT_EQ(PortsOfList("COM1\n  tcp://10.0.0.5:7142  \r\n\n# hall B\n\t#off\n/dev/ttyUSB0"),
            (Strings{"COM1", "tcp://10.0.0.5:7142", "/dev/ttyUSB0"}));
  EXPECT_EQ(PortsOfList(""), Strings{});
  Strings ports{"COM1"};
  // Repeats are dropped both against the ports already there and within the added list; the first
  // mention fixes the place.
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
  // One replacement per byte, not per broken sequence: the two bytes here give two, the three of
  // the surrogate below give three.
  EXPECT_EQ(JsonString("\xC0\xAF"), "\"\\ufffd\\ufffd\"");
  EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(JsonString("\xE2\x82"), "\"\\ufffd\\ufffd\"");
  // A valid four-byte character passes unchanged and is not split into a surrogate pair.
  EXPECT_EQ(JsonString("\xF0\x9F\x93\xBD"), "\"\xF0\x9F\x93\xBD\"");
}

// The texts a report writes, through a temporary file; the time and
// duration of each JSON object (which vary) are replaced by "T" and 0.
std::string Written(bool json, std::size_t slots,
                    const std::function<void(TReporter&, TOutput&)>& write) {
  std::FILE* f = std::tmpfile();
  {
    // The bound of 1 MiB is far above what these tests write, so no line is cut. The slot count
    // must cover each slot number that the callback uses.
    TOutput out(fileno(f), slots, 1 << 20);
    // These 1500 ms are the "within 1.5 s" of the expected texts.
    TReporter r(out, json ? TReporter::kJson : TReporter::kText, std::chrono::milliseconds(1500));
    write(r, out);
    // A slot's lines wait until the slots before it are done, so all must be closed before the
    // flush for the whole text to reach the file.
    for (std::size_t i = 0; i < slots; ++i) out.Done(i);
    EXPECT_TRUE(out.Flush(std::nullopt));
  }
  // The descriptor and the stream share one file position, which the writing has left at the end.
  std::rewind(f);
  std::string text;
  // c is an int so that the byte FF stays distinct from EOF.
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  text = std::regex_replace(text, std::regex("\"time\":\"[-0-9T:.]+Z\""), "\"time\":\"T\"");
  // Only a duration with exactly three decimals is replaced; one in another format stays in the
  // text and fails the comparison.
  return std::regex_replace(text, std::regex("\"duration\":[0-9]+\\.[0-9]{3}"), "\"duration\":0");
}

TEST(SendReport, WritesLinesTaggedWithThePortInTheOrderOfThePorts) {
  // A stray 41, then a whole reply whose last byte is the sum of those before it: 22 + 00 + 01 +
  // 60 + 00 = 83. The decoder turns this one chunk into two meanings.
  const std::uint8_t chunk[] = {0x41, 0x22, 0x00, 0x01, 0x60, 0x00, 0x83};
  TReplyDecoder decoder;
  const auto meanings = decoder.Feed(chunk, sizeof chunk);
  TReplyMeaning truncated{};
  truncated.kind = TReplyMeaning::kTruncated;
  truncated.bytes = {0x22};
  truncated.text = "truncated reply: 22";
  const TSendCommand powerOn{"power-on", {2, 0, 0, 0, 0, 2}};
  const TSendCommand soundMute{"sound-mute-on", {2, 0x12, 0, 0, 0, 0x14}};
  const TSendCommand raw{"02 00", {2, 0}};
  const TClock::time_point now = TClock::now();
  const std::vector<std::string> ports{"COM1", "tcp://h:1", "COM3", "COM4", "COM5"};
  const std::vector<TStatus> outcomes{kAllTaken, kRefused, kNoAnswer, kNotOpened, kCutShort};
  // Written out of order, as ports side by side do: slot 1 is COM1, 3 COM3 ...
  auto write = [&](TReporter& r, TOutput&) {
    r.NoAnswer(5, "COM5", raw, TNoAnswer::kCutShort, now, {});
    r.NotOpened(4, "COM4", {"busy", "held by another program (pid 7, minicom)"}, now);
    r.NoAnswer(3, "COM3", soundMute, TNoAnswer::kTimeout, now, {truncated});
    // No command has been sent yet and there are no meanings: the text shows the bytes as
    // unsolicited, while the JSON output has no object for this chunk.
    r.Chunk(1, "COM1", {nullptr, false, now}, chunk, 3, {}, {});
    // The last list goes with the meanings one by one: the stray byte does not count as an answer,
    // the frame does. Text joins both meanings on one line; JSON writes an object for each, with
    // its own "counted".
    r.Chunk(1, "COM1", {&powerOn, true, now}, chunk, sizeof chunk, meanings, {false, true});
    r.SamePort(0, "pts-link", "COM1");
    r.Summary(6, ports, outcomes, kCutShort, now);
  };
  EXPECT_EQ(Written(false, 7, write),
            "pts-link: the same port as COM1: served once\n"
            "COM1: 41 22 00 (unsolicited: before any command was sent)\n"
            "COM1: 41 22 00 01 60 00 83    not a reply: 41; taken POWER ON\n"
            "COM3: no answer to sound-mute-on within 1.5 s (truncated reply: 22)\n"
            "COM4: cannot open the port: held by another program (pid 7, minicom)\n"
            "COM5: no answer to 02 00: cut short\n"
            "summary: 5 ports: 1 all taken, 1 refused (tcp://h:1), 1 no answer (COM3), "
            "1 not opened (COM4), 1 cut short (COM5)\n");
  // The truncated frame, which the text puts in brackets behind "no answer", is a reply object of
  // its own here, ahead of the no_answer object. The summary also names the ports that took
  // everything, which the text only counts.
  EXPECT_EQ(
      Written(true, 7, write),
      "{\"event\":\"same_port\",\"time\":\"T\",\"duration\":0,\"port\":\"pts-link\",\"as\":"
      "\"COM1\"}\n"
      "{\"event\":\"reply\",\"time\":\"T\",\"duration\":0,\"port\":\"COM1\",\"sent\":\"power-on\","
      "\"kind\":\"not_a_reply\",\"bytes\":\"41\",\"meaning\":\"not a reply: 41\","
      "\"unsolicited\":false,\"counted\":false}\n"
      "{\"event\":\"reply\",\"time\":\"T\",\"duration\":0,\"port\":\"COM1\",\"sent\":\"power-on\","
      "\"kind\":\"taken\",\"bytes\":\"22 00 01 60 00 83\",\"meaning\":\"taken POWER ON\","
      "\"command\":\"POWER ON\",\"id1\":\"01\",\"id2\":\"60\",\"unsolicited\":false,"
      "\"counted\":true}\n"
      "{\"event\":\"reply\",\"time\":\"T\",\"duration\":0,\"port\":\"COM3\",\"sent\":"
      "\"sound-mute-on\",\"kind\":\"truncated\",\"bytes\":\"22\",\"meaning\":\"truncated reply: "
      "22\",\"unsolicited\":false,\"counted\":false}\n"
      "{\"event\":\"no_answer\",\"time\":\"T\",\"duration\":0,\"port\":\"COM3\",\"sent\":"
      "\"sound-mute-on\",\"reason\":\"timeout\"}\n"
      "{\"event\":\"not_opened\",\"time\":\"T\",\"duration\":0,\"port\":\"COM4\",\"error\":"
      "\"busy\",\"message\":\"held by another program (pid 7, minicom)\"}\n"
      "{\"event\":\"no_answer\",\"time\":\"T\",\"duration\":0,\"port\":\"COM5\",\"sent\":\"02 "
      "00\",\"reason\":\"cut_short\"}\n"
      "{\"event\":\"summary\",\"time\":\"T\",\"duration\":0,\"status\":6,\"ports\":5,\"taken\":"
      "[\"COM1\"],\"refused\":[\"tcp://h:1\"],\"no_answer\":[\"COM3\"],\"not_opened\":[\"COM4\"],"
      "\"cut_short\":[\"COM5\"],\"fault\":[]}\n");
}

// A refusal's codes are bytes, in hex as the frame has them; a name with
// terminal escapes is shown escaped in text and in JSON.
TEST(SendReport, BytesInHexAndNamesEscaped) {
  // The last byte is the low byte of the sum: A2 + 12 + 01 + 60 + 02 + 02 + 0D = 126 in hex, so
  // 26. The two error codes are the 02 0D just before it.
  const std::uint8_t refusal[] = {0xA2, 0x12, 0x01, 0x60, 0x02, 0x02, 0x0D, 0x26};
  TReplyDecoder decoder;
  const auto meanings = decoder.Feed(refusal, sizeof refusal);
  const TSendCommand soundMute{"sound-mute-on", {2, 0x12, 0, 0, 0, 0x14}};
  // Written raw, this name would start a new line that looks like a summary, and its escape
  // sequence would clear the terminal.
  const std::string evil = "COM1\nsummary: \x1b[2J";
  auto write = [&](TReporter& r, TOutput&) {
    r.Chunk(1, evil, {&soundMute, true, TClock::now()}, refusal, sizeof refusal, meanings, {true});
  };
  EXPECT_EQ(Written(false, 2, write),
            "COM1\\nsummary: \\x1b[2J: A2 12 01 60 02 02 0D 26    refused SOUND MUTE ON: the "
            "power is off\n");
  const std::string json = Written(true, 2, write);
  EXPECT_NE(json.find("\"port\":\"COM1\\nsummary: \\u001b[2J\""), std::string::npos) << json;
  // The codes are two hex digits in a string: 0D, not the number 13.
  EXPECT_NE(json.find("\"err1\":\"02\",\"err2\":\"0D\""), std::string::npos) << json;
  // The backslash is doubled so that an escape can be told from the same characters in a name. C2
  // 9B is valid UTF-8 but encodes a control character, so it is escaped byte by byte, while ü
  // stays.
  EXPECT_EQ(Printable("a\\b\t\x7f\xff\xc2\x9b ü"), "a\\\\b\\t\\x7f\\xff\\xc2\\x9b ü");
}

// Lines a port queues beyond the bound are cut, not kept without end, while
// the lines that say how it ended always go.
TEST(SendOutput, CutsWhatCannotKeepUpButKeepsEssentials) {
  std::FILE* f = std::tmpfile();
  {
    TOutput out(fileno(f), 3, 100);
    out.Done(0);  // slot 1 waits behind slot 0 only, then behind nothing
    // Slot 2 is queued while slot 1 is open: only its first lines fit.
    int kept = 0;
    // Each line takes 21 bytes with its line break. Four make 84, a fifth would make 105 and pass
    // the bound of 100, so Line returns false from then on.
    for (int i = 0; i < 50; ++i) kept += out.Line(2, std::string(20, 'x'), false) ? 1 : 0;
    EXPECT_EQ(kept, 4);
    EXPECT_TRUE(out.Line(2, "the end", true));
    // Queued after slot 2's lines but written before them: the slot number sets the order, not the
    // time of the call.
    out.Line(1, "first", true);
    out.Done(1);
    out.Done(2);
    EXPECT_TRUE(out.Flush(std::nullopt));
  }
  std::rewind(f);
  std::string text;
  for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  EXPECT_EQ(text.rfind("first\n", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 8), "the end\n");
  // "first" with its line break is 6 bytes, the four kept lines are 84 and "the end" is 8, 98 in
  // all: nothing is written in place of the lines that were cut.
  EXPECT_EQ(text.size(), 6 + 4 * 21 + 8);
}

}  // namespace
}  // namespace pjsend

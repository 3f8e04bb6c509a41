// The simulator's protocol logic, driven directly with synthetic times.

#include <gtest/gtest.h>

#include "queries.h"
#include "reply_decoder.h"
#include "sim_options.h"
#include "sim_process.h"
#include "sim_protocol.h"

namespace pjsim {
namespace {

using simtest::FromHex;

// The last byte of a reply is the low byte of the sum of the bytes before it. The first one adds
// up to 0x22 + 0x00 + 0x01 + 0x60 + 0x00 = 0x83. The third reaches 0x319, so just 0x19 is sent. A
// refusal starts with A2 instead of 22 and carries LEN 02 followed by its two error bytes.
TEST(SimReplies, KnownReplyBytes) {
  EXPECT_EQ(Hex(SuccessReply(cmd::kPowerOn, 0x01, 0x60)), "22 00 01 60 00 83");
  EXPECT_EQ(Hex(ErrorReply(cmd::kPictureMuteOn, 0x01, 0x60, kPowerIsOff)),
            "A2 10 01 60 02 02 0D 24");
  EXPECT_EQ(Hex(ErrorReply(0x77, 0xFF, 0xFF, kUnknownCommand)),
            "A2 77 FF FF 02 00 00 19");  // sum wraps
}

// The event kind is used directly as an index into kinds, so the strings must stand in the numeric
// order of the kinds, and a new kind needs its string here too. Events are joined with "; ", which
// is the form the expected texts of the cases use.
std::string Show(const std::vector<TParseEvent>& evs) {
  static const char* const kinds[] = {"frame", "badsum", "skip", "drop"};
  std::string s;
  for (const auto& e : evs)
    s += std::string(s.empty() ? "" : "; ") + kinds[e.kind] + " " + Hex(e.bytes);
  return s;
}

// One row of the parser table. The feeds go to a single parser in order, so bytes left over from
// one feed meet those of the next.
struct TParseCase {
  const char* name;
  std::vector<std::pair<std::int64_t, std::string>> feeds;  // (time ms, bytes)
  std::string expected;  // events of all feeds, then an Expire long after
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name.
// Without it a failure would show the struct as a raw byte dump.
void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.name; }

// TEST_P needs a fixture class of this name. The plain TEST(SimParser, ...) further down does not
// use it, and the two do not clash because the parameterised suite is registered as
// Cases/SimParser.
class SimParser : public ::testing::TestWithParam<TParseCase> {};

TEST_P(SimParser, Events) {
  const TParseCase& c = GetParam();
  TFrameParser p;
  std::vector<TParseEvent> all;
  // Time of the latest feed, from which the final Expire is reckoned.
  std::int64_t t = 0;
  for (const auto& [at, hex] : c.feeds) {
    const TBytes b = FromHex(hex);
    auto evs = p.Feed(b.data(), b.size(), at);
    all.insert(all.end(), evs.begin(), evs.end());
    t = at;
  }
  // 1000 ms is well past the 100 ms silence limit, so an unfinished candidate comes out here as a
  // "drop" event. That is why the expected text covers leftovers and why Partial() must be false
  // afterwards.
  auto evs = p.Expire(t + 1000);
  all.insert(all.end(), evs.begin(), evs.end());
  EXPECT_EQ(Show(all), c.expected);
  EXPECT_FALSE(p.Partial());
}

// A frame here is a first byte of at most 03, a command, two zero bytes, LEN of 0 or 1, the data
// and the checksum. When a candidate fails, scanning resumes one byte after its start, not after
// its end. In StrayStartByte 02 02 00 00 00 00 fails its sum, yet its last five bytes plus the
// next 02 make the good frame, so the same bytes appear in two events. Neighbouring rejected bytes
// are merged into one "skip", and the tail of a bad-sum candidate is not reported again.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimParser,
    ::testing::Values(
        TParseCase{"OneFrame", {{0, "02 00 00 00 00 02"}}, "frame 02 00 00 00 00 02"},
        TParseCase{"TwoFramesInOneRead",
                   {{0, "02 00 00 00 00 02 02 77 00 00 00 79"}},
                   "frame 02 00 00 00 00 02; frame 02 77 00 00 00 79"},
        TParseCase{"FrameInPiecesWithinSilenceLimit",
                   {{0, "02"}, {60, "10 00"}, {160, "00 00 12"}},
                   "frame 02 10 00 00 00 12"},
        TParseCase{"GarbageBeforeFrame",
                   {{0, "FF 13 00 02 01 00 00 00 03"}},
                   "skip FF 13 00; frame 02 01 00 00 00 03"},
        // A stray 0x02 just before a frame must not swallow it.
        TParseCase{"StrayStartByte",
                   {{0, "02 02 00 00 00 00 02"}},
                   "badsum 02 02 00 00 00 00; frame 02 00 00 00 00 02"},
        TParseCase{"NonZeroPaddingIsNoFrame",
                   {{0, "02 00 05 00 00 07 02 01 00 00 00 03"}},
                   "skip 02 00 05 00 00 07; frame 02 01 00 00 00 03"},
        TParseCase{"BadChecksumIgnored", {{0, "02 00 00 00 00 03"}}, "badsum 02 00 00 00 00 03"},
        TParseCase{"PartialDroppedAfterSilence",
                   {{0, "02 00 00 00 00"}, {101, "02 01 00 00 00 03"}},
                   "drop 02 00 00 00 00; frame 02 01 00 00 00 03"},
        // The leftover "00 03" may still begin a frame until the silence ends.
        TParseCase{"SilenceOfExactly100msKeepsPartial",
                   {{0, "02 00 00 00 00"}, {100, "02 01 00 00 00 03"}},
                   "frame 02 00 00 00 00 02; skip 01 00 00; drop 00 03"},
        TParseCase{"TrailingPartialDroppedByExpire", {{0, "7E 02 10"}}, "skip 7E; drop 02 10"},
        TParseCase{"EveryQueryAFrame",
                   {{0,
                     "00 85 00 00 01 01 87 00 81 00 00 00 81 00 88 00 00 00 88 03 8A 00 00 00 "
                     "8D"}},
                   "frame 00 85 00 00 01 01 87; frame 00 81 00 00 00 81; "
                   "frame 00 88 00 00 00 88; frame 03 8A 00 00 00 8D"},
        TParseCase{"QuerySplitOverChunks",
                   {{0, "00 85"}, {50, "00 00 01"}, {140, "01"}, {200, "87 03"}, {250, "8A 00"}},
                   "frame 00 85 00 00 01 01 87; drop 03 8A 00"},
        // A possible first byte inside garbage starts a candidate that fails.
        TParseCase{"GarbageBeforeQuery",
                   {{0, "7E 00 03 8A 00 00 00 8D"}},
                   "skip 7E 00; frame 03 8A 00 00 00 8D"},
        TParseCase{"QueryBadChecksumRescanned",
                   {{0, "00 88 00 00 00 89 00 88 00 00 00 88"}},
                   "badsum 00 88 00 00 00 89; frame 00 88 00 00 00 88"},
        TParseCase{
            "CommandWithDataIsAFrame", {{0, "02 00 00 00 01 05 08"}}, "frame 02 00 00 00 01 05 08"},
        // No known frame carries more than one data byte: skipped at once,
        // not held until the silence ends.
        TParseCase{"OverLongLenIsNoFrame",
                   {{0, "00 85 00 00 05 01 00 81 00 00 00 81"}},
                   "skip 00 85 00 00 05 01; frame 00 81 00 00 00 81"},
        TParseCase{
            "OverLongLenNotWaitedFor", {{0, "03 8A 00 00 62 50 4A"}}, "skip 03 8A 00 00 62 50 4A"},
        TParseCase{"FirstByteBeyond03IsNoFrame",
                   {{0, "04 85 00 00 00 89 02 01 00 00 00 03"}},
                   "skip 04 85 00 00 00 89; frame 02 01 00 00 00 03"}),
    [](const auto& info) { return std::string(info.param.name); });

// The deadline is the first millisecond at which the partial is given up: the last byte at 1000
// plus the 100 ms limit plus 1 gives 1101. Expire at 1100 must therefore return nothing. With no
// partial held there is no deadline, so a caller has nothing to wait for.
TEST(SimParser, DeadlineFollowsLastByte) {
  TFrameParser p;
  EXPECT_FALSE(p.Deadline());
  const TBytes b = FromHex("02 00");
  p.Feed(b.data(), b.size(), 1000);
  ASSERT_TRUE(p.Deadline());
  EXPECT_EQ(*p.Deadline(), 1101);
  EXPECT_TRUE(p.Expire(1100).empty());
  EXPECT_EQ(Show(p.Expire(1101)), "drop 02 00");
  EXPECT_FALSE(p.Deadline());
}

// (time, command, expected reply or "" for none, state after)
struct TStep {
  // Synthetic time in ms, handed to Handle as the present moment; no real clock is involved.
  std::int64_t at;
  std::uint8_t command;
  std::string reply;
  // The state read after Handle, so it includes a timed change that fell due by `at` as well as
  // the effect of the command.
  TPowerState after;
};

// Runs the steps on one projector, so each step starts from what the earlier ones left. The trace
// adds time and command to a failure, because the failing line is the same for every step. States
// are compared by name so that a mismatch prints readable words.
void RunSteps(TProjector& p, const std::vector<TStep>& steps) {
  for (const TStep& s : steps) {
    SCOPED_TRACE("t=" + std::to_string(s.at) + " cmd=" + Hex({s.command}));
    const auto r = p.Handle(s.command, s.at);
    EXPECT_EQ(r ? Hex(*r) : "", s.reply);
    EXPECT_STREQ(Name(p.State()), Name(s.after));
  }
}

// Power on at 10 with a 1000 ms warm-up ends at 1010, so 1009 is still silent and 1010 is
// answered. Power off at 1050 with 500 ms of cooling ends at 1550. Power off in standby and power
// on when already on are answered as successes, while the mutes are refused in standby.
TEST(SimProjector, PowerCycleAndMutes) {
  TProjector p(TProjectorConfig{.warmupMs = 1000, .cooldownMs = 500});
  using S = TPowerState;
  RunSteps(p, {
                  {0, cmd::kPictureMuteOn, "A2 10 01 60 02 02 0D 24", S::kStandby},
                  {0, cmd::kSoundMuteOff, "A2 13 01 60 02 02 0D 27", S::kStandby},
                  {0, cmd::kPowerOff, "22 01 01 60 00 84", S::kStandby},
                  {10, cmd::kPowerOn, "22 00 01 60 00 83", S::kWarming},
                  {500, cmd::kPictureMuteOn, "", S::kWarming},  // busy: silent by default
                  {1009, cmd::kPowerOn, "", S::kWarming},
                  {1010, cmd::kPowerOn, "22 00 01 60 00 83", S::kOn},
                  {1020, cmd::kPictureMuteOn, "22 10 01 60 00 93", S::kOn},
                  {1030, cmd::kSoundMuteOn, "22 12 01 60 00 95", S::kOn},
              });
  // Both mutes have to be set at this point, or the check at the end that powering off clears them
  // would prove nothing.
  EXPECT_TRUE(p.PictureMuted());
  EXPECT_TRUE(p.SoundMuted());
  // Just the picture mute is taken back by command. The sound mute is still on at power off, and
  // the command to clear it at 1100 meets a cooling projector and gets no reply.
  RunSteps(p, {
                  {1040, cmd::kPictureMuteOff, "22 11 01 60 00 94", S::kOn},
                  {1050, cmd::kPowerOff, "22 01 01 60 00 84", S::kCooling},
                  {1100, cmd::kSoundMuteOff, "", S::kCooling},
                  {1550, cmd::kPictureMuteOn, "A2 10 01 60 02 02 0D 24", S::kStandby},
              });
  EXPECT_FALSE(p.SoundMuted());  // powering off clears the mutes
}

// A state change must also happen when no command arrives. Power on at 100 plus 300 ms gives the
// deadline 400; Advance returns false at 399 and true at 400, when the state moves to on. Standby
// and on are settled states, so they have no deadline.
TEST(SimProjector, AdvanceAndDeadline) {
  TProjector p(TProjectorConfig{.warmupMs = 300});
  EXPECT_FALSE(p.Deadline());
  p.Handle(cmd::kPowerOn, 100);
  ASSERT_TRUE(p.Deadline());
  EXPECT_EQ(*p.Deadline(), 400);
  EXPECT_FALSE(p.Advance(399));
  EXPECT_TRUE(p.Advance(400));
  EXPECT_EQ(p.State(), TPowerState::kOn);
  EXPECT_FALSE(p.Deadline());
}

// With busyReply set, a command during warm-up gets the 02 02 0D refusal instead of silence, power
// off included. The configured id and model go into the third and fourth reply bytes and so into
// the checksum. The last step sends an unknown command at 100 and still finds the state on, since
// Handle applies the elapsed warm-up whatever the command is.
TEST(SimProjector, BusyReplyIdModelAndUnknownCommand) {
  TProjector p(TProjectorConfig{.id = 0x0A, .model = 0x3F, .warmupMs = 100, .busyReply = true});
  using S = TPowerState;
  RunSteps(p, {
                  {0, 0x77, "A2 77 0A 3F 02 00 00 64", S::kStandby},
                  {0, cmd::kPowerOn, "22 00 0A 3F 00 6B", S::kWarming},
                  {50, cmd::kPictureMuteOn, "A2 10 0A 3F 02 02 0D 0C", S::kWarming},
                  {50, cmd::kPowerOff, "A2 01 0A 3F 02 02 0D FD", S::kWarming},
                  {100, 0x05, "A2 05 0A 3F 02 00 00 F2", S::kOn},
              });
}

TEST(SimReplies, QueryAnswerLayouts) {
  TProjector p(TProjectorConfig{.name = "PJ-1", .lampHours = 1, .filterHours = 2});
  const auto ask = [&](std::string_view name) {
    // The name must be one in the query table, as the result is dereferenced unchecked. The bytes
    // sit in a container that can be longer than the query, so `length` decides how many are sent.
    const TQuery& q = *QueryByName(name);
    return Hex(*p.Handle(TBytes(q.bytes.begin(), q.bytes.begin() + q.length), 0));
  };
  EXPECT_EQ(ask("status"), "20 85 01 60 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 16");
  EXPECT_EQ(ask("sense"), "20 81 01 60 01 00 03");
  EXPECT_EQ(ask("errors"), "20 88 01 60 0C 00 00 00 00 00 00 00 00 00 00 00 00 15");
  // 50 4A 2D 31 "PJ-1", zeros to DATA82, 3600 and 7200 seconds, zeros to DATA98.
  const std::string zeros = [] {
    std::string z;
    // The name field runs to DATA82 and "PJ-1" fills four bytes of it, so 78 zeros follow. A test
    // name of another length would need another count.
    for (int i = 0; i < 78; ++i) z += " 00";
    return z;
  }();
  // LEN 62 is 98 data bytes: 82 for the name field, 4 for the lamp, 4 for the filter and 8 zeros.
  // The seconds are little-endian, so 3600 = 0x0E10 is sent as 10 0E 00 00. A zero takes three
  // characters in the string, hence 8 * 3.
  EXPECT_EQ(ask("info"), "23 8A 01 60 62 50 4A 2D 31" + zeros + " 10 0E 00 00 20 1C 00 00" +
                             zeros.substr(0, 8 * 3) + " C2");
}

// A query's answer read back by the console's decoder.
struct TQueryCase {
  const char* name;
  TProjectorConfig cfg;
  // Commands that bring the projector into the wanted state before the query is sent.
  std::vector<std::pair<std::int64_t, std::uint8_t>> commands;  // (time ms, command)
  // Time at which the query is asked, chosen in many rows to lie right at the edge of a state
  // change.
  std::int64_t at;
  std::string_view query;
  std::string meaning;  // after "taken <title>: "; a refusal's whole text
};

void PrintTo(const TQueryCase& c, std::ostream* os) { *os << c.name; }

class SimQueries : public ::testing::TestWithParam<TQueryCase> {};

// Passes the simulator's answer through the console's own decoder, so the two sides must agree on
// the layout and not just each with itself.
TEST_P(SimQueries, DecodedAnswer) {
  const TQueryCase& c = GetParam();
  TProjector p(c.cfg);
  // A setup command must get a reply. One sent while the projector is busy would be met with
  // silence, and the case would then test another state than its name says.
  for (const auto& [at, command] : c.commands) ASSERT_TRUE(p.Handle(command, at));
  const TQuery& q = *QueryByName(c.query);
  const auto answer = p.Handle(TBytes(q.bytes.begin(), q.bytes.begin() + q.length), c.at);
  ASSERT_TRUE(answer);
  TReplyDecoder decoder;
  const auto meanings = decoder.Feed(answer->data(), answer->size());
  // The whole answer must decode to exactly one meaning; a wrong length or stray bytes would show
  // up here, with the raw answer in the message.
  ASSERT_EQ(meanings.size(), 1u) << Hex(*answer);
  // A refusal names the request in its own wording, so its text is compared whole, while an
  // accepted answer gets the "taken <title>: " prefix added.
  const bool refusal = c.meaning.starts_with("refused ");
  EXPECT_EQ(meanings[0].text,
            refusal ? c.meaning : "taken " + std::string(q.title) + ": " + c.meaning)
      << Hex(*answer);
  EXPECT_EQ(meanings[0].id1, c.cfg.id);
  EXPECT_EQ(meanings[0].id2, c.cfg.model);
}

const TProjectorConfig kTimed{.warmupMs = 1000, .cooldownMs = 500};
// Leaves the timing at its defaults, so the row that wants this projector on asks as late as 5000
// ms. FaultByName runs while globals are being initialised, so the fault table has to be ready by
// then.
const TProjectorConfig kFaulty{.faults = {FaultByName("fan"), FaultByName("lamp_data")}};
// Refuses the status query yet still answers the sense query, as its two rows check.
const TProjectorConfig kOlder{.id = 0x07, .model = 0x22, .refuseStatus = true};
const TProjectorConfig kWorn{.warmupMs = 1000,
                             .cooldownMs = 500,
                             .name = "Hall B left",
                             .lampHours = 1999.75,
                             .filterHours = 10};
// These are command bytes for the rows below, not states; TPowerState::kOn is a different value of
// a different type.
constexpr std::uint8_t kOn = cmd::kPowerOn, kOff = cmd::kPowerOff;

// With kTimed, power on at 0 warms through 999 and is on at 1000; power off at 1000 cools through
// 1499 and is standby at 1500. The rows ask on both sides of these edges. In InformationHoursGrown
// the lamp is lit for 900 s, and the long standby until 5,000,000 ms adds nothing; the filter then
// stands at 10.25 h and is shown as 10 h.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimQueries,
    ::testing::Values(
        TQueryCase{"MutesAtStart",
                   kTimed,
                   {},
                   0,
                   "mutes",
                   "picture mute off, sound mute off, on-screen mute off"},
        TQueryCase{"MutesSet",
                   kTimed,
                   {{0, kOn}, {1000, cmd::kPictureMuteOn}, {1001, cmd::kSoundMuteOn}},
                   1002,
                   "mutes",
                   "picture mute on, sound mute on, on-screen mute off"},
        TQueryCase{"StatusStandby", kTimed, {}, 0, "status", "standby, operation idling"},
        TQueryCase{"StatusWarming",
                   kTimed,
                   {{0, kOn}},
                   999,
                   "status",
                   "power on, power on/off in progress, operation power on"},
        TQueryCase{"StatusOn", kTimed, {{0, kOn}}, 1000, "status", "power on, operation power on"},
        TQueryCase{"StatusCooling",
                   kTimed,
                   {{0, kOn}, {1000, kOff}},
                   1499,
                   "status",
                   "standby, cooling, power on/off in progress, operation cooling"},
        TQueryCase{"StatusStandbyAfterCooling",
                   kTimed,
                   {{0, kOn}, {1000, kOff}},
                   1500,
                   "status",
                   "standby, operation idling"},
        TQueryCase{"StatusStandbyWithAFault",
                   kFaulty,
                   {},
                   0,
                   "status",
                   "standby, operation idling after an error"},
        TQueryCase{"StatusOnWithAFault",
                   kFaulty,
                   {{0, kOn}},
                   5000,
                   "status",
                   "power on, operation power on"},
        TQueryCase{"SenseStandby", kTimed, {}, 0, "sense", "standby"},
        TQueryCase{
            "SenseWarming", kTimed, {{0, kOn}}, 10, "sense", "power on, power on/off in progress"},
        TQueryCase{"SenseOn", kTimed, {{0, kOn}}, 1000, "sense", "power on"},
        TQueryCase{"SenseCooling",
                   kTimed,
                   {{0, kOn}, {1000, kOff}},
                   1010,
                   "sense",
                   "standby, cooling, power on/off in progress"},
        TQueryCase{"ErrorsNone", kTimed, {{0, kOn}}, 10, "errors", "no faults"},
        TQueryCase{"ErrorsConfigured", kFaulty, {}, 0, "errors", "faults: fan, lamp data"},
        TQueryCase{
            "InformationDefaults", {}, {}, 0, "info", "name \"PJSIM\", lamp 0 h, filter 0 h"},
        // 1999.75 h and 15 minutes lit: 2000 h.
        TQueryCase{"InformationHoursGrown",
                   kWorn,
                   {{0, kOn}, {900'000, kOff}},
                   5'000'000,
                   "info",
                   "name \"Hall B left\", lamp 2000 h, filter 10 h"},
        TQueryCase{"OlderModelRefusesStatus",
                   kOlder,
                   {},
                   0,
                   "status",
                   "refused RUNNING STATUS REQUEST: the command is not recognised"},
        TQueryCase{"OlderModelAnswersSense", kOlder, {}, 0, "sense", "standby"}),
    [](const auto& info) { return std::string(info.param.name); });

// Lamp and filter seconds grow with the lamp lit (warming and on), not in
// standby or cooling; the configured hours are the start.
TEST(SimProjector, LampAndFilterSecondsGrowWhileLit) {
  TProjector p(TProjectorConfig{
      .warmupMs = 10'000, .cooldownMs = 20'000, .lampHours = 1.5, .filterHours = 0.25});
  const auto seconds = [&](std::int64_t at) {
    const TBytes answer = p.Information(at);
    const auto info = ReadInformation(answer.data(), answer.size());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return one. The next line therefore covers the failed read with a pair of zeros.
    EXPECT_TRUE(info);
    return info ? std::pair{info->lampSeconds, info->filterSeconds} : std::pair{0u, 0u};
  };
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // The configured hours become seconds: 1.5 h is 5400 and 0.25 h is 900. The clock already stands
  // at 100 s, but time in standby does not count.
  EXPECT_EQ(seconds(100'000), (P{5400, 900}));  // standby
  p.Handle(cmd::kPowerOn, 100'000);
  // Lit for 5999 ms, which counts as 5 whole seconds; rounding up would give 5406.
  EXPECT_EQ(seconds(105'999), (P{5405, 905}));  // warming, whole seconds
  EXPECT_EQ(seconds(160'000), (P{5460, 960}));  // on
  p.Handle(cmd::kPowerOff, 160'000);
  EXPECT_EQ(seconds(170'000), (P{5460, 960}));  // cooling
  EXPECT_EQ(seconds(900'000), (P{5460, 960}));  // standby again
  p.Handle(cmd::kPowerOn, 900'000);
  // The first run left 60 s on the counters and this one has lasted 3.5 s, so 5400 + 60 + 3 =
  // 5463. The seconds from the first run must survive the standby between them.
  EXPECT_EQ(seconds(903'500), (P{5463, 963}));  // a second run adds on
}

// Out-of-range settings are clamped, not wrapped. 2,000,000 h is 7,200,000,000 s, more than 32
// bits hold, so the field stays at its maximum, and negative hours become 0. The name is cut to 48
// characters.
TEST(SimProjector, InformationNameAndHoursAtTheirLimits) {
  const std::string longName(60, 'N');
  TProjector p(TProjectorConfig{.name = longName, .lampHours = 2e6, .filterHours = -3});
  const TBytes answer = p.Information(0);
  const auto info = ReadInformation(answer.data(), answer.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, longName.substr(0, 48));
  // Five header bytes come before the data, so index 5 + 48 is the data byte right after the
  // longest name.
  EXPECT_EQ(answer[5 + 48], 0x00);  // DATA49 ends the name
  EXPECT_EQ(info->lampSeconds, 0xFFFFFFFFu);
  EXPECT_EQ(info->filterSeconds, 0u);
}

// The queries are answered while the commands get silence or 02 0D; the
// six commands' answers are unchanged by them.
TEST(SimProjector, QueriesAnsweredWhileBusyAndUnknownFramesRefused) {
  TProjector p(TProjectorConfig{.warmupMs = 1000});
  const auto frame = [](const std::string& hex) { return FromHex(hex); };
  EXPECT_EQ(Hex(*p.Handle(frame("02 00 00 00 00 02"), 0)), "22 00 01 60 00 83");
  EXPECT_FALSE(p.Handle(frame("02 10 00 00 00 12"), 10));  // busy: silent
  // Asked during warm-up, right after a command that got silence: queries are answered in a busy
  // state too.
  EXPECT_EQ(Hex(*p.Handle(frame("00 81 00 00 00 81"), 20)), "20 81 01 60 01 82 85");
  EXPECT_EQ(Hex(*p.Handle(frame("02 10 00 00 00 12"), 1000)), "22 10 01 60 00 93");
  // The frame is well formed, but its data byte is 02 where the known status query has 01, so it
  // is refused as unknown. The first reply byte follows the request's: 00 gives A0, 02 gives A2
  // and 03 gives A3.
  EXPECT_EQ(Hex(*p.Handle(frame("00 85 00 00 01 02 88"), 1000)), "A0 85 01 60 02 00 00 88");
  EXPECT_EQ(Hex(*p.Handle(frame("03 8B 00 00 00 8E"), 1000)), "A3 8B 01 60 02 00 00 91");
  // Same command byte as power on, but with a data byte it is not that command, so the match must
  // cover the whole frame and not just the command.
  EXPECT_EQ(Hex(*p.Handle(frame("02 00 00 00 01 05 08"), 1000)), "A2 00 01 60 02 00 00 05");
}

TEST(SimOptions, Valid) {
  // Id and model are read as hex in either letter case, the times as decimal. 86400000 ms, one
  // day, is still accepted for a time.
  const auto r = ParseOptions({"--id", "0a", "--model=FF", "--reply-delay-ms", "0", "--split-ms",
                               "40", "--warmup-ms=10", "--cooldown-ms", "86400000", "--busy-reply",
                               "--name", "COM3", "--port-dir", "/tmp/x"});
  ASSERT_EQ(r.what, TParsedOptions::kRun) << r.error;
  const TOptions& o = r.options;
  EXPECT_EQ(o.projector.id, 0x0A);
  EXPECT_EQ(o.projector.model, 0xFF);
  EXPECT_EQ(o.replyDelayMs, 0);
  EXPECT_EQ(o.splitMs, 40);
  EXPECT_EQ(o.projector.warmupMs, 10);
  EXPECT_EQ(o.projector.cooldownMs, 86400000);
  EXPECT_TRUE(o.projector.busyReply);
  EXPECT_EQ(o.name, "COM3");
  EXPECT_EQ(o.portDir, "/tmp/x");

  const auto d = ParseOptions({});
  EXPECT_EQ(d.options.name, "COM1");
  EXPECT_EQ(d.options.projector.id, 0x01);
  EXPECT_EQ(d.options.projector.model, 0x60);
  EXPECT_EQ(d.options.replyDelayMs, 20);
  // No split is an unset value, not 0, so the two can be told apart.
  EXPECT_FALSE(d.options.splitMs);
  EXPECT_EQ(d.options.projector.warmupMs, 3000);
  EXPECT_FALSE(d.options.projector.busyReply);
  EXPECT_TRUE(d.options.portDir.empty());

  // Arguments are taken from left to right, and help or version ends the parse at once: what
  // follows is not judged, so "--help --bogus" is help. An error that comes first wins instead,
  // which the invalid list checks with "--bogus --help".
  EXPECT_EQ(ParseOptions({"--warmup-ms", "5", "--help"}).what, TParsedOptions::kHelp);
  EXPECT_EQ(ParseOptions({"-h"}).what, TParsedOptions::kHelp);
  EXPECT_EQ(ParseOptions({"--help", "--bogus"}).what, TParsedOptions::kHelp);
  EXPECT_EQ(ParseOptions({"--version"}).what, TParsedOptions::kVersion);
  EXPECT_EQ(ParseOptions({"-V", "--id", "zz"}).what, TParsedOptions::kVersion);

  // Options anywhere; long ones shortened while unambiguous; '=' or the next argument.
  const auto s = ParseOptions({"--split=7", "--rep", "3", "--busy", "--tcp", "[::1]:0", "--no-p"});
  ASSERT_EQ(s.what, TParsedOptions::kRun) << s.error;
  EXPECT_EQ(s.options.splitMs, 7);
  EXPECT_EQ(s.options.replyDelayMs, 3);
  EXPECT_TRUE(s.options.projector.busyReply);
  // The brackets part the colons of an IPv6 address from the one before the port, and they are
  // removed from the stored address.
  EXPECT_EQ(s.options.tcpAddress, "::1");
  EXPECT_EQ(s.options.tcpPort, 0);
  EXPECT_FALSE(s.options.pty);
}

// Several rows sit just past a limit: 86400001 ms is one over a day, a projector name of 49
// characters is one over 48, and 1193047 h is 4,294,969,200 s, which no longer fits in 32 bits.
TEST(SimOptions, Invalid) {
  const std::vector<std::vector<std::string>> bad = {
      {"--id", "100"},
      {"--id", "g1"},
      {"--model", ""},
      {"--id"},
      {"--warmup-ms", "-1"},
      {"--split-ms", "1e3"},
      {"--reply-delay-ms", "86400001"},
      {"--cooldown-ms", "99999999999999999999"},
      {"--name", "a/b"},
      {"--name", ""},
      {"--name", "."},
      {"--name", ".."},
      {"--port-dir", ""},
      {"--bogus"},
      {"COM1"},
      {"--busy-reply=yes"},
      {"--help=1"},
      {"-x"},
      {"--version=1"},
      {"--n", "x"},  // --name or --no-pty
      {"--bogus", "--help"},
      {"--id", "01", "stray"},
      {"--fault", "fans"},
      {"--fault", ""},
      {"--lamp-hours", "-1"},
      {"--lamp-hours", "1193047"},
      {"--filter-hours", "1.2.3"},
      {"--projector-name", std::string(49, 'x')},
      {"--refuse-status=1"},
  };
  for (const auto& args : bad) {
    const auto r = ParseOptions(args);
    std::string joined;
    // Brackets round the arguments keep an empty one visible in the failure message.
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_EQ(r.what, TParsedOptions::kError) << joined;
    EXPECT_FALSE(r.error.empty()) << joined;
    // The error must fit on one line, so a message may not contain a line break.
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << joined;
  }
  EXPECT_EQ(ParseOptions({"--exlpain"}).error, "unknown option '--exlpain'");
  EXPECT_EQ(ParseOptions({"--busy-reply=yes"}).error, "option --busy-reply takes no value");
  EXPECT_EQ(ParseOptions({"--id"}).error, "option --id needs a value");
  EXPECT_EQ(ParseOptions({"extra", "--busy-reply"}).error, "unexpected argument 'extra'");
  // Stray arguments are reported after the options have been gone through, so a bad option further
  // on wins over "a" and "b". With no bad option, as in the line above, the first stray argument
  // is named.
  EXPECT_EQ(ParseOptions({"a", "--busy-reply", "b", "--bogus"}).error, "unknown option '--bogus'");
  // An unknown fault lists the names, from the table.
  const std::string unknown = ParseOptions({"--fault", "fans"}).error;
  // rfind with position 0 can match at the start alone, so this tests the beginning of the
  // message. It also fixes the first three names in the fault table's order.
  EXPECT_EQ(unknown.rfind("bad value 'fans' for --fault: one of lamp_cover, temperature, fan, ", 0),
            0u)
      << unknown;
  // Pins pump as the last name listed, so a fault added after it in the table needs this text
  // changed.
  EXPECT_NE(unknown.find(", pump expected"), std::string::npos) << unknown;
}

TEST(SimOptions, TheProjectorsAnswersAreSet) {
  const auto r =
      ParseOptions({"--projector-name", "Hall 2", "--lamp-hours", "1234.5", "--filter-hours=7",
                    "--fault", "fan", "--fault", "pump", "--fault", "fan", "--refuse-status"});
  ASSERT_EQ(r.what, TParsedOptions::kRun) << r.error;
  const TProjectorConfig& p = r.options.projector;
  EXPECT_EQ(p.name, "Hall 2");
  EXPECT_DOUBLE_EQ(p.lampHours, 1234.5);
  EXPECT_DOUBLE_EQ(p.filterHours, 7);
  // "--fault fan" is given twice and kept once, in the order first named. The elements are
  // pointers, so the comparison asks for the very entries that FaultByName returns, not equal
  // copies.
  EXPECT_EQ(p.faults, (std::vector<const TFault*>{FaultByName("fan"), FaultByName("pump")}));
  EXPECT_TRUE(p.refuseStatus);
  const auto d = ParseOptions({});
  EXPECT_EQ(d.options.projector.name, "PJSIM");
  EXPECT_TRUE(d.options.projector.faults.empty());
  EXPECT_FALSE(d.options.projector.refuseStatus);
}

}  // namespace
}  // namespace pjsim

#pragma once
// What a projector's answer means, in words. No GUI toolkit, no I/O.
//
// A projector answers a command with a frame:
//   taken    <cmd1|0x20> <cmd2> <ID1> <ID2> <LEN> <data: LEN bytes> <CKS>
//   refused  <cmd1|0xA0> <cmd2> <ID1> <ID2> 02 <ERR1> <ERR2> <CKS>
// where cmd1/cmd2 are the command's first two bytes, ID1 the control ID,
// ID2 the model code and CKS the low byte of the sum of the bytes before it.
// The decoder takes the received bytes chunk by chunk, so a frame split over
// chunks is one frame and a chunk holding two frames gives two.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queries.h"

struct TReplyMeaning {
  enum TKind { kTaken, kRefused, kBadChecksum, kNoFrame, kTruncated } kind;
  std::vector<std::uint8_t> bytes;  // the frame, or the stray bytes
  // The command's title from the command table or the queries ("POWER ON",
  // "RUNNING STATUS REQUEST"), or its bytes in hex ("03 8B") for another;
  // empty for kNoFrame (and a truncated frame of one byte).
  std::string command;
  int id1 = -1, id2 = -1;    // control ID and model code, -1 when unknown
  int err1 = -1, err2 = -1;  // for kRefused
  // A taken answer to a query, read into its fields (queries.h); the running
  // sense fills status too, with no operation.
  std::optional<TRunningStatus> status;
  std::optional<std::vector<const TFault*>> faults;
  std::optional<TInformation> info;
  std::optional<TMuteStatus> mutes;
  // One short plain English phrase: "taken POWER ON",
  // "refused SOUND MUTE ON: the power is off", "not a reply: 41 42",
  // "taken RUNNING STATUS REQUEST: power on, operation power on".
  std::string text;
};

class TReplyDecoder {
 public:
  // Feeds one received chunk; returns the meanings of what it completed, in
  // order. Bytes that may still begin a frame wait for the next chunk.
  std::vector<TReplyMeaning> Feed(const std::uint8_t* data, std::size_t len);
  // What is left when the line ends: a truncated frame, or nothing. The
  // decoder is empty afterwards.
  std::vector<TReplyMeaning> Finish();
  // Forgets whatever waits.
  void Reset();

 private:
  void Scan(std::vector<TReplyMeaning>& out, bool final);

  std::vector<std::uint8_t> pending_;
};

// The texts joined for one line: "; " between phrases; empty for none.
std::string JoinMeanings(const std::vector<TReplyMeaning>& meanings);

// A query's fields in words: "power on, cooling, power on/off in progress,
// operation cooling"; "faults: fan, lamp"; "no faults"; "name \"PJ-1\",
// lamp 1234 h, filter 56 h" (whole hours, rounded down).
std::string StatusWords(const TRunningStatus& status);
std::string FaultWords(const std::vector<const TFault*>& faults);
std::string InformationWords(const TInformation& info);
// "picture mute on, sound mute off, on-screen mute off".
std::string MuteWords(const TMuteStatus& mutes);

// The phrase of a refusal's error code: "the power is off" for 02 0D; an
// unknown pair is given as its bytes ("error 02 05"), never guessed.
std::string RefusalReason(int err1, int err2);

#pragma once
// What pjsend prints: each reply line and its meaning, each command left
// without an answer, each port that would not open, and a summary; as text
// tagged with the port, or as one JSON object per line. Safe to call from
// the threads of several ports at once: each line is written whole.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reply_decoder.h"
#include "send_options.h"

namespace pjsend {

class TReporter {
 public:
  TReporter(std::FILE* out, bool json, std::chrono::milliseconds timeout);

  // A chunk received on port while `sent` was the last command sent, and
  // the meanings it completed.
  void Chunk(const std::string& port, const std::string& sent, const std::uint8_t* data,
             std::size_t length, const std::vector<TReplyMeaning>& meanings);
  // No answer to `sent`: the wait ran out, or the line was lost. `left` is
  // what the decoder still held (a truncated frame), if anything.
  void NoAnswer(const std::string& port, const std::string& sent, bool lineLost,
                const std::vector<TReplyMeaning>& left);
  void NotOpened(const std::string& port, const std::string& error);
  // The last line: how each port ended, and the exit status.
  void Summary(const std::vector<std::string>& ports, const std::vector<TStatus>& outcomes,
               TStatus status);

 private:
  void Write(const std::string& line);
  std::string Reply(const std::string& port, const std::string& sent, const TReplyMeaning& m);

  std::FILE* const out_;
  const bool json_;
  const std::string timeoutText_;
  std::mutex mutex_;
};

// A JSON string literal of text: quotes, backslashes and control characters
// escaped, valid UTF-8 kept, each byte of invalid UTF-8 as U+FFFD.
std::string JsonString(std::string_view text);

// "22 00 01": the bytes in upper-case hex, single blanks between.
std::string HexText(const std::vector<std::uint8_t>& bytes);

}  // namespace pjsend

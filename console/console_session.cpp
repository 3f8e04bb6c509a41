/*
 * Keeps at most one session, which exists only while meanings or a record are wanted; without it a
 * reply is the plain hex line and the port hooks return at once. Port events and sent packets go
 * to the record, while each reply also passes through the decoder, whose state carries over
 * between chunks. An opening must come first: losses, packets and closings are ignored until a
 * port is held.
 */
#include "console_session.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "Unit1.h"
#include "app_glue.h"
#include "commands.h"
#include "reply_decoder.h"
#include "reply_line.h"
#include "session_log.h"

namespace {

constexpr const char* kMeaningGap = "    ";

// The six packets of the buttons, named in the record.
std::string PacketName(const std::vector<std::uint8_t>& p) {
  const TCommand* known = CommandByPacket(p.data(), p.size());
  return known != nullptr ? std::string(known->title) : std::string();
}

void ShowRecordNotice(const QString& message) {
  // Not modal: the window goes on, and it is said once per session.
  auto* box =
      new QMessageBox(QMessageBox::Warning, ApplicationTitle(), message, QMessageBox::Ok, Form1);
  // Nothing keeps a pointer to the box: it deletes itself when closed, or goes with Form1 if still
  // open then.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->setModal(false);
  box->show();
}

class TSession {
 public:
  explicit TSession(const TConsoleOptions& options) : explain_(options.explain) {
    if (options.logPath.empty()) return;
    // A file size limit then ends the record with EFBIG instead of the program.
    signal(SIGXFSZ, SIG_IGN);
    // Read here: the failure is reported on the writer's thread.
    const std::string title = ApplicationTitle().toStdString();
    log_ = std::make_unique<TSessionLog>(
        options.logPath, options.logSize, [title](const std::string& message) {
          // The box is a widget, so it is queued to the application's thread, with its own copy of
          // the text. "disk full" is shown there as "Disk full."
          std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
          const QString text = QString::fromStdString(message);
          QMetaObject::invokeMethod(
              qApp, [text] { ShowRecordNotice(text.left(1).toUpper() + text.mid(1) + '.'); },
              Qt::QueuedConnection);
        });
  }

  // A record needs the decoder even without explain, since meanings are stored with the received
  // bytes.
  bool Decodes() const { return explain_ || log_ != nullptr; }

  void Record(const char* what, std::vector<std::uint8_t> bytes = {}, std::string meaning = {}) {
    if (!log_) return;
    log_->Record(
        {std::chrono::system_clock::now(), 0, port_, what, std::move(bytes), std::move(meaning)});
  }

  // The meaning of a truncated frame left by the line that ends.
  std::string EndLine() {
    const std::string rest = JoinMeanings(decoder_.Finish());
    decoder_.Reset();
    return rest;
  }

  std::string Reply(const void* buffer, std::uint16_t length) {
    std::string line = ReplyLine(buffer, length);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::string meaning =
        buffer == nullptr ? std::string() : JoinMeanings(decoder_.Feed(bytes, length));
    if (log_) {
      Record("received",
             buffer == nullptr ? std::vector<std::uint8_t>() : std::vector(bytes, bytes + length),
             meaning);
    }
    // A chunk that completes no frame adds no gap either.
    if (explain_ && !meaning.empty()) line += kMeaningGap + meaning;
    return line;
  }

  std::string port_;
  bool held_ = false;  // a port opened and not closed (it may be lost meanwhile)
  bool lost_ = false;
  std::unique_ptr<TSessionLog> log_;

 private:
  bool explain_;
  TReplyDecoder decoder_;
};

std::unique_ptr<TSession> session;

}  // namespace

void StartConsoleSession(const TConsoleOptions& options) {
  // The old session, its record included, is gone before the new one opens its own, perhaps on the
  // same path.
  session.reset();
  session = std::make_unique<TSession>(options);
  if (!session->Decodes()) session.reset();
}

void EndConsoleSession() { session.reset(); }

bool DrainConsoleSession() { return !session || !session->log_ || session->log_->Drain(); }

void SessionPortOpened(const std::string& port) {
  if (!session) return;
  // The result is dropped: a frame cut off on the earlier line must not be recorded under the new
  // port's name.
  session->EndLine();
  session->port_ = port;
  session->held_ = true;
  session->lost_ = false;
  session->Record("opened");
}

void SessionPortLost() {
  if (!session || !session->held_) return;
  // held_ stays set, so that taking the port back or closing it is still recorded.
  session->lost_ = true;
  session->Record("lost", {}, session->EndLine());
}

void SessionPortTakenBack() {
  if (!session || !session->held_) return;
  session->lost_ = false;
  session->EndLine();
  session->Record("taken back");
}

void SessionPortClosed() {
  if (!session || !session->held_) return;
  // The meaning of a frame cut short by the closing goes into this entry; clearing held_ then
  // makes a second close do nothing.
  session->Record("closed", {}, session->EndLine());
  session->held_ = false;
}

void SessionPacketSent(const std::vector<std::uint8_t>& packet) {
  // Without a record the packet's name is not even looked up.
  if (!session || !session->held_ || session->lost_ || !session->log_) return;
  session->Record("sent", packet, PacketName(packet));
}

std::string SessionReplyLine(const void* buffer, std::uint16_t length) {
  if (!session) return ReplyLine(buffer, length);
  return session->Reply(buffer, length);
}

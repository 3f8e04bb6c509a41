#include "reply_pane.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>
#include <QStyleFactory>
#include <QStyleHints>
#include <QStyleOption>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <string_view>
#include <utility>

#include "block_layout.h"
#include "heap_policy.h"
#include "reply_line.h"
#include "steady_ms.h"

namespace {

// Blocks at the end that keep their layouts: those in view while the pane
// follows the end, and those Qt lays out again with every write to size the
// scroll bar.
constexpr int kKeptTail = 32;

// A write inserts its lines in pieces of about this many characters (one
// edit, one layout each) and stops after a piece once kWriteTime has passed.
constexpr std::size_t kWritePiece = 16 * 1024;
constexpr qint64 kWriteTime = 8;  // ms

// Past this many characters the text buffer is large enough for the heap
// policy (KeepLargeBlocksInHeap): a sixteenth of the scroll-back's bound.
constexpr int kLargeText = TPaneWritePolicy::kMaxChars / 16;

// Draws a scroll bar as the application's style does, a band of rows at a
// time. Qt's raster engine hands every fill of 96 rows or more (a gradient,
// a translucent line) to a pool of threads and waits for them; for a bar
// this small the hand-over costs far more than the fill, and the pane's bar
// is painted with every write of a stream. Each band is drawn into an image
// of its own, so no fill can be taller, and copied onto the bar.
//
// The bar drawn last is kept and copied again while nothing the style draws
// from has changed: while a stream follows the end, the handle sits at the
// bottom at its least length and the bar looks the same write after write.
// Only for Qt's own styles, which draw a bar from its option alone; others
// may animate it (a hover that fades in), and are drawn afresh each time.
class TBandedBarStyle : public QProxyStyle {
 public:
  explicit TBandedBarStyle(QStyle* base)
      : QProxyStyle(base),
        keeps_(base->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0 ||
               base->name().compare(QLatin1String("windows"), Qt::CaseInsensitive) == 0) {}

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
    if (control != CC_ScrollBar || !bar || painter->device()->devicePixelRatio() != 1) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    const QRect all = option->rect;
    if (!keeps_ || styleHint(SH_ScrollBar_Transient, option, widget) != 0) {
      DrawInBands(option, painter, all.topLeft(), widget);
      return;
    }
    const TBarLooks looks = LooksOf(*bar, widget);
    if (drawn_.isNull() || !(looks == drawnLooks_)) {
      drawn_ = QImage(all.size(), QImage::Format_ARGB32_Premultiplied);
      QPainter drawnPainter(&drawn_);
      drawnPainter.setCompositionMode(QPainter::CompositionMode_Source);
      DrawInBands(option, &drawnPainter, QPoint(0, 0), widget);
      drawnLooks_ = looks;
    }
    for (int top = 0; top < all.height(); top += kBandRows) {
      painter->drawImage(QPoint(all.left(), all.top() + top), drawn_,
                         QRect(0, top, all.width(), std::min(kBandRows, all.height() - top)));
    }
  }

 private:
  // What the style draws a bar from: its size, state and palette, where its
  // parts lie, and whether the handle is at either end (a style may grey the
  // arrow there). Not the values in between, which only move the handle.
  struct TBarLooks {
    QSize size;
    QRect groove, slider, subLine, addLine;
    int state = 0, parts = 0, activeParts = 0;
    int orientation = 0, direction = 0, colorGroup = 0;
    qint64 palette = 0;
    bool atMinimum = false, atMaximum = false;
    bool operator==(const TBarLooks&) const = default;
  };

  TBarLooks LooksOf(const QStyleOptionSlider& bar, const QWidget* widget) const {
    TBarLooks looks;
    looks.size = bar.rect.size();
    auto part = [&](SubControl which) {
      return subControlRect(CC_ScrollBar, &bar, which, widget).translated(-bar.rect.topLeft());
    };
    looks.groove = part(SC_ScrollBarGroove);
    looks.slider = part(SC_ScrollBarSlider);
    looks.subLine = part(SC_ScrollBarSubLine);
    looks.addLine = part(SC_ScrollBarAddLine);
    looks.state = static_cast<int>(bar.state);
    looks.parts = static_cast<int>(bar.subControls);
    looks.activeParts = static_cast<int>(bar.activeSubControls);
    looks.orientation = bar.orientation;
    looks.direction = bar.direction;
    looks.colorGroup = bar.palette.currentColorGroup();
    looks.palette = bar.palette.cacheKey();
    looks.atMinimum = bar.sliderPosition <= bar.minimum;
    looks.atMaximum = bar.sliderPosition >= bar.maximum;
    return looks;
  }

  // Draws the bar onto `to` with its top left at `at`, a band at a time.
  void DrawInBands(const QStyleOptionComplex* option, QPainter* to, QPoint at,
                   const QWidget* widget) const {
    const QRect all = option->rect;
    QImage band(all.width(), kBandRows, QImage::Format_ARGB32_Premultiplied);
    for (int top = 0; top < all.height(); top += kBandRows) {
      band.fill(Qt::transparent);
      QPainter bandPainter(&band);
      bandPainter.translate(-all.left(), -all.top() - top);
      QProxyStyle::drawComplexControl(CC_ScrollBar, option, &bandPainter, widget);
      bandPainter.end();
      to->drawImage(at.x(), at.y() + top, band);
    }
  }

  // Two vertical edges in a band make 94 spans, under the 96 of a shared fill.
  static constexpr int kBandRows = 47;
  const bool keeps_;
  mutable QImage drawn_;
  mutable TBarLooks drawnLooks_;
};

}  // namespace

TReplyPane::TReplyPane(QWidget* parent) : QPlainTextEdit(parent), policy_(SteadyMs) {
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);  // a memo's bar stays, also when all fits
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTabChangesFocus(true);
  // The pane is a log that may grow large: an undo history of every reply
  // would grow with it.
  setUndoRedoEnabled(false);
  // Replies are hex digits and spaces, which need no shaping (kerning,
  // ligatures); skipping it makes laying out a line a third of the cost.
  // Scripts that need shaping are still shaped. The rest of the font is the
  // window's.
  QFont unshaped;
  unshaped.setStyleStrategy(QFont::PreferNoShaping);
  setFont(unshaped);
  // The bar looks as the application style draws it, on this thread.
  const QStyle* appStyle = style();
  if (const auto* proxy = qobject_cast<const QProxyStyle*>(appStyle)) appStyle = proxy->baseStyle();
  if (QStyle* base = QStyleFactory::create(appStyle->name())) {
    auto* barStyle = new TBandedBarStyle(base);  // owns base
    barStyle->setParent(this);
    verticalScrollBar()->setStyle(barStyle);
  }

  caretTimer_.setSingleShot(true);
  connect(&caretTimer_, &QTimer::timeout, this, [this] { Apply(policy_.CaretTimerEnded()); });
}

TReplyPane::~TReplyPane() {
  if (restedFlashTime_ != 0) QGuiApplication::styleHints()->setCursorFlashTime(restedFlashTime_);
}

// The blink period is the application's: other text fields stop blinking
// too while the caret rests here, which is only while this pane has the focus.
void TReplyPane::RestCaret() {
  if (!hasFocus() || restedFlashTime_ != 0) return;
  QStyleHints* hints = QGuiApplication::styleHints();
  const int flashTime = hints->cursorFlashTime();
  if (flashTime <= 0) return;  // it does not blink anyway
  restedFlashTime_ = flashTime;
  hints->setCursorFlashTime(0);  // a steady caret, no timer
}

void TReplyPane::WakeCaret() {
  if (restedFlashTime_ != 0) {
    QGuiApplication::styleHints()->setCursorFlashTime(restedFlashTime_);
    restedFlashTime_ = 0;
  }
  Apply(policy_.UserInput(hasFocus()));
}

void TReplyPane::Apply(const TPaneWritePolicy::TActions& actions) {
  if (actions.restCaretAt != caretRestsAt_) {
    caretRestsAt_ = actions.restCaretAt;
    if (caretRestsAt_) {
      caretTimer_.start(
          static_cast<int>(std::max<qint64>(0, (*caretRestsAt_ - SteadyMs()).count())));
    } else {
      caretTimer_.stop();
    }
  }
  if (actions.restCaret) RestCaret();
}

void TReplyPane::Clear() {
  clear();
  shedFrom_ = 0;
  emit Cleared();
}

bool TReplyPane::Paced(std::function<void()> ready) {
  if (!busPace_.Busy()) return false;
  ready_ = std::move(ready);
  return true;
}

std::size_t TReplyPane::Draw(std::string_view waiting) {
  // Whole lines, a piece at a time, until the budget in characters or in
  // time is spent; the rest follows on the next turn. Laying a piece out
  // costs more on a slow or busy machine, where the time bounds the turn.
  QElapsedTimer spent;
  spent.start();
  // Line by line, as each line would have been appended on its own: an empty
  // line after typed text only ends that text's line, and the next line then
  // starts clean.
  QTextDocument* doc = document();
  // Empty, or ending with a break: a paragraph's or the one Shift+Enter types.
  const int chars = doc->characterCount();  // counts the closing separator
  const QChar last = chars > 1 ? doc->characterAt(chars - 2) : QChar(QChar::ParagraphSeparator);
  bool endsClean = last == QChar::ParagraphSeparator || last == QChar::LineSeparator;
  QTextCursor cursor(doc);
  std::string insertion;
  std::size_t taken = 0;  // of the waiting text, with the breaks that joined its lines
  for (;;) {
    insertion.clear();
    bool all = false;
    while (insertion.size() < kWritePiece) {
      const std::size_t end = waiting.find('\n', taken);
      insertion += PaneInsertion(
          endsClean, waiting.substr(taken, end == std::string_view::npos ? end : end - taken));
      endsClean = insertion.back() == '\n';
      all = end == std::string_view::npos;
      taken = all ? waiting.size() : end + 1;
      if (all) break;
    }
    // Inside an edit block the cursor skips working out its x position: that
    // lays out the last line and keeps its shaping data (some kilobytes a
    // write) until the layouts are given back.
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(
        QString::fromLatin1(insertion.data(), static_cast<qsizetype>(insertion.size())));
    cursor.endEditBlock();
    if (all) break;
    if (taken >= TPaneWritePolicy::kWriteBudget || spent.elapsed() >= kWriteTime) break;
  }
  if (doc->characterCount() > kLargeText) KeepLargeBlocksInHeap();
  TrimScrollBack();

  // Caret after the new text, any selection dropped, the end in view. A
  // caret at the end without a selection has moved on with the insertion.
  const QTextCursor caret = textCursor();
  if (caret.hasSelection() || caret.position() != cursor.position()) setTextCursor(cursor);
  ensureCursorVisible();
  ShedLayouts();
  // The deferred draw on a later turn: not in the same turn as the bus's
  // answer and whatever else that turn runs.
  busPace_.AfterWrite([this] {
    if (std::function<void()> ready = std::exchange(ready_, nullptr)) {
      QMetaObject::invokeMethod(this, std::move(ready), Qt::QueuedConnection);
    }
  });
  return taken;
}

// Gives back the layouts of the lines written since the last time, except
// the last kKeptTail, the lines in view and the caret's (an input method's
// text in progress lives in its layout). Each line is visited once, and a
// line scrolled back into view is simply laid out again.
void TReplyPane::ShedLayouts() {
  QTextDocument* doc = document();
  // Lines removed (an edit, a clear) since: those left are visited again.
  if (shedFrom_ > doc->blockCount()) shedFrom_ = 0;
  const int tail = doc->blockCount() - kKeptTail;
  if (shedFrom_ >= tail) return;
  const QTextBlock firstShown = firstVisibleBlock();
  const int shownFrom = firstShown.blockNumber();
  int shownTo = shownFrom;
  const QPointF offset = contentOffset();
  for (QTextBlock block = firstShown;
       block.isValid() &&
       blockBoundingGeometry(block).translated(offset).top() <= viewport()->height();
       block = block.next()) {
    shownTo = block.blockNumber();
  }
  const int caretBlock = textCursor().blockNumber();
  QTextBlock block = doc->findBlockByNumber(shedFrom_);
  for (int number = shedFrom_; number < tail && block.isValid(); ++number, block = block.next()) {
    if ((number >= shownFrom && number <= shownTo) || number == caretBlock) continue;
    FreeBlockLayout(block);
  }
  shedFrom_ = tail;
}

void TReplyPane::SetScrollBack(int maxLines, int maxChars) {
  maxLines_ = maxLines;
  maxChars_ = maxChars;
  TrimScrollBack();
}

// Down to seven eighths of the bound. Qt copies the remaining text into a
// new buffer from time to time after removals (when its buffer fills), so
// removals are not line by line; an eighth at a time keeps the one turn
// that removes (and, with the accessibility bridge on, sends the removal's
// event) short. The last block, where the next line or typed text goes,
// always stays.
void TReplyPane::TrimScrollBack() {
  QTextDocument* doc = document();
  const int blocks = doc->blockCount();
  const int chars = doc->characterCount();
  if (blocks - 1 <= maxLines_ && chars <= maxChars_) return;
  const int keepLines = maxLines_ - maxLines_ / 8;
  const int keepChars = maxChars_ - maxChars_ / 8;
  int first = std::max(0, blocks - 1 - keepLines);
  if (chars - doc->findBlockByNumber(first).position() > keepChars) {
    first = doc->findBlock(chars - keepChars).blockNumber() + 1;
  }
  first = std::min(first, blocks - 1);
  if (first == 0) return;

  // The scroll bar counts rows: the view keeps its rows by the number gone.
  QScrollBar* bar = verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  const QTextBlock cut = doc->findBlockByNumber(first);
  const int rowsGone = cut.firstLineNumber();
  const int top = bar->value();
  QTextCursor lines(doc);
  lines.beginEditBlock();
  lines.setPosition(cut.position(), QTextCursor::KeepAnchor);
  lines.removeSelectedText();
  lines.endEditBlock();
  bar->setValue(atEnd ? bar->maximum() : std::max(0, top - rowsGone));
  shedFrom_ = std::max(0, shedFrom_ - first);
}

void TReplyPane::BeforeEdit(const QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::ContextMenu:
    case QEvent::Drop:
      emit EditComing();
      WakeCaret();
      break;
    case QEvent::FocusIn:
    case QEvent::FocusOut:
      WakeCaret();
      break;
    default:
      break;
  }
}

// Keys reach the pane itself; mouse edits (a middle-click paste, a drop, the
// context menu) its viewport.
bool TReplyPane::event(QEvent* event) {
  BeforeEdit(event);
  return QPlainTextEdit::event(event);
}

bool TReplyPane::viewportEvent(QEvent* event) {
  BeforeEdit(event);
  return QPlainTextEdit::viewportEvent(event);
}

// The log box: appends into blocks of their own, the packing of finished
// lines into shared blocks, the linear line breaking of long blocks, the
// periodic release of the line layouts Qt keeps, and the triple click that
// selects one packed line.
//
// Threading: the main (GUI) thread only.
#include "log_box/log_box.h"

#include <QApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>
#include <climits>
#include <cstddef>
#include <vector>

namespace fuelcard {
namespace {

// QPlainTextDocumentLayout::setTextWidth and textWidth are private:
// QPlainTextEdit calls them, but only on the layout already installed. An
// explicit instantiation may name a private member, which gives the box a way
// to set a fresh layout's width before installing it, and its own layout a
// way to read the width it breaks lines at.
using SetTextWidth = void (QPlainTextDocumentLayout::*)(qreal);
using TextWidth = qreal (QPlainTextDocumentLayout::*)() const;
SetTextWidth set_text_width();
TextWidth text_width();
template <SetTextWidth setter, TextWidth getter>
struct TextWidthAccess {
  friend SetTextWidth set_text_width() { return setter; }
  friend TextWidth text_width() { return getter; }
};
template struct TextWidthAccess<&QPlainTextDocumentLayout::setTextWidth,
                                &QPlainTextDocumentLayout::textWidth>;

// The box's document layout: QPlainTextDocumentLayout, except that blocks of
// LogBox::long_block_chars or more are broken into screen lines here.
//
// With WrapAtWordBoundaryOrAnywhere, Qt looks for the end of the current word
// for every screen line it makes, so a word of N characters costs N² / (line
// width): a 1 MB figure takes minutes. Here every screen line first takes as
// many characters as fit (WrapAnywhere, linear), then gives back the part of
// a word it cut when the line holds an earlier break opportunity; that gives
// the same breaks as Qt's own wrap. Qt lays a block out where it measures it
// (blockBoundingRect, virtual here) and where a change stays inside one block
// (documentChanged); both come here first for a long block.
class LogBoxLayout final : public QPlainTextDocumentLayout {
 public:
  explicit LogBoxLayout(QTextDocument* document) : QPlainTextDocumentLayout(document) {}

  // As QPlainTextDocumentLayout's, with the extent of a long block's lines
  // kept from its layout: QTextLayout::boundingRect walks every line, and
  // the box asks for the rectangle of the blocks near the end many times an
  // append.
  QRectF blockBoundingRect(const QTextBlock& block) const override {
    if (!is_long(block)) return QPlainTextDocumentLayout::blockBoundingRect(block);
    const QTextLayout* const layout = block.layout();
    if (layout->lineCount() == 0) const_cast<LogBoxLayout*>(this)->lay_out_long_block(block);
    if (!block.isVisible()) return QRectF();
    QRectF rect(QPointF(0, 0), lines_extent(*layout).bottomRight());
    if (layout->lineCount() == 1)
      rect.setWidth(qMax(rect.width(), layout->lineAt(0).naturalTextWidth()));
    const qreal margin = document()->documentMargin();
    rect.adjust(0, 0, margin, block.next().isValid() ? 0 : margin);
    return rect;
  }

 protected:
  void documentChanged(int from, int removed, int added) override {
    QTextDocument* doc = document();
    const QTextBlock first = doc->findBlock(from);
    const QTextBlock last = doc->findBlock(qMax(0, from + removed + added - 1));
    // The blocks of one appended line are painted again at every append
    // until they scroll out of view.
    if (last.blockNumber() - first.blockNumber() < 2) {
      for (QTextBlock block = first; block.isValid(); block = block.next()) {
        keep_shaping(block);
        if (block == last) break;
      }
    }
    if (first == last && is_long(first) && doc->blockCount() > 1) {
      // A change inside one long block, which the base class would lay out
      // at once with the slow wrap. A change that reaches into a neighbour
      // makes it only clear both layouts.
      if (const QTextBlock next = first.next(); next.isValid()) {
        QPlainTextDocumentLayout::documentChanged(from, removed,
                                                  next.position() + 1 - from - removed);
      } else {
        const int start = first.previous().position();
        QPlainTextDocumentLayout::documentChanged(start, 0, from + removed + added - start);
      }
    } else {
      QPlainTextDocumentLayout::documentChanged(from, removed, added);
    }
    // The base class has cleared the layouts of the blocks changed; a long
    // one is laid out now, so that its line count is right at once.
    for (QTextBlock block = first; block.isValid(); block = block.next()) {
      if (is_long(block) && block.layout()->lineCount() == 0) lay_out_long_block(block);
      if (block == last) break;
    }
  }

 public:
  // Drops the shaped text kept by blocks before the given block number (and
  // their lines); they are laid out again if they come into view.
  void drop_shaping_before(int block_number) {
    for (auto at = shaped_.begin(); at != shaped_.end();) {
      const QTextBlock block = at->block();
      if (block.blockNumber() >= block_number) {
        ++at;
        continue;
      }
      QTextLayout* const layout = block.layout();
      if (layout->cacheEnabled()) {
        // A block's layout takes its text from the block, not from setText,
        // which only frees the lines and the shaped text.
        layout->setCacheEnabled(false);
        layout->setText(QString());
      }
      at = shaped_.erase(at);
    }
  }

 private:
  // Painting a block shapes its text again unless its layout keeps it: for
  // the lines in view that is most of the work of a paint, and for a long
  // block all of its text at every paint. Kept for the blocks changed and
  // the long ones laid out, until drop_shaping_before.
  void keep_shaping(const QTextBlock& block) {
    QTextLayout* const layout = block.layout();
    if (layout->cacheEnabled()) return;
    layout->setCacheEnabled(true);
    shaped_.emplace_back(block);
  }

  // layout->boundingRect(), kept for the layouts of long blocks: a layout is
  // known by its address, line count and the place of its last line.
  struct Extent {
    const QTextLayout* layout = nullptr;
    int lines = 0;
    QPointF last_line_at;
    QRectF rect;
  };

  QRectF lines_extent(const QTextLayout& layout) const {
    const int lines = layout.lineCount();
    const QPointF last_line_at = lines > 0 ? layout.lineAt(lines - 1).position() : QPointF();
    for (const Extent& extent : extents_) {
      if (extent.layout == &layout && extent.lines == lines && extent.last_line_at == last_line_at)
        return extent.rect;
    }
    // A few long blocks are near the end at a time; the oldest entry goes.
    if (extents_.size() >= 8) extents_.erase(extents_.begin());
    extents_.push_back({&layout, lines, last_line_at, layout.boundingRect()});
    return extents_.back().rect;
  }

  bool is_long(const QTextBlock& block) const {
    return block.isValid() && block.length() >= LogBox::long_block_chars &&
           document()->defaultTextOption().wrapMode() == QTextOption::WrapAtWordBoundaryOrAnywhere;
  }

  // Lays out one block as QPlainTextDocumentLayout does, with the breaks of
  // WrapAtWordBoundaryOrAnywhere found in linear time.
  void lay_out_long_block(const QTextBlock& block) {
    QTextLayout* const layout = block.layout();
    const QString text = block.text();
    if (!layout->preeditAreaText().isEmpty()) return;  // Qt lays out text being composed

    // breaks[i]: a line may start at i.
    std::vector<char> breaks(static_cast<std::size_t>(text.size()) + 1, 0);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    for (qsizetype at = finder.toNextBoundary(); at >= 0; at = finder.toNextBoundary())
      breaks[static_cast<std::size_t>(at)] = 1;

    QTextDocument* const doc = document();
    QTextOption option = doc->defaultTextOption();
    const qreal margin = doc->documentMargin();
    qreal extra_margin = 0;
    if (option.flags() & QTextOption::AddSpaceForLineAndParagraphSeparators)
      extra_margin = QFontMetrics(block.charFormat().font()).horizontalAdvance(QChar(0x21B5));
    option.setWrapMode(QTextOption::WrapAnywhere);
    layout->setTextOption(option);
    keep_shaping(block);
    qreal width = (this->*text_width())();
    if (width <= 0) width = qreal(INT_MAX);
    width -= 2 * margin + extra_margin;

    layout->beginLayout();
    qreal height = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
      line.setLeadingIncluded(true);
      line.setLineWidth(width);
      const int start = line.textStart();
      const int end = start + line.textLength();
      if (end < text.size() && !breaks[static_cast<std::size_t>(end)]) {
        int at = end - 1;
        while (at > start && !breaks[static_cast<std::size_t>(at)]) --at;
        if (at > start) line.setNumColumns(at - start, width);
      }
      line.setPosition(QPointF(margin, height));
      height += line.height();
      if (line.leading() < 0) height += qCeil(line.leading());
    }
    layout->endLayout();

    const int lines_before = doc->lineCount();
    QTextBlock(block).setLineCount(block.isVisible() ? layout->lineCount() : 0);
    if (doc->lineCount() != lines_before) emit documentSizeChanged(documentSize());
  }

  mutable std::vector<Extent> extents_;
  // The start of every block whose layout keeps its shaped text; a cursor
  // follows its block through the edits before it.
  std::vector<QTextCursor> shaped_;
};

// The box's vertical scroll bar, repainted only when what it shows changes.
// Every append changes its range and value; past a few hundred lines that
// moves the slider by less than a pixel, and a repaint of the bar costs about
// as much as the rest of the append.
class LogBoxScrollBar final : public QScrollBar {
 public:
  using QScrollBar::QScrollBar;

 protected:
  void sliderChange(SliderChange change) override {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect slider =
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    // The arrows are drawn differently at either end of the range.
    const int at_ends = (value() == minimum() ? 1 : 0) | (value() == maximum() ? 2 : 0);
    if (change != SliderOrientationChange && slider == shown_slider_ && at_ends == shown_ends_)
      return;
    shown_slider_ = slider;
    shown_ends_ = at_ends;
    QScrollBar::sliderChange(change);
  }

 private:
  QRect shown_slider_;
  int shown_ends_ = -1;
};

// Installs a fresh LogBoxLayout on the box's document, with the paint device,
// cursor width and text width of the one it replaces.
LogBoxLayout* install_layout(QPlainTextEdit& box) {
  QTextDocument* const doc = box.document();
  auto* const old_layout = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
  auto* const layout = new LogBoxLayout(doc);
  layout->setPaintDevice(box.viewport());
  if (old_layout != nullptr) {
    layout->setCursorWidth(old_layout->cursorWidth());
    (layout->*set_text_width())((old_layout->*text_width())());
  }
  // Installing the new layout deletes the old one and the QTextLayout kept
  // on every block. The document would also announce a change of its whole
  // text, which accessibility tools receive as all of it inserted anew; no
  // text changes here, so only the layout change is passed on.
  const bool signals_were_blocked = doc->blockSignals(true);
  doc->setDocumentLayout(layout);
  doc->blockSignals(signals_were_blocked);
  emit doc->documentLayoutChanged();
  return layout;
}

// Line ends in text: "\r\n", a lone '\r' and a lone '\n' count one each.
int count_line_ends(const QString& text) {
  int count = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == u'\n') ++count;
    if (text.at(i) == u'\r') {
      ++count;
      if (i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
    }
  }
  return count;
}

}  // namespace

LogBox::LogBox(QWidget* parent) : QPlainTextEdit(parent) {
  setVerticalScrollBar(new LogBoxScrollBar(Qt::Vertical, this));
  install_layout(*this);
}

void LogBox::append_at_end(const QString& text) {
  QTextDocument* doc = document();
  // A cursor moves from its block, which it lays out first: start it in the
  // tail block, not at the top (after a layout release, laying out the first
  // block makes Qt measure every block, giving each a QTextLayout again).
  QTextCursor cursor(doc->lastBlock());
  cursor.movePosition(QTextCursor::EndOfBlock);
  // With undo off the insertion leaves no undo step behind (and no removed
  // text kept for one). Turning it off clears the stack.
  const bool undo = doc->isUndoRedoEnabled();
  if (undo) doc->setUndoRedoEnabled(false);
  // Each line end becomes a block end: the new line is laid out alone.
  cursor.insertText(text);
  pack_finished_lines();
  if (undo) doc->setUndoRedoEnabled(true);
  setTextCursor(cursor);
  ensureCursorVisible();
  if (auto* layout = dynamic_cast<LogBoxLayout*>(doc->documentLayout()))
    layout->drop_shaping_before(firstVisibleBlock().blockNumber());

  lines_since_release_ += count_line_ends(text);
  if (lines_since_release_ >= lines_per_release) {
    lines_since_release_ = 0;
    QMetaObject::invokeMethod(this, &LogBox::release_layouts, Qt::QueuedConnection);
  }
}

void LogBox::pack_finished_lines() {
  QTextDocument* doc = document();
  // The last block is the line still open; the user may have removed blocks.
  first_unpacked_block_ = qMin(first_unpacked_block_, doc->blockCount() - 1);
  while (doc->blockCount() - 1 - first_unpacked_block_ >= lines_per_block) {
    const QTextBlock first = doc->findBlockByNumber(first_unpacked_block_);
    // The run to pack: up to lines_per_block short lines; a long one ends it
    // and keeps its block.
    int count = 0;
    for (QTextBlock block = first; count < lines_per_block && block.length() <= packed_line_chars;
         block = block.next())
      ++count;
    if (count > 1) {
      // The run is written again as one text, its block ends but the last
      // turned into U+2028: one insertion keeps the packed text in one piece
      // of the document's storage, where a character replaced at each block
      // end would cost a piece of its own per line.
      QString packed;
      QTextBlock block = first;
      for (int i = 1; i < count; ++i, block = block.next())
        packed += block.text() + QChar::LineSeparator;
      packed += block.text();
      QTextCursor cursor(doc);
      cursor.setPosition(first.position());
      cursor.setPosition(block.position() + block.length() - 1, QTextCursor::KeepAnchor);
      cursor.insertText(packed);
    }
    // Past the packed block, and past the long line that ended the run.
    first_unpacked_block_ += count == lines_per_block ? 1 : (count > 0 ? 2 : 1);
  }
}

void LogBox::release_layouts() {
  QTextDocument* doc = document();
  const bool caret_in_view = viewport()->rect().intersects(cursorRect());

  // Installing resets every block's line count to 1, so the counts the
  // scroll bar is made of are put back afterwards. The fresh layout gets its
  // width before it is installed: setting it lays out afresh, which gives
  // every block a QTextLayout; done then, those go when the old ones go.
  std::vector<int> line_counts;
  line_counts.reserve(static_cast<std::size_t>(doc->blockCount()));
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next())
    line_counts.push_back(block.lineCount());

  LogBoxLayout* const layout = install_layout(*this);

  std::size_t i = 0;
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next())
    block.setLineCount(line_counts[i++]);
  // The document's height changed with the counts: let the box rebuild its
  // scroll bar from them.
  emit layout->documentSizeChanged(layout->documentSize());
  layout->requestUpdate();
  lines_since_release_ = 0;
  if (caret_in_view) ensureCursorVisible();
}

void LogBox::mouseDoubleClickEvent(QMouseEvent* event) {
  QPlainTextEdit::mouseDoubleClickEvent(event);
  if (event->button() != Qt::LeftButton) return;
  since_double_click_.start();
  double_click_at_ = event->position();
}

void LogBox::mousePressEvent(QMouseEvent* event) {
  const bool triple_click =
      event->button() == Qt::LeftButton && since_double_click_.isValid() &&
      !since_double_click_.hasExpired(QApplication::doubleClickInterval()) &&
      (event->position() - double_click_at_).manhattanLength() < QApplication::startDragDistance();
  since_double_click_.invalidate();
  if (!triple_click) {
    QPlainTextEdit::mousePressEvent(event);
    return;
  }
  // The box selects the whole block, which may hold many lines, and scrolls
  // to its end: select the line between the line ends around the press
  // instead, in the view where the press was.
  QTextCursor cursor = cursorForPosition(event->position().toPoint());
  const int top_line = verticalScrollBar()->value();
  QPlainTextEdit::mousePressEvent(event);
  verticalScrollBar()->setValue(top_line);
  const QTextBlock block = cursor.block();
  const QString text = block.text();
  const int at = cursor.positionInBlock();
  const int start =
      at == 0 ? 0 : static_cast<int>(text.lastIndexOf(QChar::LineSeparator, at - 1)) + 1;
  const int line_end = static_cast<int>(text.indexOf(QChar::LineSeparator, at));
  int end = block.position() + line_end + 1;
  if (line_end < 0)
    end = block.next().isValid() ? block.next().position() : block.position() + block.length() - 1;
  cursor.setPosition(block.position() + start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  setTextCursor(cursor);
}

}  // namespace fuelcard

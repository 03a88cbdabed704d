// The log box: appends packed into the tail block, the periodic release of
// the line layouts Qt keeps, and the triple click that selects one packed line.
//
// Threading: the main (GUI) thread only.
#include "log_box/log_box.h"

#include <QApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <cstddef>
#include <vector>

namespace {

// QPlainTextDocumentLayout::setTextWidth is private: QPlainTextEdit calls
// it, but only on the layout already installed. An explicit instantiation may name a
// private member, which gives release_layouts a way to set a fresh layout's
// width before installing it.
using SetTextWidth = void (QPlainTextDocumentLayout::*)(qreal);
SetTextWidth set_text_width();
template <SetTextWidth member>
struct SetTextWidthAccess {
  friend SetTextWidth set_text_width() { return member; }
};
template struct SetTextWidthAccess<&QPlainTextDocumentLayout::setTextWidth>;

}  // namespace

namespace fuelcard {

LogBox::LogBox(QWidget* parent) : QPlainTextEdit(parent) {}

void LogBox::append_at_end(const QString& text) {
  QTextDocument* doc = document();
  const QTextBlock tail = doc->lastBlock();
  if (tail.blockNumber() != tail_block_number_) {
    // The user added or removed blocks since the last append: count afresh.
    tail_block_number_ = tail.blockNumber();
    tail_line_ends_ = static_cast<int>(tail.text().count(QChar::LineSeparator));
  }

  // Every line end becomes U+2028 inside the tail block, or a block end once
  // that block holds lines_per_block lines.
  QString packed;
  packed.reserve(text.size());
  int line_ends = 0;
  int block_ends = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text.at(i);
    if (ch != u'\r' && ch != u'\n') {
      packed.append(ch);
      continue;
    }
    if (ch == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
    ++line_ends;
    if (++tail_line_ends_ >= lines_per_block) {
      packed.append(QChar::ParagraphSeparator);
      tail_line_ends_ = 0;
      ++block_ends;
    } else {
      packed.append(QChar::LineSeparator);
    }
  }
  tail_block_number_ += block_ends;

  // A cursor moves from its block, which it lays out first: start it in the
  // tail block, not at the top (after a layout release, laying out the first
  // block makes Qt measure every block, giving each a QTextLayout again).
  QTextCursor cursor(doc->lastBlock());
  cursor.movePosition(QTextCursor::EndOfBlock);
  // With undo off the insertion leaves no undo step behind (and no removed
  // text kept for one). Turning it off clears the stack.
  const bool undo = doc->isUndoRedoEnabled();
  if (undo) doc->setUndoRedoEnabled(false);
  cursor.insertText(packed);
  if (undo) doc->setUndoRedoEnabled(true);
  setTextCursor(cursor);
  ensureCursorVisible();

  lines_since_release_ += line_ends;
  if (lines_since_release_ >= lines_per_release) {
    lines_since_release_ = 0;
    QMetaObject::invokeMethod(this, &LogBox::release_layouts, Qt::QueuedConnection);
  }
}

void LogBox::release_layouts() {
  QTextDocument* doc = document();
  const auto* old_layout = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
  const bool caret_in_view = viewport()->rect().intersects(cursorRect());

  // Setting a layout's width lays it out afresh, which gives every block a
  // QTextLayout; done before the new layout is installed, those go when the
  // old ones go. Installing resets every block's line count to 1, so the
  // counts the scroll bar is made of are put back afterwards.
  std::vector<int> line_counts;
  line_counts.reserve(static_cast<std::size_t>(doc->blockCount()));
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next())
    line_counts.push_back(block.lineCount());

  auto* layout = new QPlainTextDocumentLayout(doc);
  layout->setCursorWidth(old_layout ? old_layout->cursorWidth() : 1);
  (layout->*set_text_width())(viewport()->width());
  // Installing the new layout deletes the old one and the QTextLayout kept
  // on every block. The document would also announce a change of its whole
  // text, which accessibility tools receive as all of it inserted anew; no
  // text changes here, so only the layout change is passed on.
  const bool signals_were_blocked = doc->blockSignals(true);
  doc->setDocumentLayout(layout);
  doc->blockSignals(signals_were_blocked);
  emit doc->documentLayoutChanged();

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
  QPlainTextEdit::mousePressEvent(event);
  if (!triple_click) return;
  // The box has selected the whole block, which holds many lines: select the
  // line between the line ends around the press instead.
  QTextCursor cursor = cursorForPosition(event->position().toPoint());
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

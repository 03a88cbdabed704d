#include "log_box/log_box.h"

#include <QMetaObject>
#include <QPlainTextDocumentLayout>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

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
  // that block holds kLinesPerBlock lines.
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
    if (++tail_line_ends_ >= kLinesPerBlock) {
      packed.append(QChar::ParagraphSeparator);
      tail_line_ends_ = 0;
      ++block_ends;
    } else {
      packed.append(QChar::LineSeparator);
    }
  }
  tail_block_number_ += block_ends;

  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // With undo off the insertion leaves no undo step behind (and no removed
  // text kept for one). Turning it off clears the stack.
  const bool undo = doc->isUndoRedoEnabled();
  if (undo) doc->setUndoRedoEnabled(false);
  cursor.insertText(packed);
  if (undo) doc->setUndoRedoEnabled(true);
  setTextCursor(cursor);
  ensureCursorVisible();

  lines_since_release_ += line_ends;
  if (lines_since_release_ >= kLinesPerRelease) {
    lines_since_release_ = 0;
    QMetaObject::invokeMethod(this, &LogBox::release_layouts, Qt::QueuedConnection);
  }
}

void LogBox::release_layouts() {
  QTextDocument* doc = document();
  const auto* old_layout = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
  const int cursor_width = old_layout ? old_layout->cursorWidth() : 1;
  const bool caret_in_view = viewport()->rect().intersects(cursorRect());

  // Installing a new layout object deletes the old one together with the
  // QTextLayout it kept on every block.
  auto* layout = new QPlainTextDocumentLayout(doc);
  layout->setCursorWidth(cursor_width);
  doc->setDocumentLayout(layout);
  lines_since_release_ = 0;

  // The new layout knows no width yet; a width change is what makes the box
  // hand its wrap width to the layout, so report one.
  QResizeEvent resize(viewport()->size(), QSize(-1, -1));
  QPlainTextEdit::resizeEvent(&resize);
  if (caret_in_view) ensureCursorVisible();
}

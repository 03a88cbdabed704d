#include "log_box/log_box.h"

#include <QTextCursor>
#include <QTextDocument>

LogBox::LogBox(QWidget* parent) : QPlainTextEdit(parent) {}

void LogBox::append_at_end(const QString& text) {
  // CR LF is one line end; a lone CR or LF is one as well.
  QString lines = text;
  lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  lines.replace(QChar(u'\r'), QChar(u'\n'));

  QTextDocument* doc = document();
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  // With undo off the insertion leaves no undo step behind. Turning it off
  // clears the stack, so an append also ends what the user could undo.
  doc->setUndoRedoEnabled(false);
  cursor.insertText(lines);
  doc->setUndoRedoEnabled(true);
  setTextCursor(cursor);
  ensureCursorVisible();
}

// The log box of the main window: an ordinary editable multi-line text box
// that report lines are appended to at the end, once a second, for weeks.
// The user may type, select and copy in it like in any text box.
// Threading: a QWidget; every member is called on the main (GUI) thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>

class LogBox : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit LogBox(QWidget* parent = nullptr);

  // Appends at the very end: the caret after it, the end in view, any user
  // selection gone, no undo history kept for it. "\r\n" is one line end; a text
  // without a line end continues the last line.
  void append_at_end(const QString& text);
};

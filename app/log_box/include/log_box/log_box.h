// The log box of the main window: an ordinary editable multi-line text box
// that report lines are appended to at the end, once a second, for weeks.
// The user may type, select and copy in it like in any text box.
//
// To stay small over millions of lines it packs up to lines_per_block appended
// lines into one text block (lines inside a block end in U+2028, the last one
// in a block end), and every lines_per_release appended lines it replaces the
// document's layout object, which frees the line layouts Qt keeps on every
// block it has ever laid out. toPlainText() and copying still give '\n'
// between lines, a triple click selects one line with its line end (as it
// does in an unpacked box), and selectedText() shows U+2028 where a packed
// line ends.
//
// Threading: a QWidget; every member is called on the main (GUI) thread only.
#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointF>
#include <QString>

class QMouseEvent;

namespace fuelcard {

class LogBox : public QPlainTextEdit {
  Q_OBJECT

 public:
  // Appended lines kept in one text block.
  static constexpr int lines_per_block = 100;
  // Appended lines between two releases of the kept line layouts.
  static constexpr int lines_per_release = 2000;

  explicit LogBox(QWidget* parent = nullptr);

  // Appends at the very end: the caret after it, the end in view, any user
  // selection gone, no undo history kept for it. "\r\n" is one line end (a lone
  // '\r' or '\n' is one too); a text without a line end continues the last
  // line. Appending also ends what the user could undo until then.
  void append_at_end(const QString& text);

  // Frees the line layouts Qt keeps on every block (the blocks in view are
  // laid out again when next painted); the text, caret, selection, undo
  // history, wrap width and scroll range stay as they were.
  // append_at_end schedules it every lines_per_release lines as a step of its
  // own on the event loop.
  void release_layouts();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  // A press soon after a double click, where it was, selects the line under
  // it; any other press is the box's usual one.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QElapsedTimer since_double_click_;  // invalid when no triple click is pending
  QPointF double_click_at_;
  int tail_block_number_ = -1;   // block whose line ends tail_line_ends_ counts
  int tail_line_ends_ = 0;       // line ends (U+2028) in that block
  int lines_since_release_ = 0;  // line ends appended since release_layouts
};

}  // namespace fuelcard

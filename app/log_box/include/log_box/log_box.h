// The log box of the main window: an ordinary editable multi-line text box
// that report lines are appended to at the end, once a second, for weeks.
// The user may type, select and copy in it like in any text box.
//
// Each appended line first gets a text block of its own, so an append lays
// out the new line alone. To stay small over millions of lines, every
// lines_per_block finished lines are then packed into one block (lines
// inside it end in U+2028, the last one in a block end); a line longer than
// packed_line_chars is never packed and keeps its block, so it is not laid
// out again with its neighbours. Blocks of long_block_chars or more are
// broken into screen lines by the box itself, in time linear in their length
// and at the same places as the toolkit's own wrap (which scans the rest of a
// long word again for every screen line). Every lines_per_release appended
// lines the box replaces the document's layout object, which frees the line
// layouts Qt keeps on every block it has ever laid out. The blocks changed
// keep their shaped text until they scroll out of view, so a paint does not
// shape the lines in view again, and the scroll bar is repainted only when
// its slider moves. toPlainText() and copying give '\n' between lines, a
// triple click selects one line with its line end (as it does in an unpacked
// box), and selectedText() shows U+2028 where a packed line ends.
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
  // Finished lines packed into one text block.
  static constexpr int lines_per_block = 100;
  // A line longer than this (in UTF-16 units, line end included) keeps a block of its own.
  static constexpr int packed_line_chars = 256;
  // Blocks at least this long are broken into screen lines by the box itself.
  static constexpr int long_block_chars = 2048;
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
  // Packs the finished lines after the last packed block, lines_per_block at a time.
  void pack_finished_lines();

  QElapsedTimer since_double_click_;  // invalid when no triple click is pending
  QPointF double_click_at_;
  int first_unpacked_block_ = 0;  // blocks from here to the last one are not packed yet
  int lines_since_release_ = 0;   // line ends appended since release_layouts
};

}  // namespace fuelcard

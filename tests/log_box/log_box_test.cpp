// Tests of LogBox on the offscreen platform: where appended text lands, what
// happens to the caret, selection, view and undo, that packed lines read and
// copy back with normal line ends, and that the box keeps working across a
// release of its line layouts.
// Threading: the GUI thread only (main runs the QApplication).
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPlainTextDocumentLayout>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextLine>
#include <ostream>
#include <vector>

#include "log_box/log_box.h"

using fuelcard::LogBox;

// Failure messages show texts as UTF-8.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

const QString kReportLine = QString::fromUtf8(u8"现有油卡 库存： 12\r\n");

QString repeated(const QString& text, int times) {
  QString result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

QString with_newlines(QString text) {
  return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

class LogBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the window: a scroll bar that came and went would change the
    // width, which lays every block out again.
    box_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box_.resize(183, 174);
    box_.show();
    box_.activateWindow();
    box_.setFocus();
    QApplication::processEvents();
  }

  bool caret_in_view() {
    QApplication::processEvents();
    return box_.viewport()->rect().contains(box_.cursorRect());
  }

  bool at_end() const { return box_.textCursor().atEnd() && !box_.textCursor().hasSelection(); }

  LogBox box_;
};

struct AppendCase {
  const char* name;
  std::vector<QString> texts;
  QString expected;
};

TEST_F(LogBoxTest, AppendsLandAtTheEndWithNormalLineEnds) {
  const std::vector<AppendCase> cases = {
      {"crlf_is_one_line_end", {"a\r\n", "b\r\n"}, "a\nb\n"},
      {"text_without_line_end_continues_the_line", {"a", "b\r\n", "c", "d"}, "ab\ncd"},
      {"lone_lf_and_lone_cr_are_line_ends", {"a\nb\rc\r\n\r\n"}, "a\nb\nc\n\n"},
      {"empty_text_changes_nothing", {"", "a", ""}, "a"},
      {"report_lines", {kReportLine, kReportLine}, with_newlines(kReportLine + kReportLine)},
  };
  for (const AppendCase& row : cases) {
    SCOPED_TRACE(row.name);
    box_.clear();
    for (const QString& text : row.texts) box_.append_at_end(text);
    EXPECT_EQ(box_.toPlainText(), row.expected);
    EXPECT_TRUE(at_end());
  }
}

TEST_F(LogBoxTest, AppendGoesAfterUserTextAndDropsTheSelection) {
  QTest::keyClicks(&box_, "typed");
  QTest::keyClick(&box_, Qt::Key_Return);
  QTest::keyClicks(&box_, "more");
  QTextCursor cursor = box_.textCursor();
  cursor.setPosition(1);
  cursor.setPosition(4, QTextCursor::KeepAnchor);
  box_.setTextCursor(cursor);

  box_.append_at_end(kReportLine);
  EXPECT_EQ(box_.toPlainText(), "typed\nmore" + with_newlines(kReportLine));
  EXPECT_TRUE(at_end());
  EXPECT_TRUE(box_.hasFocus());
}

TEST_F(LogBoxTest, AppendBringsTheEndIntoView) {
  box_.append_at_end(repeated(kReportLine, 500));
  box_.verticalScrollBar()->setValue(0);
  QApplication::processEvents();
  ASSERT_LT(box_.verticalScrollBar()->value(), box_.verticalScrollBar()->maximum());

  box_.append_at_end(QStringLiteral("last"));
  EXPECT_TRUE(at_end());
  EXPECT_TRUE(caret_in_view());
}

TEST_F(LogBoxTest, UndoNeverTakesBackAnAppend) {
  box_.append_at_end(kReportLine);
  QTest::keyClicks(&box_, "abc");
  box_.append_at_end(kReportLine);
  // Appending ends what could be undone: the append and the typing before it stay.
  EXPECT_FALSE(box_.document()->isUndoAvailable());
  box_.undo();
  const QString after_appends = with_newlines(kReportLine) + "abc" + with_newlines(kReportLine);
  EXPECT_EQ(box_.toPlainText(), after_appends);

  // Typing after the last append is undone as usual.
  QTest::keyClicks(&box_, "xy");
  box_.undo();
  EXPECT_EQ(box_.toPlainText(), after_appends);
  box_.redo();
  EXPECT_EQ(box_.toPlainText(), after_appends + "xy");
}

TEST_F(LogBoxTest, FinishedLinesArePackedAndReadAndCopyWithNormalLineEnds) {
  const int lines = 2 * LogBox::lines_per_block + 5;
  for (int i = 0; i < lines; ++i) box_.append_at_end(kReportLine);
  box_.append_at_end(QStringLiteral("tail"));
  // Two packed blocks, then the five newest lines in blocks of their own and the open line.
  EXPECT_EQ(box_.document()->blockCount(), 2 + 5 + 1);
  const QString expected = with_newlines(repeated(kReportLine, lines)) + "tail";
  EXPECT_EQ(box_.toPlainText(), expected);

  box_.selectAll();
  box_.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), expected);

  // A packed line is its own line on screen.
  const QTextBlock first = box_.document()->firstBlock();
  box_.document()->documentLayout()->blockBoundingRect(first);
  EXPECT_EQ(first.layout()->lineCount(), LogBox::lines_per_block);
  EXPECT_EQ(first.lineCount(), LogBox::lines_per_block);
}

TEST_F(LogBoxTest, TripleClickSelectsOneLine) {
  const int lines = LogBox::lines_per_block + 20;
  for (int i = 0; i < lines; ++i) box_.append_at_end(QStringLiteral("line %1\r\n").arg(i));
  box_.append_at_end(QStringLiteral("last"));
  QApplication::processEvents();
  const struct {
    const char* name;
    int line;
    QString expected;
  } cases[] = {
      {"packed_line", 15, QStringLiteral("line 15") + QChar::LineSeparator},
      {"line_in_a_block_of_its_own", lines - 2,
       QStringLiteral("line %1").arg(lines - 2) + QChar::ParagraphSeparator},
      {"last_line_without_line_end", lines, QStringLiteral("last")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    box_.verticalScrollBar()->setValue(row.line - 2);
    QApplication::processEvents();
    QTextCursor cursor(box_.document()->firstBlock());
    cursor.movePosition(QTextCursor::Down, QTextCursor::MoveAnchor, row.line);
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 2);
    const QPoint point = box_.cursorRect(cursor).center();
    ASSERT_TRUE(box_.viewport()->rect().contains(point));
    QTest::mouseDClick(box_.viewport(), Qt::LeftButton, {}, point);
    QTest::mousePress(box_.viewport(), Qt::LeftButton, {}, point);
    QTest::mouseRelease(box_.viewport(), Qt::LeftButton, {}, point);
    EXPECT_EQ(box_.textCursor().selectedText(), row.expected);
    QTest::mouseClick(box_.viewport(), Qt::LeftButton, {}, point);
    EXPECT_FALSE(box_.textCursor().hasSelection());
  }
}

TEST_F(LogBoxTest, LinesTypedByTheUserArePackedWithTheAppendedOnes) {
  for (int i = 0; i < LogBox::lines_per_block - 1; ++i) box_.append_at_end(kReportLine);
  QTest::keyClick(&box_, Qt::Key_Return);  // the user starts a line of their own
  for (int i = 0; i < LogBox::lines_per_block; ++i) box_.append_at_end(kReportLine);
  EXPECT_EQ(box_.document()->blockCount(), 3);
  EXPECT_EQ(box_.toPlainText(), with_newlines(repeated(kReportLine, LogBox::lines_per_block - 1)) +
                                    "\n" +
                                    with_newlines(repeated(kReportLine, LogBox::lines_per_block)));
}

// Marks a block's layout without changing its geometry: any later layout
// of the block sets the text option again and so removes the mark.
void mark_layout(const QTextBlock& block) {
  QTextOption option = block.layout()->textOption();
  option.setTabStopDistance(12345);
  block.layout()->setTextOption(option);
}

bool still_marked(const QTextBlock& block) {
  return block.layout()->textOption().tabStopDistance() == 12345;
}

// A report line whose figure is that many digits.
QString long_report_line(int digits) {
  QString line = QString::fromUtf8(u8"现有油卡 库存： ");
  for (int i = 0; i < digits; ++i) line.append(QChar(u'0' + i % 10));
  return line + QStringLiteral("\r\n");
}

TEST_F(LogBoxTest, AnAppendLaysOutTheNewLineAlone) {
  const int lines = LogBox::lines_per_block + LogBox::lines_per_block / 2;
  for (int i = 0; i < lines; ++i) box_.append_at_end(kReportLine);
  QApplication::processEvents();
  const QTextBlock packed = box_.document()->firstBlock();
  const QTextBlock newest = box_.document()->lastBlock().previous();
  const QTextBlock long_line = box_.document()->lastBlock();
  ASSERT_EQ(packed.text().count(QChar::LineSeparator), LogBox::lines_per_block - 1);
  mark_layout(packed);
  mark_layout(newest);

  box_.append_at_end(long_report_line(3 * LogBox::long_block_chars));
  QApplication::processEvents();
  mark_layout(long_line);
  for (int i = 0; i < 3; ++i) {
    box_.append_at_end(kReportLine);
    QApplication::processEvents();
  }
  // None of them was laid out again (out of view, a block may lose its lines).
  EXPECT_TRUE(still_marked(packed));
  EXPECT_TRUE(still_marked(newest));
  EXPECT_TRUE(still_marked(long_line));
  EXPECT_TRUE(at_end());
  EXPECT_TRUE(caret_in_view());
}

TEST_F(LogBoxTest, LongLinesStayWholeInBlocksOfTheirOwn) {
  const QString long_line = long_report_line(2 * LogBox::long_block_chars);
  const QString short_run = repeated(kReportLine, 30);
  box_.append_at_end(short_run);
  box_.append_at_end(long_line);
  for (int i = 0; i < LogBox::lines_per_block + 50; ++i) box_.append_at_end(kReportLine);
  EXPECT_EQ(box_.toPlainText(), with_newlines(short_run + long_line +
                                              repeated(kReportLine, LogBox::lines_per_block + 50)));
  // The 30 lines before the long one are packed without it; packing goes on after it.
  const QTextBlock first = box_.document()->firstBlock();
  EXPECT_EQ(first.text().count(QChar::LineSeparator), 29);
  EXPECT_EQ(first.next().text(), with_newlines(long_line).chopped(1));
  EXPECT_EQ(first.next().next().text().count(QChar::LineSeparator), LogBox::lines_per_block - 1);
  EXPECT_EQ(box_.document()->blockCount(), 3 + 50 + 1);
}

// Where Qt's own layout of the box's wrap mode starts each screen line of a
// text, at the box's width.
std::vector<int> qt_line_starts(const QPlainTextEdit& box, const QString& text) {
  QTextLayout layout(text, box.document()->defaultFont(), box.viewport());
  layout.setTextOption(box.document()->defaultTextOption());
  const qreal width = box.viewport()->width() - 2 * box.document()->documentMargin();
  std::vector<int> starts;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    starts.push_back(line.textStart());
  }
  layout.endLayout();
  return starts;
}

std::vector<int> line_starts(const QTextBlock& block) {
  std::vector<int> starts;
  for (int i = 0; i < block.layout()->lineCount(); ++i)
    starts.push_back(block.layout()->lineAt(i).textStart());
  return starts;
}

TEST_F(LogBoxTest, LongBlocksWrapWhereQtWrapsThem) {
  const int n = LogBox::long_block_chars;
  const struct {
    const char* name;
    QString line;
  } cases[] = {
      {"long_figure", long_report_line(n)},
      {"words",
       repeated(QStringLiteral("a few words, ") + QString::fromUtf8(u8"现有油卡 库存： 12 "),
                n / 20) +
           "\r\n"},
      {"long_word_between_words", QStringLiteral("ab cd ") + QString(n, u'x') + " ef " +
                                      QString(n / 4, u'y') + QString::fromUtf8(u8"，库存。\r\n")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    box_.clear();
    box_.append_at_end(kReportLine);
    box_.append_at_end(row.line);
    QApplication::processEvents();
    const QTextBlock block = box_.document()->lastBlock().previous();
    ASSERT_GE(block.length(), LogBox::long_block_chars);
    const std::vector<int> expected = qt_line_starts(box_, block.text());
    EXPECT_EQ(line_starts(block), expected);
    EXPECT_EQ(block.lineCount(), static_cast<int>(expected.size()));

    // Typed into, released and narrowed, it is laid out the same way again.
    QTextCursor cursor(block);
    cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, 3);
    box_.setTextCursor(cursor);
    QTest::keyClicks(&box_, "typed ");
    EXPECT_EQ(line_starts(block), qt_line_starts(box_, block.text()));
    box_.release_layouts();
    box_.resize(120, 174);
    QApplication::processEvents();
    box_.document()->documentLayout()->blockBoundingRect(block);
    EXPECT_EQ(line_starts(block), qt_line_starts(box_, block.text()));
    EXPECT_EQ(block.lineCount(), block.layout()->lineCount());
    box_.resize(183, 174);
  }
}

TEST_F(LogBoxTest, ALongLineKeepsItsShapedTextOnlyWhileInView) {
  box_.append_at_end(kReportLine);
  box_.append_at_end(long_report_line(2 * LogBox::long_block_chars));
  QApplication::processEvents();
  const QTextBlock block = box_.document()->firstBlock().next();
  ASSERT_GE(block.length(), LogBox::long_block_chars);
  EXPECT_TRUE(block.layout()->cacheEnabled());
  const std::vector<int> starts = line_starts(block);

  for (int i = 0; i < 20; ++i) box_.append_at_end(kReportLine);
  QApplication::processEvents();
  EXPECT_FALSE(block.layout()->cacheEnabled());
  EXPECT_EQ(block.layout()->lineCount(), 0);
  EXPECT_EQ(block.lineCount(),
            static_cast<int>(starts.size()));  // the scroll range still counts it

  // Scrolled back into view, it is laid out and painted again.
  box_.verticalScrollBar()->setValue(block.firstLineNumber() + 3);
  QApplication::processEvents();
  EXPECT_EQ(line_starts(block), starts);
  EXPECT_TRUE(block.layout()->cacheEnabled());
}

TEST_F(LogBoxTest, BoxKeepsWorkingAcrossALayoutRelease) {
  box_.append_at_end(repeated(kReportLine, 3 * LogBox::lines_per_block));
  QTest::keyClicks(&box_, "typed");
  QApplication::processEvents();  // the scroll bar appears, the width settles
  auto* layout = qobject_cast<QPlainTextDocumentLayout*>(box_.document()->documentLayout());
  for (QTextBlock block = box_.document()->firstBlock(); block.isValid(); block = block.next())
    layout->ensureBlockLayout(block);
  const QString text = box_.toPlainText();
  const int lines_on_screen = box_.document()->lineCount();
  const int scroll_range = box_.verticalScrollBar()->maximum();

  QSignalSpy swapped(box_.document(), &QTextDocument::documentLayoutChanged);
  QSignalSpy text_changes(box_.document(), &QTextDocument::contentsChange);
  box_.release_layouts();
  EXPECT_EQ(swapped.count(), 1);
  EXPECT_EQ(text_changes.count(), 0);
  EXPECT_NE(qobject_cast<QPlainTextDocumentLayout*>(box_.document()->documentLayout()), nullptr);
  EXPECT_EQ(box_.toPlainText(), text);
  EXPECT_TRUE(at_end());
  EXPECT_TRUE(caret_in_view());
  // The scroll bar still counts every line, not one a block.
  EXPECT_EQ(lines_on_screen, 3 * LogBox::lines_per_block + 1);
  EXPECT_EQ(box_.document()->lineCount(), lines_on_screen);
  EXPECT_EQ(box_.verticalScrollBar()->maximum(), scroll_range);

  // The user's typing is still undoable.
  box_.undo();
  EXPECT_EQ(box_.toPlainText(), text.chopped(5));
  box_.redo();

  // The box follows the new layout: more lines make the scroll range grow.
  box_.append_at_end(repeated(kReportLine, 50));
  QApplication::processEvents();
  EXPECT_GT(box_.verticalScrollBar()->maximum(), scroll_range + 40);

  // Long text still wraps at the box's width, and appends go on.
  box_.append_at_end(QString(400, u'x'));
  EXPECT_TRUE(caret_in_view());
  const int wrapped_lines = box_.document()->lastBlock().layout()->lineCount();
  EXPECT_GT(wrapped_lines, 3);
  EXPECT_EQ(box_.toPlainText(),
            text + with_newlines(repeated(kReportLine, 50)) + QString(400, u'x'));

  // A narrower box wraps it into more lines.
  box_.resize(120, 174);
  QApplication::processEvents();
  box_.ensureCursorVisible();
  EXPECT_GT(box_.document()->lastBlock().layout()->lineCount(), wrapped_lines);
}

TEST_F(LogBoxTest, LayoutsAreReleasedOnceEnoughLinesArrive) {
  QSignalSpy swapped(box_.document(), &QTextDocument::documentLayoutChanged);
  box_.append_at_end(repeated(kReportLine, LogBox::lines_per_release - 1));
  QApplication::processEvents();
  EXPECT_EQ(swapped.count(), 0);
  box_.append_at_end(kReportLine);
  EXPECT_EQ(swapped.count(), 0);  // as a step of its own, not inside the append
  QApplication::processEvents();
  EXPECT_EQ(swapped.count(), 1);
  EXPECT_TRUE(at_end());
  EXPECT_TRUE(caret_in_view());
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

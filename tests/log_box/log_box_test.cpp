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
#include <ostream>
#include <vector>

#include "log_box/log_box.h"

// Failure messages show texts as UTF-8.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

using fuelcard::LogBox;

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

TEST_F(LogBoxTest, PackedLinesReadAndCopyWithNormalLineEnds) {
  const int lines = 2 * LogBox::lines_per_block + 5;
  for (int i = 0; i < lines; ++i) box_.append_at_end(kReportLine);
  box_.append_at_end(QStringLiteral("tail"));
  EXPECT_EQ(box_.document()->blockCount(), 3);
  const QString expected = with_newlines(repeated(kReportLine, lines)) + "tail";
  EXPECT_EQ(box_.toPlainText(), expected);

  box_.selectAll();
  box_.copy();
  EXPECT_EQ(QApplication::clipboard()->text(), expected);

  // A packed line is its own line on screen.
  const QTextBlock first = box_.document()->firstBlock();
  qobject_cast<QPlainTextDocumentLayout*>(box_.document()->documentLayout())
      ->ensureBlockLayout(first);
  EXPECT_EQ(first.layout()->lineCount(), LogBox::lines_per_block);
}

TEST_F(LogBoxTest, TripleClickSelectsOnePackedLine) {
  for (int i = 0; i < 20; ++i) box_.append_at_end(QStringLiteral("line %1\r\n").arg(i));
  box_.append_at_end(QStringLiteral("last"));
  QApplication::processEvents();
  const struct {
    const char* name;
    int line;
    QString expected;
  } cases[] = {
      {"inside_a_block", 15, QStringLiteral("line 15") + QChar::LineSeparator},
      {"last_line_without_line_end", 20, QStringLiteral("last")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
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

TEST_F(LogBoxTest, LinesTypedByTheUserCountTowardsTheTailBlock) {
  for (int i = 0; i < LogBox::lines_per_block - 1; ++i) box_.append_at_end(kReportLine);
  QTest::keyClick(&box_, Qt::Key_Return);  // the user starts a block of their own
  for (int i = 0; i < LogBox::lines_per_block; ++i) box_.append_at_end(kReportLine);
  EXPECT_EQ(box_.document()->blockCount(), 3);
  EXPECT_EQ(box_.toPlainText(), with_newlines(repeated(kReportLine, LogBox::lines_per_block - 1)) +
                                    "\n" +
                                    with_newlines(repeated(kReportLine, LogBox::lines_per_block)));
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

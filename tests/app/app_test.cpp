// The Qt main window on the offscreen platform: its properties and geometry,
// the poll timer rules, tick merging after a busy main thread, the whole
// click -> tick -> worker -> query -> append chain against a loopback server,
// appends from many threads, and the GBK conversion for display.
#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/gbk_text.h"
#include "app/main_window.h"
#include "app/poll.h"
#include "test_support/recording_server.h"
#include "web/automation.h"

namespace fuelcard {
namespace {

using namespace std::chrono_literals;

const Text prefix = "\xCF\xD6\xD3\xD0\xD3\xCD\xBF\xA8\x20\xBF\xE2\xB4\xE6\xA3\xBA\x20";
const QString prefix_unicode = QStringLiteral("现有油卡 库存： ");

// Runs the event loop until done() holds or the time is up.
template <typename Done>
bool spin_until(Done done, std::chrono::milliseconds limit = 5s) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<MainWindow>(&url);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  static inline const Text url = "http://127.0.0.1:1/never";
  std::unique_ptr<MainWindow> window;
};

TEST_F(WindowTest, PropertiesAndGeometry) {
  EXPECT_TRUE(window->windowTitle().isEmpty());
  EXPECT_EQ(window->frameGeometry().size(), QSize(201, 250));  // no frame offscreen
  EXPECT_EQ(window->minimumSize(), window->maximumSize());     // fixed
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(window->frameGeometry().topLeft(),
            QPoint((screen.width() - 201) / 2, (screen.height() - 250) / 2));
  const Qt::WindowFlags flags = window->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->windowState(), Qt::WindowNoState);
  EXPECT_TRUE(window->autoFillBackground());
  EXPECT_EQ(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));
  EXPECT_EQ(window->font(), QFontDatabase::systemFont(QFontDatabase::GeneralFont));

  // The components, in the order made, found by their object names.
  const QObjectList& children = window->children();
  ASSERT_GE(children.size(), 3);
  EXPECT_EQ(children[0], window->findChild<QTimer*>("时钟1"));
  EXPECT_EQ(children[1], window->findChild<QPushButton*>("按钮1"));
  EXPECT_EQ(children[2], window->findChild<LogBox*>("编辑框1"));
  EXPECT_EQ(children[0], window->时钟1);

  EXPECT_FALSE(window->时钟1->isActive());
  EXPECT_EQ(window->时钟1->interval(), 0);
  EXPECT_EQ(window->时钟1->timerType(), Qt::PreciseTimer);

  QPushButton* button = window->按钮1;
  EXPECT_EQ(button->geometry(), QRect(144, 24, 48, 24));
  EXPECT_EQ(button->text(), QStringLiteral("查询"));
  EXPECT_FALSE(button->isDefault());
  EXPECT_FALSE(button->autoDefault());
  EXPECT_TRUE(button->isVisible() && button->isEnabled());

  LogBox* box = window->编辑框1;
  EXPECT_EQ(box->geometry(), QRect(0, 0, 144, 216));
  EXPECT_TRUE(box->isVisible() && box->isEnabled());
  EXPECT_FALSE(box->isReadOnly());
  EXPECT_EQ(box->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(box->frameShadow(), QFrame::Sunken);
  EXPECT_EQ(box->lineWidth(), 1);
  EXPECT_EQ(box->palette().color(QPalette::Base), QColor(Qt::white));
  EXPECT_EQ(box->palette().color(QPalette::Text), QColor(Qt::black));
  EXPECT_TRUE(box->toPlainText().isEmpty());
  EXPECT_EQ(box->textCursor().position(), 0);
  EXPECT_EQ(QApplication::focusWidget(), box);
}

TEST_F(WindowTest, SelectionShowsOnlyWhileTheBoxHasTheFocus) {
  LogBox* box = window->编辑框1;
  QTest::keyClicks(box, "some text");
  box->selectAll();
  const auto highlight = [box] {
    return box->palette().color(QPalette::Active, QPalette::Highlight);
  };
  EXPECT_NE(highlight(), QColor(Qt::white));
  window->按钮1->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(highlight(), QColor(Qt::white));
  EXPECT_TRUE(box->textCursor().hasSelection());  // kept, only not drawn
  box->setFocus(Qt::TabFocusReason);
  EXPECT_NE(highlight(), QColor(Qt::white));
}

TEST_F(WindowTest, TabMovesFocusAndReactivationRestoresIt) {
  QTest::keyClick(window->编辑框1, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), window->按钮1);
  EXPECT_TRUE(window->编辑框1->toPlainText().isEmpty());  // no tab typed
  QTest::keyClick(window->按钮1, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), window->编辑框1);
  QTest::keyClick(window->编辑框1, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), window->按钮1);

  QWidget other;
  other.show();
  other.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  EXPECT_EQ(QApplication::focusWidget(), window->按钮1);
}

// Tick times of a timer, in ms after a start mark.
struct TickLog {
  explicit TickLog(QTimer& timer) {
    clock.start();
    QObject::connect(&timer, &QTimer::timeout, [this] { ticks.push_back(clock.elapsed()); });
  }
  QElapsedTimer clock;
  std::vector<qint64> ticks;
};

TEST(PollTimer, PeriodRules) {
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  TickLog log(timer);

  set_timer_period(timer, -5);  // counts as 0: stays stopped
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(timer.interval(), 0);

  set_timer_period(timer, 300);
  EXPECT_TRUE(timer.isActive());
  const qint64 started = log.clock.elapsed();
  QTest::qWait(150);
  set_timer_period(timer, 300);  // the same period keeps the rhythm
  ASSERT_TRUE(spin_until([&] { return !log.ticks.empty(); }));
  EXPECT_GE(log.ticks[0] - started, 290);  // one period after the start,
  EXPECT_LT(log.ticks[0] - started, 430);  // not one after the second call

  set_timer_period(timer, 600);  // a new period restarts the timer
  const qint64 restarted = log.clock.elapsed();
  ASSERT_TRUE(spin_until([&] { return log.ticks.size() == 2; }));
  EXPECT_GE(log.ticks[1] - restarted, 590);

  set_timer_period(timer, -1);  // negative stops like 0
  EXPECT_FALSE(timer.isActive());
  EXPECT_EQ(timer.interval(), 0);
  QTest::qWait(700);
  EXPECT_EQ(log.ticks.size(), 2u);
}

TEST(PollTimer, TicksMergeWhileTheMainThreadIsBusy) {
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  TickLog log(timer);
  set_timer_period(timer, 50);
  ASSERT_TRUE(spin_until([&] { return log.ticks.size() == 1; }));
  std::this_thread::sleep_for(600ms);  // twelve periods without an event loop
  const qint64 awake = log.clock.elapsed();
  QTest::qWait(25);
  EXPECT_EQ(log.ticks.size(), 2u);  // one merged tick, no make-up ticks
  ASSERT_TRUE(spin_until([&] { return log.ticks.size() == 3; }));
  EXPECT_GE(log.ticks[2] - awake, 30);  // the rhythm goes on from the merged tick
}

TEST(QueryChain, NoTickBeforeTheClickThenOneQueryASecond) {
  init_web_platform();
  test_support::RecordingServer server([](const test_support::RecordedRequest&) {
    return test_support::Reply{200, R"({"success":true,"invent":12,"x":1})"};
  });
  static Text url;
  url = "http://" + server.host() + "/exchangecenter/orderCheckInventory.jhtml";
  MainWindow window(&url);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QTest::qWait(1200);
  EXPECT_EQ(server.count(), 0u);
  EXPECT_FALSE(window.时钟1->isActive());

  QTest::mouseClick(window.按钮1, Qt::LeftButton);
  EXPECT_TRUE(window.时钟1->isActive());
  EXPECT_EQ(window.时钟1->interval(), 1000);
  QTest::qWait(300);
  QTest::mouseClick(window.按钮1, Qt::LeftButton);  // a later click changes nothing
  EXPECT_LE(window.时钟1->remainingTime(), 750);
  EXPECT_EQ(window.按钮1->text(), QStringLiteral("查询"));
  EXPECT_TRUE(window.按钮1->isEnabled());

  ASSERT_TRUE(spin_until([&] { return window.编辑框1->toPlainText().count('\n') >= 2; }, 4s));
  EXPECT_EQ(window.编辑框1->toPlainText().section('\n', 0, 1),
            prefix_unicode + "12\n" + prefix_unicode + "12");
  const std::vector<test_support::RecordedRequest> seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GE(seen[1].arrived - seen[0].arrived, 800ms);
  EXPECT_LE(seen[1].arrived - seen[0].arrived, 1300ms);
  window.时钟1->stop();
  // Let the last worker finish its append before the window goes.
  spin_until([&] { return false; }, 300ms);
}

TEST_F(WindowTest, AppendsFromManyThreadsStayWholeAndInOrder) {
  LogBox* box = window->编辑框1;
  QTest::keyClicks(box, "typed by the user");
  // Caret inside the text and part of it selected: the appends still go at the end.
  QTextCursor cursor = box->textCursor();
  cursor.setPosition(2);
  cursor.setPosition(6, QTextCursor::KeepAnchor);
  box->setTextCursor(cursor);

  append_log_text("\r\n");  // on the main thread: directly
  constexpr int threads = 12;
  constexpr int lines_each = 40;
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &finished] {
      for (int i = 0; i < lines_each; ++i) {
        append_log_text(prefix + "w" + std::to_string(t) + "-" + std::to_string(i) + "\r\n");
      }
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(spin_until([&] { return finished.load() == threads; }, 20s));
  for (std::thread& w : workers) w.join();

  const QStringList lines = box->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 1 + threads * lines_each + 1);
  EXPECT_EQ(lines.front(), "typed by the user");
  EXPECT_TRUE(lines.back().isEmpty());
  std::vector<int> next(threads, 0);
  for (int k = 1; k <= threads * lines_each; ++k) {
    const QString& line = lines[k];
    ASSERT_TRUE(line.startsWith(prefix_unicode + "w")) << line.toStdString();
    const QStringList parts = line.mid(prefix_unicode.size() + 1).split('-');
    ASSERT_EQ(parts.size(), 2) << line.toStdString();
    const int t = parts[0].toInt();
    EXPECT_EQ(parts[1].toInt(), next[t]++) << "each worker's lines stay in its order";
  }
  EXPECT_EQ(box->textCursor().position(), box->document()->characterCount() - 1);
  EXPECT_FALSE(box->textCursor().hasSelection());
}

TEST_F(WindowTest, TextWithoutLineEndContinuesTheLastLine) {
  append_log_text("ab");
  std::atomic<bool> done{false};
  std::thread worker([&done] {  // ... from a worker too
    append_log_text("cd\r\nef");
    done.store(true);
  });
  ASSERT_TRUE(spin_until([&] { return done.load(); }));
  worker.join();
  append_log_text("g\r\n");
  EXPECT_EQ(window->编辑框1->toPlainText(), "abcd\nefg\n");
}

TEST(AppendLogText, DroppedWhenThereIsNoWindow) {
  { MainWindow gone(nullptr); }
  std::thread([] { append_log_text("lost\r\n"); }).join();  // returns, appends nothing
  append_log_text("lost\r\n");
  MainWindow window(nullptr);
  EXPECT_TRUE(window.编辑框1->toPlainText().isEmpty());
}

struct GbkCase {
  const char* name;
  std::string gbk;
  QString unicode;
};

TEST(GbkToUnicode, Table) {
  const QChar bad(0xFFFD);
  const std::vector<GbkCase> cases = {
      {"empty", "", ""},
      {"ascii_and_controls", "a b\r\n\t~", "a b\r\n\t~"},
      {"report_prefix", prefix, prefix_unicode},
      {"euro_single_byte", "\x80", QString(QChar(0x20AC))},
      {"full_width_space", "\xA1\xA1", QString(QChar(0x3000))},
      {"lead_byte_at_end", "ab\xD3", QString("ab") + bad},
      {"invalid_trail_keeps_next", "\x81\x20x", QString(bad) + " x"},
      {"ff_byte",
       "\xFF"
       "a",
       QString(bad) + "a"},
      {"mixed",
       "a\xD3\xD0"
       "b",
       QStringLiteral("a有b")},
  };
  for (const GbkCase& c : cases) {
    EXPECT_EQ(gbk_to_qstring(c.gbk), c.unicode) << c.name;
  }
}

TEST(GbkToUnicode, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (gbk_to_qstring(prefix + "1\r\n") != prefix_unicode + "1\r\n") wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace fuelcard

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

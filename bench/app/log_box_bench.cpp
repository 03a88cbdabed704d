// Benchmark of the log box over 1,000,000 report lines on the offscreen
// platform, against a plain QPlainTextEdit measured the same way.
// Prints heap growth per line (malloc's in-use bytes, mmapped blocks
// included), resident-set growth per line, the average append time at 1,000
// and at 1,000,000 lines and their ratio, and the longest single step of the
// main thread (one append, or one turn of the event loop that paints and runs
// the box's scheduled layout release).
// Threading: single-threaded, the GUI thread only.
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "log_box/log_box.h"

using fuelcard::LogBox;

namespace {

// Size of the box; "log_box_bench WIDTHxHEIGHT" measures another one.
int box_width = 183;
int box_height = 174;
constexpr int kPlainLines = 100'000;
constexpr int kLines = 1'000'000;
constexpr int kWindow = 1'000;   // appends averaged at each measuring point
constexpr int kBulkLines = 100;  // lines per append while filling in between

struct Memory {
  double heap = 0;
  double rss = 0;
};

Memory memory_now() {
  const struct mallinfo2 info = mallinfo2();
  long pages_total = 0;
  long pages_resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages_total >> pages_resident;
  return {static_cast<double>(info.uordblks + info.hblkhd),
          static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE))};
}

Memory per_line(const Memory& before, const Memory& after, int lines) {
  return {(after.heap - before.heap) / lines, (after.rss - before.rss) / lines};
}

double elapsed_ms(const QElapsedTimer& timer) {
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

const QString& report_line() {
  static const QString line = QString::fromUtf8(u8"现有油卡 库存： 12\r\n");
  return line;
}

// The same append the box makes, on a plain QPlainTextEdit: one block a line.
void plain_append(QPlainTextEdit& edit, const QString& text) {
  QTextDocument* doc = edit.document();
  QTextCursor cursor(doc->lastBlock());
  cursor.movePosition(QTextCursor::EndOfBlock);
  doc->setUndoRedoEnabled(false);
  cursor.insertText(text);
  doc->setUndoRedoEnabled(true);
  edit.setTextCursor(cursor);
  edit.ensureCursorVisible();
}

Memory measure_plain() {
  const QString line = QString(report_line()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  const Memory before = memory_now();
  {
    auto edit = std::make_unique<QPlainTextEdit>();
    edit->resize(box_width, box_height);
    edit->show();
    QApplication::processEvents();
    for (int i = 1; i <= kPlainLines; ++i) {
      plain_append(*edit, line);
      if (i % 64 == 0) QApplication::processEvents();
    }
    QApplication::processEvents();
    const Memory after = memory_now();
    return per_line(before, after, kPlainLines);
  }
}

struct Steps {
  double max_append_ms = 0;
  double max_event_ms = 0;
};

// Appends count single lines, each followed by a turn of the event loop;
// returns the average append time.
double append_singly(LogBox& box, int count, Steps& steps) {
  double total = 0;
  for (int i = 0; i < count; ++i) {
    QElapsedTimer timer;
    timer.start();
    box.append_at_end(report_line());
    const double ms = elapsed_ms(timer);
    total += ms;
    steps.max_append_ms = std::max(steps.max_append_ms, ms);
    timer.restart();
    QApplication::processEvents();
    steps.max_event_ms = std::max(steps.max_event_ms, elapsed_ms(timer));
  }
  return total / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc > 1) std::sscanf(argv[1], "%dx%d", &box_width, &box_height);
  std::printf("box %dx%d\n", box_width, box_height);

  // Fonts and glyph caches load with the first painted report line; that is
  // paid once per process, so it comes before either measurement.
  {
    QPlainTextEdit warm_up;
    warm_up.resize(box_width, box_height);
    warm_up.show();
    plain_append(warm_up, report_line());
    QApplication::processEvents();
  }
  QApplication::processEvents();

  // The box is measured first, in a fresh process, so that its resident-set
  // growth is not hidden by pages an earlier run left behind.
  const Memory before = memory_now();
  auto owned_box = std::make_unique<LogBox>();
  LogBox& box = *owned_box;
  box.resize(box_width, box_height);
  box.show();
  QApplication::processEvents();

  Steps steps;
  append_singly(box, kWindow, steps);
  const double early_ms = append_singly(box, kWindow, steps);  // lines 1,001 .. 2,000

  QString bulk;
  for (int i = 0; i < kBulkLines; ++i) bulk += report_line();
  QElapsedTimer fill;
  fill.start();
  int lines = 2 * kWindow;
  Steps fill_steps;
  while (lines < kLines - kWindow) {
    box.append_at_end(bulk);
    lines += kBulkLines;
    QElapsedTimer timer;
    timer.start();
    QApplication::processEvents();
    fill_steps.max_event_ms = std::max(fill_steps.max_event_ms, elapsed_ms(timer));
  }
  const double fill_s = elapsed_ms(fill) / 1e3;

  const double late_ms = append_singly(box, kWindow, steps);  // lines 999,001 .. 1,000,000
  QApplication::processEvents();
  const Memory box_memory = per_line(before, memory_now(), kLines);
  std::printf("LogBox, %d lines: %.1f B/line heap, %.1f B/line RSS\n", kLines, box_memory.heap,
              box_memory.rss);

  QElapsedTimer timer;
  timer.start();
  box.release_layouts();
  const double release_ms = elapsed_ms(timer);

  // The most the box holds: just before the next release, with the layouts
  // of lines_per_release - 1 lines appended one by one still kept.
  Steps peak_steps;
  append_singly(box, LogBox::lines_per_release - 1, peak_steps);
  const int peak_lines = kLines + LogBox::lines_per_release - 1;
  const Memory peak = per_line(before, memory_now(), peak_lines);
  std::printf("LogBox, %d lines, just before a layout release: %.1f B/line heap, %.1f B/line RSS\n",
              peak_lines, peak.heap, peak.rss);

  std::printf("append at 1,000 lines: %.3f ms, at 1,000,000 lines: %.3f ms, ratio %.2f\n", early_ms,
              late_ms, late_ms / early_ms);
  std::printf("longest append: %.2f ms; longest event-loop turn (paint, layout release): %.2f ms\n",
              steps.max_append_ms, steps.max_event_ms);
  std::printf(
      "layout release at 1,000,000 lines: %.2f ms; longest event-loop turn while filling: %.2f "
      "ms\n",
      release_ms, fill_steps.max_event_ms);
  std::printf("filling %d lines in appends of %d took %.1f s; blocks: %d\n", kLines - 3 * kWindow,
              kBulkLines, fill_s, box.document()->blockCount());

  owned_box.reset();
  QApplication::processEvents();
  malloc_trim(0);
  const Memory plain = measure_plain();
  std::printf(
      "plain QPlainTextEdit, %d lines: %.1f B/line heap, %.1f B/line RSS; plain/LogBox heap per "
      "line: %.1fx\n",
      kPlainLines, plain.heap, plain.rss, plain.heap / box_memory.heap);
  return 0;
}

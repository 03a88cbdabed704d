// Benchmark of one very long line in the log box on the offscreen platform,
// against a plain QPlainTextEdit measured the same way in the same run.
// For lines of 10 KB, 30 KB, 100 KB and 1 MB (a report line whose figure is
// that many digits) it prints the time of the long line (its append and the
// event-loop turn that paints it), the slowest and the average of the short
// appends that follow it (each with its event-loop turn), and the ratios of
// the box to the plain edit.
// Threading: single-threaded, the GUI thread only.
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "log_box/log_box.h"

using fuelcard::LogBox;

namespace {

constexpr int kLinesBefore = 50;  // short lines already in the box
constexpr int kLinesAfter = 20;   // short lines appended after the long one

const QString& report_line() {
  static const QString line = QString::fromUtf8(u8"现有油卡 库存： 12\r\n");
  return line;
}

QString long_report_line(int digits) {
  QString line = QString::fromUtf8(u8"现有油卡 库存： ");
  line.reserve(line.size() + digits + 2);
  for (int i = 0; i < digits; ++i) line.append(QChar(u'0' + i % 10));
  return line + QStringLiteral("\r\n");
}

// The same append the box makes, on a plain QPlainTextEdit: one block a line.
void plain_append(QPlainTextEdit& edit, const QString& text) {
  QTextDocument* doc = edit.document();
  QTextCursor cursor(doc->lastBlock());
  cursor.movePosition(QTextCursor::EndOfBlock);
  doc->setUndoRedoEnabled(false);
  cursor.insertText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  doc->setUndoRedoEnabled(true);
  edit.setTextCursor(cursor);
  edit.ensureCursorVisible();
}

double timed_ms(const std::function<void()>& step) {
  QElapsedTimer timer;
  timer.start();
  step();
  QApplication::processEvents();
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

struct Figures {
  double long_ms = 0;
  double max_after_ms = 0;
  double mean_after_ms = 0;
};

template <typename Edit>
Figures measure(int digits, void (*append)(Edit&, const QString&)) {
  auto edit = std::make_unique<Edit>();
  edit->resize(183, 174);
  edit->show();
  QApplication::processEvents();
  for (int i = 0; i < kLinesBefore; ++i) timed_ms([&] { append(*edit, report_line()); });

  const QString line = long_report_line(digits);
  Figures figures;
  figures.long_ms = timed_ms([&] { append(*edit, line); });
  double total = 0;
  for (int i = 0; i < kLinesAfter; ++i) {
    const double ms = timed_ms([&] { append(*edit, report_line()); });
    total += ms;
    figures.max_after_ms = std::max(figures.max_after_ms, ms);
  }
  figures.mean_after_ms = total / kLinesAfter;
  return figures;
}

void box_append(LogBox& box, const QString& text) { box.append_at_end(text); }

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // "long_line_bench DIGITS" stops after the lines up to that length.
  int max_digits = 1'000'000;
  if (argc > 1) std::sscanf(argv[1], "%d", &max_digits);
  // Fonts and glyph caches load with the first painted line; paid once, before both.
  measure<QPlainTextEdit>(100, plain_append);

  std::printf("%d short lines, one long line, %d short lines; box 183x174; ms\n", kLinesBefore,
              kLinesAfter);
  std::printf("%9s | %10s %10s %6s | %14s %14s | %14s %14s\n", "digits", "plain long", "box long",
              "ratio", "plain after max", "box after max", "plain after avg", "box after avg");
  for (const int digits : {10'000, 30'000, 100'000, 1'000'000}) {
    if (digits > max_digits) break;
    const Figures plain = measure<QPlainTextEdit>(digits, plain_append);
    const Figures box = measure<LogBox>(digits, box_append);
    std::printf("%9d | %10.1f %10.1f %6.2f | %14.3f %14.3f | %14.3f %14.3f\n", digits,
                plain.long_ms, box.long_ms, box.long_ms / plain.long_ms, plain.max_after_ms,
                box.max_after_ms, plain.mean_after_ms, box.mean_after_ms);
    std::fflush(stdout);
  }
  return 0;
}

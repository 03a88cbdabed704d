// The chart command end to end, as `fuelcard-watch chart`: a PNG read back
// and looked at where the steps and gaps must be, an SVG parsed as XML, and
// the exits and messages of the error cases.
#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "chart/chart_picture.h"

namespace fuelcard {
namespace {

struct ChartRun {
  int exit_code = -1;
  std::string errors;  // stderr
};

class ChartCommand : public testing::Test {
 protected:
  std::string path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  std::string write_file(const std::string& name, const std::vector<std::string>& lines,
                         const std::string& tail = "") const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
    out << tail;
    return file;
  }

  // Runs `fuelcard-watch chart ARGUMENTS` with a clean Qt environment in
  // Shanghai time (the built watcher, or another copy of it).
  ChartRun chart(const QStringList& arguments,
                 const std::string& watcher = FUELCARD_WATCH_PATH) const {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Shanghai"));
    // System messages (a file that cannot be read) in English.
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.path());
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(watcher),
                  QStringList{QStringLiteral("chart")} + arguments);
    EXPECT_TRUE(process.waitForFinished(60'000));
    ChartRun run;
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.errors = process.readAllStandardError().toStdString();
    return run;
  }

  QTemporaryDir dir_;
};

QString q(const std::string& text) { return QString::fromStdString(text); }

// A history line as the watcher writes it, `minutes` after 15:00 (+08:00) on
// 2026-12-22 or at a given time.
std::string line_at(const std::string& time, const std::string& item, const std::string& outcome,
                    std::optional<long long> stock) {
  // Built by appends: gcc 12 warns falsely (-Wrestrict) on "\"" + text.
  std::string figure = "null";
  if (stock) figure.assign(1, '"').append(std::to_string(*stock)).push_back('"');
  return R"({"figure":)" + figure + R"(,"inventory":"1000000019150234","item":")" + item +
         R"(","latency_ms":12.5,"outcome":")" + outcome +
         R"(","previous":null,"product":"1000000000005053","status":)" +
         (outcome == "http_error"  ? "500"
          : outcome == "no_answer" ? "0"
                                   : "200") +
         R"(,"stock":)" + (stock ? std::to_string(*stock) : "null") + R"(,"time":")" + time + "\"}";
}

std::string at_minute(int minutes) {
  char time[64];
  std::snprintf(time, sizeof time, "2026-12-22T%02d:%02d:00.000+08:00", 15 + minutes / 60,
                minutes % 60);
  return time;
}

std::string line(int minutes, const std::string& item, const std::string& outcome,
                 std::optional<long long> stock) {
  return line_at(at_minute(minutes), item, outcome, stock);
}

// A start or stop line of a watcher of `items`.
std::string session_at(const std::string& time, const std::string& record,
                       const std::vector<std::string>& items) {
  std::string listed;
  for (const std::string& item : items) {
    if (!listed.empty()) listed += ',';
    listed += R"({"item":")" + item + R"(","product":"1","inventory":"2"})";
  }
  return R"({"record":")" + record + R"(","time":")" + time + R"(","items":[)" + listed + "]}";
}

// An RFC 3339 time `minutes_ago` before now, in UTC.
std::string minutes_ago(int minutes) {
  const QDateTime time = QDateTime::currentDateTimeUtc().addSecs(-60LL * minutes);
  return time.toString(Qt::ISODateWithMs).toStdString();
}

// The two items of the small history, each state holding until the next:
//   油卡: 0 from :00, 5 from :10, HTTP 500 at :30, 3 from :40
//   B:    2 from :00, 8 from :20, no answer at :45, 1 from :50, ending at :60
std::vector<std::string> two_items() {
  return {line(0, "油卡", "stock", 0),        line(0, "B", "stock", 2),
          line(10, "油卡", "stock", 5),       line(20, "B", "stock", 8),
          line(30, "油卡", "http_error", {}), line(40, "油卡", "stock", 3),
          line(45, "B", "no_answer", {}),     line(50, "B", "stock", 1),
          line(60, "B", "stock", 1)};
}

// The plot area: the white rectangle of the picture.
QRect plot_area(const QImage& image) {
  int left = image.width(), right = -1, top = image.height(), bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != qRgb(255, 255, 255)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

bool near_colour(QRgb pixel, const QColor& colour) {
  return std::abs(qRed(pixel) - colour.red()) <= 12 &&
         std::abs(qGreen(pixel) - colour.green()) <= 12 &&
         std::abs(qBlue(pixel) - colour.blue()) <= 12;
}

// The highest row of the plot area (a little below it too, for a line at 0)
// within `reach` columns of x that has the colour; -1 when none has.
int top_row_with(const QImage& image, const QRect& plot, int x, const QColor& colour,
                 int reach = 1) {
  for (int y = plot.top(); y <= std::min(plot.bottom() + 3, image.height() - 1); ++y) {
    for (int dx = -reach; dx <= reach; ++dx) {
      if (near_colour(image.pixel(x + dx, y), colour)) return y;
    }
  }
  return -1;
}

TEST_F(ChartCommand, PngShowsEachItemsStepsGapsAndFailures) {
  const std::string history = write_file("history.jsonl", two_items());
  const std::string png = path("stock.png");
  const ChartRun run =
      chart({q(history), QStringLiteral("--output"), q(png), QStringLiteral("--width"),
             QStringLiteral("900"), QStringLiteral("--height"), QStringLiteral("450")});
  ASSERT_EQ(run.exit_code, 0) << run.errors;

  const QImage image(q(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(900, 450));
  const QRect plot = plot_area(image);
  ASSERT_GT(plot.width(), 600);
  ASSERT_GT(plot.height(), 250);
  // The time axis runs from :00 to a whole quarter hour past :60.
  auto x_at = [&](double minutes) {
    return plot.left() + static_cast<int>(minutes / 75.0 * plot.width());
  };
  const QColor card = item_colour(0), b = item_colour(1);

  // :15, 油卡 at 5 above B at 2; :25, B has stepped to 8, above 油卡.
  const int card_15 = top_row_with(image, plot, x_at(15), card);
  const int b_15 = top_row_with(image, plot, x_at(15), b);
  ASSERT_GE(card_15, 0);
  ASSERT_GE(b_15, 0);
  EXPECT_LT(card_15, b_15);
  const int card_25 = top_row_with(image, plot, x_at(25), card);
  const int b_25 = top_row_with(image, plot, x_at(25), b);
  EXPECT_EQ(card_25, card_15);
  EXPECT_LT(b_25, card_25);
  // :5, 油卡 at 0: at the foot of the plot.
  EXPECT_GE(top_row_with(image, plot, x_at(5), card), plot.bottom() - 3);

  // :35, 油卡's gap (HTTP 500 from :30 to :40); :47, B's (no answer from :45 to :50).
  EXPECT_EQ(top_row_with(image, plot, x_at(35), card), -1);
  EXPECT_GE(top_row_with(image, plot, x_at(35), b), 0);
  EXPECT_EQ(top_row_with(image, plot, x_at(47.5), b), -1);
  const int card_47 = top_row_with(image, plot, x_at(47.5), card);
  EXPECT_GT(card_47, card_15);  // back at 3, below 5
  // A failure mark where each gap starts, at the level the line had.
  EXPECT_NEAR(top_row_with(image, plot, x_at(30), failure_colour(), 3), card_15, 5);
  EXPECT_NEAR(top_row_with(image, plot, x_at(45), failure_colour(), 3), b_25, 5);
}

TEST_F(ChartCommand, NoLineWhereTheWatcherWasStopped) {
  // Watched from :00 to :20 and from :40 to :50.
  const std::string history = write_file(
      "sessions.jsonl",
      {session_at(at_minute(0), "start", {"油卡"}), line(0, "油卡", "stock", 5),
       session_at(at_minute(20), "stop", {"油卡"}), session_at(at_minute(40), "start", {"油卡"}),
       line(40, "油卡", "stock", 3), session_at(at_minute(50), "stop", {"油卡"})});
  const std::string png = path("sessions.png");
  const ChartRun run = chart({q(history), QStringLiteral("--output"), q(png),
                              QStringLiteral("--width"), QStringLiteral("900")});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  EXPECT_EQ(run.errors.find("warning"), std::string::npos) << run.errors;
  const QImage image(q(png));
  const QRect plot = plot_area(image);
  // The axis runs from :00 to :60.
  auto x_at = [&](double minutes) {
    return plot.left() + static_cast<int>(minutes / 60.0 * plot.width());
  };
  const QColor card = item_colour(0);
  EXPECT_GE(top_row_with(image, plot, x_at(10), card), 0);
  EXPECT_EQ(top_row_with(image, plot, x_at(30), card), -1);
  EXPECT_GE(top_row_with(image, plot, x_at(45), card), 0);
  EXPECT_EQ(top_row_with(image, plot, x_at(55), card), -1);
  // A stop is no failure.
  for (double minutes : {20.0, 50.0})
    EXPECT_EQ(top_row_with(image, plot, x_at(minutes), failure_colour(), 3), -1) << minutes;

  // Stopped 40 minutes ago: the last hour shows the stock up to then, not to now.
  const std::string recent =
      write_file("recent.jsonl", {session_at(minutes_ago(60), "start", {"油卡"}),
                                  line_at(minutes_ago(60), "油卡", "stock", 4),
                                  session_at(minutes_ago(40), "stop", {"油卡"})});
  const std::string recent_png = path("recent.png");
  const ChartRun since = chart({q(recent), QStringLiteral("--since"), QStringLiteral("1h"),
                                QStringLiteral("--output"), q(recent_png)});
  ASSERT_EQ(since.exit_code, 0) << since.errors;
  const QImage recent_image(q(recent_png));
  const QRect recent_plot = plot_area(recent_image);
  // The axis is widened to whole ten minutes: it starts 60 to 70 minutes ago
  // and ends within ten minutes of now. A fifth of the way along lies 46 to 58
  // minutes ago, three fifths 18 to 34 minutes ago.
  auto x_at_share = [&](double share) {
    return recent_plot.left() + static_cast<int>(share * recent_plot.width());
  };
  EXPECT_GE(top_row_with(recent_image, recent_plot, x_at_share(0.2), card), 0);
  EXPECT_EQ(top_row_with(recent_image, recent_plot, x_at_share(0.6), card), -1);
}

TEST_F(ChartCommand, LinesOnEachOtherStayApart) {
  // Two items with the same stock all along.
  std::vector<std::string> lines;
  for (const auto& [minutes, stock] : {std::pair{0, 5}, {20, 8}, {40, 2}}) {
    lines.push_back(line(minutes, "油卡", "stock", stock));
    lines.push_back(line(minutes, "B", "stock", stock));
  }
  lines.push_back(line(60, "B", "stock", 2));
  const std::string png = path("same.png");
  const ChartRun run =
      chart({q(write_file("same.jsonl", lines)), QStringLiteral("--output"), q(png)});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const QImage image(q(png));
  const QRect plot = plot_area(image);
  for (const double share : {0.1, 0.25, 0.4, 0.6}) {
    const int x = plot.left() + static_cast<int>(share * plot.width());
    const int card = top_row_with(image, plot, x, item_colour(0));
    const int b = top_row_with(image, plot, x, item_colour(1));
    EXPECT_GE(card, 0) << share;
    EXPECT_GE(b, 0) << share;
    // Side by side, at the same stock.
    EXPECT_LE(std::abs(card - b), 6) << share;
  }
}

// Every text of the SVG, which must be well-formed XML with an <svg> root.
std::vector<std::string> svg_texts(const std::string& file, QString* view_box) {
  QFile svg(q(file));
  EXPECT_TRUE(svg.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&svg);
  std::vector<std::string> texts;
  bool root_seen = false;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (!root_seen) {
      EXPECT_EQ(xml.name(), QStringLiteral("svg"));
      *view_box = xml.attributes().value(QStringLiteral("viewBox")).toString();
      root_seen = true;
    }
    if (xml.name() == QStringLiteral("text"))
      texts.push_back(xml.readElementText(QXmlStreamReader::IncludeChildElements).toStdString());
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_TRUE(root_seen);
  return texts;
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(ChartCommand, SvgHoldsTheLegendAndLocalTimes) {
  const std::string history = write_file("history.jsonl", two_items());
  const std::string svg = path("stock.SVG");
  const ChartRun run = chart({q(history), QStringLiteral("-o"), q(svg)});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  QString view_box;
  const auto texts = svg_texts(svg, &view_box);
  EXPECT_EQ(view_box, QStringLiteral("0 0 1200 600"));
  for (const char* text : {"油卡", "B", "failed check", "15:00", "16:00", "local time (UTC+08:00)"})
    EXPECT_TRUE(has(texts, text)) << text;

  // Only the item chosen; the file after --item is not taken for a name.
  const ChartRun only_b = chart(
      {QStringLiteral("--item"), QStringLiteral("B"), q(history), QStringLiteral("-o"), q(svg)});
  ASSERT_EQ(only_b.exit_code, 0) << only_b.errors;
  const auto b_texts = svg_texts(svg, &view_box);
  EXPECT_TRUE(has(b_texts, "B"));
  EXPECT_FALSE(has(b_texts, "油卡"));
}

TEST_F(ChartCommand, StocksPastTwoBillionAreLabelledInFull) {
  const std::string history = write_file(
      "big.jsonl", {line(0, "油卡", "stock", 3'000'000'000LL), line(10, "油卡", "stock", 1)});
  const std::string svg = path("big.svg");
  const ChartRun run = chart({q(history), QStringLiteral("-o"), q(svg)});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  QString view_box;
  const auto texts = svg_texts(svg, &view_box);
  EXPECT_TRUE(has(texts, "3000000000"));
  for (const std::string& text : texts) EXPECT_NE(text.rfind('-', 0), 0u) << text;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const QString& name : QDir(q(folder)).entryList(
           QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name))
    names.push_back(name.toStdString());
  return names;
}

std::string file_start(const std::string& file, std::size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  std::string start(bytes, '\0');
  in.read(start.data(), static_cast<std::streamsize>(bytes));
  start.resize(static_cast<std::size_t>(in.gcount()));
  return start;
}

TEST_F(ChartCommand, WritesOnlyRegularFiles) {
  const std::string history = write_file("history.jsonl", two_items());
  const std::string png_signature = "\x89PNG\r\n\x1a\n";
  struct Case {
    const char* name;
    // Puts what the output is to be at `output`; anything it leads to goes
    // into `elsewhere`. False when it cannot be made here.
    std::function<bool(const std::string& output, const std::string& elsewhere)> make;
    int exit_code;
    bool link_after;    // the output is still a symbolic link afterwards
    mode_t type_after;  // what it leads to afterwards (S_IFREG, ...), 0 for nothing
  };
  auto link_to = [](const std::string& target, const std::string& output) {
    return symlink(target.c_str(), output.c_str()) == 0;
  };
  auto text_file = [](const std::string& file) {
    std::ofstream(file, std::ios::binary) << "a file of the user's\n";
    return true;
  };
  const Case cases[] = {
      {"new_file", [](const std::string&, const std::string&) { return true; }, 0, false, S_IFREG},
      {"regular_file",
       [&](const std::string& output, const std::string&) {
         return text_file(output) && chmod(output.c_str(), 0640) == 0;
       },
       0, false, S_IFREG},
      {"link_to_file",
       [&](const std::string& output, const std::string& elsewhere) {
         return text_file(elsewhere + "/notes.txt") && link_to(elsewhere + "/notes.txt", output);
       },
       0, true, S_IFREG},
      {"link_to_fifo",
       [&](const std::string& output, const std::string& elsewhere) {
         return mkfifo((elsewhere + "/fifo").c_str(), 0600) == 0 &&
                link_to(elsewhere + "/fifo", output);
       },
       2, true, S_IFIFO},
      // A device like /dev/null of the test's own where one can be made, so a
      // fault replaces that one; elsewhere the system's, which an unprivileged
      // run cannot replace.
      {"link_to_device",
       [&](const std::string& output, const std::string& elsewhere) {
         const std::string device = elsewhere + "/null";
         if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
           return link_to(device, output);
         return geteuid() != 0 && link_to("/dev/null", output);
       },
       2, true, S_IFCHR},
      {"link_to_directory",
       [&](const std::string& output, const std::string& elsewhere) {
         return link_to(elsewhere, output);
       },
       2, true, S_IFDIR},
      {"link_to_nothing",
       [&](const std::string& output, const std::string& elsewhere) {
         return link_to(elsewhere + "/absent.png", output);
       },
       2, true, 0},
      {"fifo",
       [](const std::string& output, const std::string&) {
         return mkfifo(output.c_str(), 0600) == 0;
       },
       2, false, S_IFIFO},
      {"directory",
       [](const std::string& output, const std::string&) {
         return mkdir(output.c_str(), 0700) == 0;
       },
       2, false, S_IFDIR},
  };
  for (const Case& c : cases) {
    const std::string folder = path(c.name), elsewhere = path(std::string(c.name) + "-elsewhere");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << c.name;
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0) << c.name;
    const std::string output = folder + "/stock.png";
    if (!c.make(output, elsewhere)) {
      std::cerr << "note: " << c.name << " cannot be made here: " << std::strerror(errno) << '\n';
      continue;
    }
    const std::vector<std::string> elsewhere_before = names_in(elsewhere);
    struct stat before {};
    const bool existed = stat(output.c_str(), &before) == 0;

    const ChartRun run = chart({q(history), QStringLiteral("-o"), q(output)});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.errors;
    if (c.exit_code == 2) {
      EXPECT_EQ(run.errors.rfind("fuelcard-watch chart: --output: '" + output + "' ", 0), 0u)
          << c.name << ": " << run.errors;
      EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1)
          << c.name << ": " << run.errors;
    }
    struct stat link {
    }, after{};
    ASSERT_EQ(lstat(output.c_str(), &link), 0) << c.name;
    EXPECT_EQ(S_ISLNK(link.st_mode), c.link_after) << c.name;
    const bool exists = stat(output.c_str(), &after) == 0;
    EXPECT_EQ(exists ? after.st_mode & S_IFMT : 0, c.type_after) << c.name;
    // Nothing made or left beside the output or where it leads.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"stock.png"}) << c.name;
    EXPECT_EQ(names_in(elsewhere), elsewhere_before) << c.name;
    if (c.exit_code == 0) {
      EXPECT_EQ(file_start(output, png_signature.size()), png_signature) << c.name;
      // A link's target is written in place; a file keeps its permissions.
      if (c.link_after) {
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      }
      if (existed) {
        EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << c.name;
      }
    } else if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
  }
}

// Runs `fuelcard-watch chart ARGUMENTS` as bytes (no conversion on the way)
// in the GBK locale; its exit code.
int chart_in_gbk_locale(const std::vector<std::string>& arguments, const std::string& runtime_dir) {
  std::vector<std::string> all = {FUELCARD_WATCH_PATH, "chart"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"LC_ALL=zh_CN.GBK", "TZ=Asia/Shanghai",
                                          "XDG_RUNTIME_DIR=" + runtime_dir};
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ChartCommand, ItemNamesAreTypedInTheLocalesCharset) {
  const locale_t gbk = newlocale(LC_CTYPE_MASK, "zh_CN.GBK", nullptr);
  if (gbk == nullptr) GTEST_SKIP() << "no zh_CN.GBK locale";
  freelocale(gbk);
  const std::string history = write_file("history.jsonl", two_items());
  const std::string svg = path("gbk.svg");
  // 油卡 in GBK; the file holds it in UTF-8.
  ASSERT_EQ(chart_in_gbk_locale({"--item", "\xd3\xcd\xbf\xa8", history, "-o", svg},
                                dir_.path().toStdString()),
            0);
  QString view_box;
  const auto texts = svg_texts(svg, &view_box);
  EXPECT_TRUE(has(texts, "油卡"));
  EXPECT_FALSE(has(texts, "B"));
}

TEST_F(ChartCommand, SinceStartsWithTheStockHeldAtItsStart) {
  // 9 from three hours ago, 4 from half an hour ago: the last hour shows 9
  // from its first moment, then 4.
  const std::string history =
      write_file("recent.jsonl", {line_at(minutes_ago(180), "油卡", "stock", 9),
                                  line_at(minutes_ago(30), "油卡", "stock", 4)});
  const std::string png = path("recent.png");
  const ChartRun run = chart({q(history), QStringLiteral("--since"), QStringLiteral("1h"),
                              QStringLiteral("--output"), q(png)});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const QImage image(q(png));
  const QRect plot = plot_area(image);
  const int early = top_row_with(image, plot, plot.left() + plot.width() / 20, item_colour(0));
  // The axis is widened to whole ten minutes: 3/4 of it is after the step,
  // before now.
  const int late = top_row_with(image, plot, plot.left() + plot.width() * 3 / 4, item_colour(0));
  ASSERT_GE(early, 0);
  ASSERT_GE(late, 0);
  EXPECT_LT(early, late);
}

TEST_F(ChartCommand, SkipsLinesThatDoNotParseWithOneWarning) {
  // A line from a newer watcher and a torn last line.
  const std::string history = write_file(
      "torn.jsonl",
      {line(0, "油卡", "stock", 1), line(5, "油卡", "sold_out", {}), line(10, "油卡", "stock", 2)},
      line(20, "油卡", "stock", 3).substr(0, 40));
  const ChartRun run = chart({q(history), QStringLiteral("--output"), q(path("torn.png"))});
  ASSERT_EQ(run.exit_code, 0) << run.errors;
  const std::string warning =
      "fuelcard-watch chart: warning: skipped 2 lines that do not parse "
      "(the first at " +
      history + ":2)\n";
  EXPECT_NE(run.errors.find(warning), std::string::npos) << run.errors;
  std::size_t warnings = 0;
  for (auto at = run.errors.find("warning:"); at != std::string::npos;
       at = run.errors.find("warning:", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u) << run.errors;
}

TEST_F(ChartCommand, ErrorsExitWithOneLine) {
  const std::string history = write_file("history.jsonl", two_items());
  const std::string png = path("out.png");
  struct Case {
    const char* name;
    QStringList arguments;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {"missing_file",
       {q(path("absent.jsonl")), "-o", q(png)},
       2,
       "cannot read '" + path("absent.jsonl") + "': No such file or directory"},
      {"directory",
       {q(dir_.path().toStdString()), "-o", q(png)},
       2,
       "cannot read '" + dir_.path().toStdString() + "': Is a directory"},
      {"unknown_item",
       {q(history), "-o", q(png), "--item", "C"},
       2,
       "no history lines for the chosen items ('C')"},
      {"empty_file",
       {q(write_file("empty.jsonl", {})), "-o", q(png)},
       2,
       "no history lines to draw"},
      {"bad_since",
       {q(history), "-o", q(png), "--since", "yesterday"},
       2,
       "--since: 'yesterday' is not a duration such as 30m, 24h or 7d"},
      {"bad_extension",
       {q(history), "-o", q(path("out.jpg"))},
       2,
       "--output: '" + path("out.jpg") + "' must end in .png or .svg"},
      {"no_output", {q(history)}, 2, "--output is required"},
      {"no_file", {"-o", q(png)}, 2, "FILE is required"},
      {"bad_width", {q(history), "-o", q(png), "--width", "10"}, 2, "--width"},
      {"unknown_option", {q(history), "-o", q(png), "--colour"}, 2, "--colour"},
      {"unwritable_output",
       {q(history), "-o", q(path("no/such/dir/out.png"))},
       1,
       "cannot write '" + path("no/such/dir/out.png") + "'"},
  };
  for (const Case& c : cases) {
    const ChartRun run = chart(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.errors;
    EXPECT_EQ(run.errors.rfind("fuelcard-watch chart: ", 0), 0u) << c.name << ": " << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << c.name << ": " << run.errors;
    if (c.exit_code == 2) {
      EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1)
          << c.name << ": " << run.errors;
    }
  }
  EXPECT_FALSE(QFile::exists(q(png)));
}

// The watcher runs the chart program found beside itself, else where an
// installation puts it relative to the watcher's folder; one it cannot run
// is told in one line, exit 2, and not passed over for the next.
TEST_F(ChartCommand, FindsTheChartProgramBesideTheWatcherOrInstalled) {
  namespace fs = std::filesystem;
  const std::string history = write_file("history.jsonl", two_items());
  const fs::path root = fs::canonical(dir_.path().toStdString());
  const fs::path bin = root / "bin";
  const fs::path beside = bin / "fuelcard-watch-chart";
  const fs::path installed =
      (bin / FUELCARD_CHART_DIR_FROM_WATCHER / "fuelcard-watch-chart").lexically_normal();
  constexpr auto runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
  struct Case {
    const char* name;
    std::vector<std::pair<fs::path, fs::perms>> charts;  // the chart program's copies
    int exit_code;
    std::string error;  // all of stderr
  };
  const std::string cannot = "fuelcard-watch chart: cannot run the chart program: ";
  const Case cases[] = {
      {"installed", {{installed, runnable}}, 0, ""},
      {"alone",
       {},
       2,
       cannot + "neither " + beside.string() + " nor " + installed.string() + " exists\n"},
      {"beside_not_executable",
       {{beside, fs::perms::owner_read | fs::perms::owner_write}, {installed, runnable}},
       2,
       cannot + beside.string() + ": Permission denied\n"},
  };
  // A copy, not a link: the watcher finds itself by its real file.
  fs::create_directories(bin);
  fs::create_directories(installed.parent_path());
  fs::copy_file(FUELCARD_WATCH_PATH, bin / "fuelcard-watch");
  for (const Case& c : cases) {
    fs::remove(beside);
    fs::remove(installed);
    for (const auto& [at, mode] : c.charts) {
      fs::copy_file(FUELCARD_WATCH_CHART_PATH, at);
      fs::permissions(at, mode);
    }
    const std::string png = path(std::string(c.name) + ".png");
    const ChartRun run = chart({q(history), "-o", q(png)}, (bin / "fuelcard-watch").string());
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name << ": " << run.errors;
    EXPECT_EQ(run.errors, c.error) << c.name;
    EXPECT_EQ(QFile::exists(q(png)), c.exit_code == 0) << c.name;
  }
}

}  // namespace
}  // namespace fuelcard

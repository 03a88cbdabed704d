#include "chart/chart_picture.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>
#include <QtCharts/QChart>
#include <QtCharts/QDateTimeAxis>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include "chart/output_file.h"

namespace fuelcard {
namespace {

const QColor chart_background(0xf4, 0xf4, 0xf4);
const QColor plot_background(Qt::white);
const QColor grid_colour(0xdd, 0xdd, 0xdd);

// The labels' shape for the ticks' step: the date only where it changes
// along the axis, the seconds only where ticks are that close.
QString time_format(const TimeAxis& axis) {
  constexpr std::int64_t minute = 60'000, day = 24 * 60 * minute;
  const std::int64_t span_ms = axis.end_ms - axis.start_ms;
  if (axis.step_ms < minute) return QStringLiteral("HH:mm:ss");
  if (axis.step_ms < day)
    return span_ms <= day ? QStringLiteral("HH:mm") : QStringLiteral("MM-dd HH:mm");
  return span_ms <= 300 * day ? QStringLiteral("MM-dd") : QStringLiteral("yyyy-MM-dd");
}

// "UTC+08:00" for the local offset at `ms`.
QString utc_offset_at(std::int64_t ms) {
  const int offset_s = QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
  const int minutes = std::abs(offset_s) / 60;
  return QStringLiteral("UTC%1%2:%3")
      .arg(offset_s < 0 ? QLatin1Char('-') : QLatin1Char('+'))
      .arg(minutes / 60, 2, 10, QLatin1Char('0'))
      .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

struct StockAxis {
  double bottom = 0;
  double top = 1;
  int ticks = 2;
};

// The stock axis from 0 (or the lowest stock, if below) to a little above the
// highest, in whole-number steps of 1, 2 or 5 times a power of ten, at most
// about eight of them.
StockAxis stock_axis(std::int64_t min_stock, std::int64_t max_stock) {
  const double low = static_cast<double>(std::min<std::int64_t>(min_stock, 0));
  const double high = std::max(
      low + 1.0, static_cast<double>(max_stock) + 0.05 * static_cast<double>(max_stock - low));
  double step = 1;
  for (double scale = 1; step * 8 < high - low; scale *= 10) {
    for (double m : {1.0, 2.0, 5.0}) {
      step = m * scale;
      if (step * 8 >= high - low) break;
    }
  }
  StockAxis axis;
  axis.bottom = std::floor(low / step) * step;
  axis.top = std::ceil(high / step) * step;
  axis.ticks = static_cast<int>(std::lround((axis.top - axis.bottom) / step)) + 1;
  return axis;
}

// How far item `index`'s line is drawn right of and above its true place, in
// pixels: lines that lie on each other (items with the same stock over time)
// then run side by side instead of one hiding the other. A few places taken in
// turn; the first item is drawn true.
double item_shift_px(std::size_t index) { return 2.5 * static_cast<double>(index % 4); }

QList<QPointF> to_points(const std::vector<std::pair<std::int64_t, std::int64_t>>& points,
                         QPointF shift) {
  QList<QPointF> out;
  out.reserve(static_cast<qsizetype>(points.size()));
  for (const auto& [ms, value] : points)
    out.append(QPointF(static_cast<double>(ms), static_cast<double>(value)) + shift);
  return out;
}

// Builds the chart into `scene` (which owns it), laid out at the picture's size.
void build_chart(const ChartPicture& picture, QGraphicsScene& scene) {
  auto* chart = new QChart;
  scene.addItem(chart);
  chart->setAnimationOptions(QChart::NoAnimation);
  chart->setBackgroundBrush(chart_background);
  chart->setBackgroundRoundness(0);
  chart->setPlotAreaBackgroundBrush(plot_background);
  chart->setPlotAreaBackgroundPen(QPen(Qt::NoPen));
  chart->setPlotAreaBackgroundVisible(true);
  chart->setTitle(QStringLiteral("Stock over time"));
  QFont title_font = chart->titleFont();
  title_font.setBold(true);
  title_font.setPointSizeF(title_font.pointSizeF() * 1.3);
  chart->setTitleFont(title_font);
  chart->legend()->setAlignment(Qt::AlignBottom);

  auto* time_axis = new QDateTimeAxis;
  time_axis->setRange(QDateTime::fromMSecsSinceEpoch(picture.axis.start_ms),
                      QDateTime::fromMSecsSinceEpoch(picture.axis.end_ms));
  time_axis->setFormat(time_format(picture.axis));
  time_axis->setTickCount(picture.axis.intervals + 1);
  time_axis->setTitleText(
      QStringLiteral("local time (%1)").arg(utc_offset_at(picture.axis.end_ms)));
  time_axis->setGridLineColor(grid_colour);
  chart->addAxis(time_axis, Qt::AlignBottom);

  std::int64_t min_stock = 0, max_stock = 0;
  for (const ChartItem& item : picture.items) {
    min_stock = std::min(min_stock, item.steps.min_stock);
    max_stock = std::max(max_stock, item.steps.max_stock);
  }
  auto* value_axis = new QValueAxis;
  const StockAxis stock_range = stock_axis(min_stock, max_stock);
  value_axis->setRange(stock_range.bottom, stock_range.top);
  value_axis->setTickCount(stock_range.ticks);
  // Qt Charts hands "%d" a 64-bit value that printf reads as 32 bits.
  value_axis->setLabelFormat(QStringLiteral("%.0f"));
  value_axis->setTitleText(QStringLiteral("stock"));
  value_axis->setGridLineColor(grid_colour);
  chart->addAxis(value_axis, Qt::AlignLeft);

  auto add_series = [&](QXYSeries* series) {
    chart->addSeries(series);
    series->attachAxis(time_axis);
    series->attachAxis(value_axis);
  };

  auto* failures = new QScatterSeries;
  failures->setName(QStringLiteral("failed check"));
  failures->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
  failures->setMarkerSize(5);
  failures->setColor(failure_colour());
  failures->setBorderColor(failure_colour());

  bool any_failure = false;
  // Each item's series, one per run of known stock; an empty one when there
  // is none, so the item still has its legend entry.
  std::vector<std::vector<QLineSeries*>> item_series(picture.items.size());
  for (std::size_t i = 0; i < picture.items.size(); ++i) {
    const ChartItem& item = picture.items[i];
    QPen pen(item_colour(i));
    pen.setWidthF(2.0);
    pen.setCapStyle(Qt::FlatCap);
    pen.setJoinStyle(Qt::MiterJoin);
    const QString name =
        QString::fromUtf8(item.name.data(), static_cast<qsizetype>(item.name.size()));
    const std::size_t runs = std::max<std::size_t>(item.steps.runs.size(), 1);
    for (std::size_t r = 0; r < runs; ++r) {
      auto* series = new QLineSeries;
      series->setName(name);
      series->setPen(pen);
      add_series(series);
      if (r > 0) {
        for (QLegendMarker* marker : chart->legend()->markers(series)) marker->setVisible(false);
      }
      item_series[i].push_back(series);
    }
    any_failure = any_failure || !item.steps.failures.empty();
  }
  add_series(failures);
  if (!any_failure) {
    for (QLegendMarker* marker : chart->legend()->markers(failures)) marker->setVisible(false);
  }

  chart->setGeometry(QRectF(0, 0, picture.width, picture.height));
  scene.setSceneRect(QRectF(0, 0, picture.width, picture.height));
  // The chart lays itself out and places its series on posted events.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();

  // The points, each item's moved by its shift, now that the plot area's
  // scale is known.
  const QPointF origin(static_cast<double>(picture.axis.start_ms), stock_range.bottom);
  const QPointF origin_at = chart->mapToPosition(origin, failures);
  // All marks at once: the scatter series restyles every mark on each change.
  QList<QPointF> failure_points;
  for (std::size_t i = 0; i < picture.items.size(); ++i) {
    const ChartItem& item = picture.items[i];
    const double shift_px = item_shift_px(i);
    const QPointF shift =
        chart->mapToValue(origin_at + QPointF(shift_px, -shift_px), failures) - origin;
    for (std::size_t r = 0; r < item.steps.runs.size(); ++r)
      item_series[i][r]->replace(to_points(item.steps.runs[r], shift));
    failure_points.append(to_points(item.steps.failures, shift));
  }
  failures->replace(failure_points);
  QCoreApplication::processEvents();
}

}  // namespace

QColor item_colour(std::size_t index) {
  static const std::array<QColor, 8> colours = {QColor(0x1f, 0x77, 0xb4), QColor(0x2c, 0xa0, 0x2c),
                                                QColor(0xff, 0x7f, 0x0e), QColor(0x94, 0x67, 0xbd),
                                                QColor(0x8c, 0x56, 0x4b), QColor(0xe3, 0x77, 0xc2),
                                                QColor(0x17, 0xbe, 0xcf), QColor(0xbc, 0xbd, 0x22)};
  return colours[index % colours.size()];
}

QColor failure_colour() { return QColor(0xd6, 0x27, 0x28); }

std::string write_chart(const ChartPicture& picture, const std::string& path, ChartFormat format) {
  QGraphicsScene scene;
  build_chart(picture, scene);
  const QRectF area(0, 0, picture.width, picture.height);
  QByteArray bytes;
  if (format == ChartFormat::png) {
    QImage image(picture.width, picture.height, QImage::Format_RGB32);
    image.fill(chart_background);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setRenderHint(QPainter::TextAntialiasing);
      scene.render(&painter, area, area);
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG")) return "cannot encode the chart as PNG";
  } else {
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(QSize(picture.width, picture.height));
    svg.setViewBox(area);
    svg.setTitle(QStringLiteral("Stock over time"));
    QPainter painter;
    if (!painter.begin(&svg)) return "cannot start the SVG drawing";
    painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&painter, area, area);
    painter.end();
  }
  return write_output_file(
      path, std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

}  // namespace fuelcard

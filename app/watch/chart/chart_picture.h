// Draws the stock chart with Qt Charts and writes it as PNG or SVG: one step
// line per item in its own colour, gaps where checks failed (with a mark of
// the failure colour at each) or no watcher ran, a time axis in local time,
// the item names and the failure mark in the legend. The second, third and
// fourth item's lines are drawn a few pixels right of and above their true
// place (then again in turn), so items with the same stock show side by
// side. Needs a QApplication (any platform, offscreen included).
//
// Threading: the GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QColor>

#include "chart/stock_columns.h"
#include "chart/time_axis.h"

namespace fuelcard {

struct ChartItem {
  std::string name;  // UTF-8
  StockSteps steps;
};

struct ChartPicture {
  std::vector<ChartItem> items;
  TimeAxis axis;
  int width = 1200;  // pixels
  int height = 600;
};

enum class ChartFormat { png, svg };

// The colour of the n-th item's line (the colours repeat after a while) and
// of the failure marks; the plot area is white and nothing else in it uses
// these colours.
QColor item_colour(std::size_t index);
QColor failure_colour();

// Writes the chart to `path` with write_output_file (a regular file only).
// Returns an error text, empty on success.
std::string write_chart(const ChartPicture& picture, const std::string& path, ChartFormat format);

}  // namespace fuelcard

// Throughput of the text operations on 1 MiB and 8 MiB of ASCII JSON and of
// mixed double-byte text. Every operation is timed next to the least work that
// gives its answer, done with std::string_view::find, std::remove_copy or a
// plain character step on the same input, so the ratios hold on a noisy
// machine; the 8 MiB / 1 MiB column shows linearity.
//
// Single-threaded; run a release build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace {

using fuelcard::Text;
using Work = std::function<std::size_t(std::string_view)>;

constexpr std::size_t mib = 1024 * 1024;
constexpr std::string_view tail = " \"invent\":37, \"end\":1} ";

// Records of an inventory answer, the figure only at the very end.
Text ascii_json(std::size_t size) {
  std::mt19937 engine(7);
  Text out = " [";
  while (out.size() + tail.size() < size) {
    out += "{\"id\":" + std::to_string(engine() % 100000) + ",\"name\":\"Card " +
           std::to_string(engine() % 1000) + "\",\"price\":" + std::to_string(engine() % 500) +
           ",\"stock\":" + std::to_string(engine() % 90) + "},\r\n";
  }
  out.resize(size - tail.size(), ' ');
  out += tail;
  return out;
}

// Two-byte characters (any lead, second bytes in and out of the ASCII range),
// ASCII words, spaces, full-width spaces and commas.
Text mixed_text(std::size_t size) {
  std::mt19937 engine(11);
  Text out = "\xA1\xA1 ";
  while (out.size() + tail.size() < size) {
    const unsigned kind = engine() % 10;
    if (kind < 6) {
      out += static_cast<char>(0x81 + engine() % 0x7E);
      out += static_cast<char>(0x40 + engine() % 0xBF);
    } else if (kind == 6) {
      out += "name ";
    } else if (kind == 7) {
      out += "\xA1\xA1";
    } else if (kind == 8) {
      out += ",";
    } else {
      out += "\":";
    }
  }
  out.resize(size - tail.size(), 'x');
  out += tail;
  return out;
}

// The shortest mean time per call, in seconds, over a few rounds of calls.
double seconds_per_call(const Work& work, std::string_view text) {
  using clock = std::chrono::steady_clock;
  volatile std::size_t sink = work(text);
  int calls = 1;
  for (;;) {
    const auto begin = clock::now();
    for (int i = 0; i < calls; ++i) {
      sink = sink + work(text);
    }
    if (clock::now() - begin > std::chrono::milliseconds(20)) {
      break;
    }
    calls *= 2;
  }
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto begin = clock::now();
    for (int i = 0; i < calls; ++i) {
      sink = sink + work(text);
    }
    const std::chrono::duration<double> elapsed = clock::now() - begin;
    best = std::min(best, elapsed.count() / calls);
  }
  return best;
}

std::size_t find_based_replace(std::string_view text, std::string_view sub,
                               std::string_view replacement) {
  Text out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(sub, from)) != std::string_view::npos;
       from = at + sub.size()) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
  }
  out.append(text.substr(from));
  return out.size();
}

std::size_t find_based_split(std::string_view text, std::string_view separator) {
  std::vector<Text> items;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(separator, from)) != std::string_view::npos;
       from = at + separator.size()) {
    items.emplace_back(text.substr(from, at - from));
  }
  if (from < text.size()) {
    items.emplace_back(text.substr(from));
  }
  return items.size();
}

// The least remove_spaces can do: drop the spaces with std::remove_copy into
// a buffer sized for the whole input (it knows nothing of two-byte
// characters or full-width spaces).
std::size_t remove_copy_spaces(std::string_view text) {
  Text out(text.size(), '\0');
  const auto end = std::remove_copy(text.begin(), text.end(), out.begin(), ' ');
  out.resize(static_cast<std::size_t>(end - out.begin()));
  return out.size();
}

// The least trim_spaces can do: find the ends (here only ASCII spaces, from
// either side) and copy what lies between.
std::size_t copy_between_spaces(std::string_view text) {
  const std::size_t begin = std::min(text.find_first_not_of(' '), text.size());
  const std::size_t last = text.find_last_not_of(' ');
  const std::size_t end = last == std::string_view::npos ? begin : last + 1;
  return Text(text.substr(begin, end - begin)).size();
}

struct Case {
  const char* name;
  const char* baseline_name;
  Work ours;
  Work baseline;
};

std::vector<Case> cases() {
  return {
      {"find_text", "sv::find",
       [](std::string_view t) {
         return static_cast<std::size_t>(fuelcard::find_text(t, "invent\":"));
       },
       [](std::string_view t) { return t.find("invent\":"); }},
      {"find_text ignore_case", "sv::find",
       [](std::string_view t) {
         return static_cast<std::size_t>(fuelcard::find_text(t, "INVENT\":", 0, true));
       },
       [](std::string_view t) { return t.find("invent\":"); }},
      {"replace_text match_case", "find loop",
       [](std::string_view t) {
         return fuelcard::replace_text(t, "\":", "\"=", 1, -1, true).size();
       },
       [](std::string_view t) { return find_based_replace(t, "\":", "\"="); }},
      {"replace_text (any case)", "find loop",
       [](std::string_view t) { return fuelcard::replace_text(t, "NAME", "label").size(); },
       [](std::string_view t) { return find_based_replace(t, "name", "label"); }},
      {"split_text \",\"", "find loop",
       [](std::string_view t) { return fuelcard::split_text(t, ",").size(); },
       [](std::string_view t) { return find_based_split(t, ","); }},
      {"trim_spaces", "find + copy",
       [](std::string_view t) { return fuelcard::trim_spaces(t).size(); },
       [](std::string_view t) { return copy_between_spaces(t); }},
      {"remove_spaces", "remove_copy",
       [](std::string_view t) { return fuelcard::remove_spaces(t).size(); },
       [](std::string_view t) { return remove_copy_spaces(t); }},
      {"text_between", "sv::find x2",
       [](std::string_view t) { return fuelcard::text_between(t, "invent\":", ",").size(); },
       [](std::string_view t) {
         const std::size_t a = t.find("invent\":") + 8;
         return Text(t.substr(a, t.find(',', a) - a)).size();
       }},
  };
}

void run(const char* input_name, Text (*make)(std::size_t)) {
  const Text small = make(mib);
  const Text large = make(8 * mib);
  for (const Case& c : cases()) {
    const double ours = seconds_per_call(c.ours, small);
    const double base = seconds_per_call(c.baseline, small);
    const double ours_large = seconds_per_call(c.ours, large);
    const double base_large = seconds_per_call(c.baseline, large);
    std::printf("%-11s %-24s %-12s %9.3f %9.3f %8.2f %9.2f %9.2f\n", input_name, c.name,
                c.baseline_name, ours * 1e3, base * 1e3, ours / base, ours_large / ours,
                base_large / base);
  }
}

}  // namespace

int main() {
  std::printf("%-11s %-24s %-12s %9s %9s %8s %9s %9s\n", "input", "operation", "baseline",
              "ms/1MiB", "base ms", "ratio", "8M/1M", "base 8/1");
  run("ascii json", ascii_json);
  run("mixed gbk", mixed_text);
  std::printf(
      "ratio = time of the operation / time of the baseline on the same 1 MiB;\n"
      "8M/1M = time at 8 MiB / time at 1 MiB (linear is about 8).\n");
  return 0;
}

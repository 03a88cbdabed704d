// Rows of case tables that carry an ASCII name: the name is the row's test
// name in a parameterised suite and what GoogleTest prints for the row.
// A row type derives from NamedRow and puts its name first:
//   struct Row : NamedRow { int input; int expected; };
//   Row{"zero", 0, 0}
// and INSTANTIATE_TEST_SUITE_P(..., row_name<Row>) names each test after it.
//
// Threading: none; plain values.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace fuelcard::test_support {

struct NamedRow {
  const char* name = "";
};

// The parameter's name, as INSTANTIATE_TEST_SUITE_P's name generator.
template <typename Row>
requires std::derived_from<Row, NamedRow> std::string row_name(
    const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// A row prints as its name, which keeps failure messages and test lists short.
template <typename Row>
requires std::derived_from<Row, NamedRow>
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

}  // namespace fuelcard::test_support

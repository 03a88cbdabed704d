// Lists of texts.
//
// Threading: no shared data apart from the constant empty text.
#include "text/list.h"

namespace fuelcard {

TextList new_list() { return {}; }

void list_add(TextList& list, std::string_view text) { list.emplace_back(text); }

const Text& list_item(const TextList& list, int index) {
  static const Text empty;
  if (index < 1 || static_cast<std::size_t>(index) > list.size()) {
    return empty;
  }
  return list[static_cast<std::size_t>(index) - 1];
}

int list_size(const TextList& list) { return static_cast<int>(list.size()); }

}  // namespace fuelcard

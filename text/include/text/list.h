// Ordered lists of texts (TextList), numbered from 1.
//
// Threading: a list is a plain value; any thread may use its own lists, and
// many may read one list at once.
#pragma once

#include <string_view>

#include "text/text.h"

namespace fuelcard {

// An empty list. list_size(new_list()) gives 0.
TextList new_list();
// Appends a copy of text as the last item. After list_add(list, "a") on an
// empty list, list_item(list, 1) gives "a".
void list_add(TextList& list, std::string_view text);
// The item at index 1 .. list_size(list); any other index gives an empty text.
// list_item({"a", "b"}, 2) gives "b"; list_item({"a", "b"}, 0) gives "".
const Text& list_item(const TextList& list, int index);
// The number of items. list_size({"a", ""}) gives 2.
int list_size(const TextList& list);

}  // namespace fuelcard

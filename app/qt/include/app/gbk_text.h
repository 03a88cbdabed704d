// GBK text as Unicode for the Qt window.
//
// Threading: any thread; each thread keeps its own conversion state.
#pragma once

#include <QString>

#include <string_view>

namespace fuelcard {

// GBK bytes as Unicode; a byte that does not begin a valid character becomes
// U+FFFD and the conversion goes on with the next byte.
// gbk_to_qstring("\xB2\xE9\xD1\xAF") gives u"查询".
QString gbk_to_qstring(std::string_view gbk);

}  // namespace fuelcard

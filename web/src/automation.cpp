// The by-name call through a handle and the member-name comparison.
#include "web/automation.h"

namespace fuelcard {

Variant invoke(const ObjectHandle& object, std::string_view member, InvokeKind kind,
               std::initializer_list<Variant> args) noexcept {
  if (!object) return {};
  return object->invoke(member, kind, std::span<const Variant>(args.begin(), args.size()));
}

bool same_member_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace fuelcard

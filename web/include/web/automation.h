// The request-object boundary: an automation object called late-bound, by
// member name, with variant arguments and a variant result.
//
// Every call is silent: an empty handle, an unknown member, a wrong argument
// count or a refusal by the object give the empty Variant. Member names match
// without regard to letter case. An object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "text/text.h"

namespace fuelcard {

// Empty, 32-bit integer, boolean, double, string, byte array.
using Variant = std::variant<std::monostate, std::int32_t, bool, double, Text, Bytes>;

enum class InvokeKind {
  method,        // call with the arguments
  property_get,  // read; arguments are indexes, if any
  property_put,  // write; the last argument is the value, those before it indexes
};

class AutomationObject {
 public:
  virtual ~AutomationObject() = default;
  virtual Variant invoke(std::string_view member, InvokeKind kind,
                         std::span<const Variant> args) noexcept = 0;
};

// A counted reference to one automation object, possibly empty.
using ObjectHandle = std::shared_ptr<AutomationObject>;

// Invokes a member through a handle; an empty handle gives the empty Variant.
Variant invoke(const ObjectHandle& object, std::string_view member, InvokeKind kind,
               std::initializer_list<Variant> args = {}) noexcept;

// True when two member names are equal without regard to ASCII letter case,
// as an automation object matches them ("GetallResponseHeaders" reaches
// "GetAllResponseHeaders").
bool same_member_name(std::string_view a, std::string_view b) noexcept;

// Where objects come from and how the calling thread's apartment is entered
// and left. Tests put a recording fake here; programs use native_platform().
struct AutomationPlatform {
  std::function<ObjectHandle(std::string_view prog_id)> create_object;
  // True when the thread entered (or was already in) the apartment, which
  // leave_apartment then leaves once; false when it could not (a thread in
  // the other kind of apartment stays there), and there is nothing to leave.
  std::function<bool()> enter_apartment;  // CoInitialize on Windows; nothing on Linux
  std::function<void()> leave_apartment;  // CoUninitialize on Windows; nothing on Linux
};

// Enters the calling thread's apartment and, if it did, leaves it on every
// way out. Scopes nest: web_request opens its own inside a caller's.
class ApartmentScope {
 public:
  explicit ApartmentScope(const AutomationPlatform& platform)
      : platform_(platform), entered_(platform.enter_apartment && platform.enter_apartment()) {}
  ~ApartmentScope() {
    if (entered_ && platform_.leave_apartment) platform_.leave_apartment();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  const AutomationPlatform& platform_;
  bool entered_;
};

// The platform's own facilities: the registered request object(s) by ProgID
// ("WinHttp.WinHttpRequest.5.1"), an empty handle for any other ProgID.
const AutomationPlatform& native_platform();

// The platform's facilities with request objects that keep at most the first
// max_body_bytes of an answer's body. An answer longer than that counts as
// received with its status and header block and the body cut at the limit;
// on Linux the transfer ends there, so a shop sending without end costs no
// more memory or time than the limit. The Windows object buffers the whole
// body itself: only the bytes handed on are cut there.
AutomationPlatform body_limited_platform(std::size_t max_body_bytes);

// Process-wide set-up of the HTTP machinery, once, before any worker thread
// exists. Safe to call more than once.
void init_web_platform();

}  // namespace fuelcard

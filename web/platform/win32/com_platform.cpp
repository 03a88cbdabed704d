// The Windows side of the request-object boundary: the system's registered
// automation objects through IDispatch, called late-bound by member name.
//
// Texts cross to the object as BSTRs through the ANSI code page, integers as
// VT_I4, booleans as VT_BOOL and bytes as a one-dimensional VT_UI1 SAFEARRAY;
// results come back the same way. Every failure gives the empty Variant.
//
// Threading: each object lives on a thread of its own, in a single-threaded
// apartment opened there, and every call is run on that thread; so an
// object may be called from any thread, in any apartment or none, one thread
// at a time, and released on any. The apartment enter_apartment opens holds
// none of them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <ole2.h>
#include <oleauto.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/automation.h"
#include "web/request_object.h"
#include "winhttp_failure.h"

namespace fuelcard {
namespace {

// A BSTR made from ANSI text; nullptr only when memory runs out.
BSTR ansi_to_bstr(std::string_view text) {
  if (text.empty()) return SysAllocStringLen(L"", 0);
  const int length = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (wide <= 0) return nullptr;
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
  if (result == nullptr) return nullptr;
  MultiByteToWideChar(CP_ACP, 0, text.data(), length, result, wide);
  return result;
}

// ANSI text of a BSTR; characters the code page lacks become its default one.
Text bstr_to_ansi(BSTR text) {
  const int wide = static_cast<int>(SysStringLen(text));
  if (wide == 0) return {};
  const int length = WideCharToMultiByte(CP_ACP, 0, text, wide, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  Text result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, wide, result.data(), length, nullptr, nullptr);
  // A Text holds no 0x00 byte: an embedded U+0000 ends it.
  result.resize(std::strlen(result.c_str()));
  return result;
}

// Fills an initialised VARIANT from a Variant; false when memory runs out.
bool to_com_variant(const Variant& value, VARIANT& out) {
  if (std::holds_alternative<std::int32_t>(value)) {
    V_VT(&out) = VT_I4;
    V_I4(&out) = std::get<std::int32_t>(value);
  } else if (std::holds_alternative<bool>(value)) {
    V_VT(&out) = VT_BOOL;
    V_BOOL(&out) = std::get<bool>(value) ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (std::holds_alternative<double>(value)) {
    V_VT(&out) = VT_R8;
    V_R8(&out) = std::get<double>(value);
  } else if (std::holds_alternative<Text>(value)) {
    BSTR text = ansi_to_bstr(std::get<Text>(value));
    if (text == nullptr) return false;
    V_VT(&out) = VT_BSTR;
    V_BSTR(&out) = text;
  } else if (std::holds_alternative<Bytes>(value)) {
    const Bytes& bytes = std::get<Bytes>(value);
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (array == nullptr) return false;
    if (!bytes.empty()) {
      void* data = nullptr;
      if (FAILED(SafeArrayAccessData(array, &data))) {
        SafeArrayDestroy(array);
        return false;
      }
      std::memcpy(data, bytes.data(), bytes.size());
      SafeArrayUnaccessData(array);
    }
    V_VT(&out) = VT_ARRAY | VT_UI1;
    V_ARRAY(&out) = array;
  }
  return true;  // std::monostate stays VT_EMPTY
}

constexpr std::size_t unlimited_body = std::numeric_limits<std::size_t>::max();

// The first `limit` elements of a one-dimensional byte array, or all of them.
Bytes byte_array_to_bytes(SAFEARRAY* array, std::size_t limit) {
  if (array == nullptr || SafeArrayGetDim(array) != 1) return {};
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(SafeArrayGetUBound(array, 1, &upper)) || upper < lower) {
    return {};
  }
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return {};
  const auto* first = static_cast<const std::uint8_t*>(data);
  const std::size_t count =
      std::min<std::size_t>(static_cast<std::size_t>(upper) - lower + 1, limit);
  Bytes result(first, first + count);
  SafeArrayUnaccessData(array);
  return result;
}

// A Variant from a result VARIANT, a byte array cut to `byte_limit`; kinds
// outside the boundary give the empty one.
Variant from_com_variant(VARIANT& value, std::size_t byte_limit) {
  switch (V_VT(&value)) {
    case VT_I4:
      return Variant(static_cast<std::int32_t>(V_I4(&value)));
    case VT_BOOL:
      return Variant(V_BOOL(&value) != VARIANT_FALSE);
    case VT_BSTR:
      return Variant(bstr_to_ansi(V_BSTR(&value)));
    case VT_ARRAY | VT_UI1:
      return Variant(byte_array_to_bytes(V_ARRAY(&value), byte_limit));
    case VT_I1:
    case VT_I2:
    case VT_UI1:
    case VT_UI2:
    case VT_INT: {
      VARIANT number;
      VariantInit(&number);
      if (FAILED(VariantChangeType(&number, &value, 0, VT_I4))) return {};
      return Variant(static_cast<std::int32_t>(V_I4(&number)));
    }
    case VT_UI4:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DECIMAL:
    case VT_DATE: {
      VARIANT number;
      VariantInit(&number);
      if (FAILED(VariantChangeType(&number, &value, 0, VT_R8))) return {};
      return Variant(static_cast<double>(V_R8(&number)));
    }
    default:
      return {};
  }
}

// Owns the VARIANTs of one call, its arguments or its result, and clears
// them, whatever happens.
struct ComVariants {
  std::vector<VARIANT> items;
  explicit ComVariants(std::size_t count) : items(count) {
    for (VARIANT& item : items) VariantInit(&item);
  }
  ~ComVariants() {
    for (VARIANT& item : items) VariantClear(&item);
  }
  ComVariants(const ComVariants&) = delete;
  ComVariants& operator=(const ComVariants&) = delete;
};

// No byte that could end a header line or smuggle one in.
bool is_header_safe(const Variant& value) {
  const Text* text = std::get_if<Text>(&value);
  return text == nullptr || text->find_first_of(std::string_view("\r\n\0", 3)) == Text::npos;
}

bool all_header_safe(std::span<const Variant> args) {
  for (const Variant& arg : args) {
    if (!is_header_safe(arg)) return false;
  }
  return true;
}

// A new object of the class, in the running state; nullptr on any failure.
IDispatch* make_dispatch(const CLSID& clsid) {
  IDispatch* dispatch = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                              IID_IDispatch, reinterpret_cast<void**>(&dispatch))) ||
      dispatch == nullptr) {
    return nullptr;
  }
  if (FAILED(OleRun(dispatch))) {
    dispatch->Release();
    return nullptr;
  }
  return dispatch;
}

// A call whose effect outlasts an Open: the object's settings.
bool is_setting(std::string_view member, InvokeKind kind) {
  if (kind == InvokeKind::property_put) return same_member_name(member, "Option");
  if (kind != InvokeKind::method) return false;
  for (std::string_view name :
       {"SetTimeouts", "SetProxy", "SetAutoLogonPolicy", "SetClientCertificate"}) {
    if (same_member_name(member, name)) return true;
  }
  return false;
}

// One accepted setting, to give a new object again.
struct Setting {
  std::string member;
  InvokeKind kind;
  std::vector<Variant> args;

  // The same setting, perhaps to another value: the same member and, for an
  // indexed property, the same indexes.
  bool replaced_by(std::string_view other, InvokeKind other_kind,
                   std::span<const Variant> other_args) const {
    if (kind != other_kind || !same_member_name(member, other)) return false;
    if (kind != InvokeKind::property_put) return true;
    return other_args.size() == args.size() &&
           std::equal(args.begin(), args.end() - 1, other_args.begin());
  }
};

// A whole number given as an integer or as a double without a fraction.
std::optional<std::int32_t> whole_number(const Variant& value) {
  if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
  if (const auto* real = std::get_if<double>(&value)) {
    if (*real > -2147483649.0 && *real < 2147483648.0 &&
        *real == static_cast<double>(static_cast<std::int32_t>(*real))) {
      return static_cast<std::int32_t>(*real);
    }
  }
  return std::nullopt;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_member_name(text.substr(0, prefix.size()), prefix);
}

// Inside Wine, whose object takes a named proxy and then goes straight to
// the shop (its request handle leaves the proxy option unimplemented).
bool is_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// SetProxy's arguments name no proxy the object cannot speak to: a named
// server is HOST:PORT or http://HOST:PORT, never a SOCKS one (socks5://,
// socks5h://) or a list by scheme (socks=HOST:PORT), which the object would
// take for an HTTP proxy or pass by. Under Wine no named server at all.
bool is_speakable_proxy(std::span<const Variant> args) {
  if (args.size() < 2 || whole_number(args[0]) != proxy_setting_named) return true;
  if (is_wine()) return false;
  const Text* server = std::get_if<Text>(&args[1]);
  if (server == nullptr) return true;  // the object's to refuse
  if (server->find('=') != Text::npos) return false;
  return server->find("://") == Text::npos || starts_with_ignoring_case(*server, "http://");
}

// Handles the messages waiting for the calling thread's apartment.
void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// A thread of its own for one object: it opens a single-threaded apartment
// and runs each call handed to it there, handling the apartment's messages
// while it waits for the next. The object is registered for such apartments
// only; made from the multithreaded apartment instead, it would live in the
// one apartment COM keeps for all such objects, where every object's
// exchange waits for the one before, and the reference a caller holds would
// stop working once the thread that made it has gone.
class HomeThread {
 public:
  HomeThread() = default;
  ~HomeThread() {
    if (thread_ != nullptr) {
      auto stop = [this]() noexcept { stopping_ = true; };
      run(stop);
      WaitForSingleObject(thread_, INFINITE);
      CloseHandle(thread_);
    }
    if (call_ != nullptr) CloseHandle(call_);
    if (done_ != nullptr) CloseHandle(done_);
  }
  HomeThread(const HomeThread&) = delete;
  HomeThread& operator=(const HomeThread&) = delete;

  bool start() {
    call_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (call_ == nullptr || done_ == nullptr) return false;
    // The object's exchanges run on its own worker threads; this one only
    // calls in, so a small stack serves, and many objects fit the 32-bit
    // address space.
    constexpr SIZE_T stack_bytes = 512 << 10;
    thread_ = CreateThread(nullptr, stack_bytes, &HomeThread::main, this,
                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    return thread_ != nullptr;
  }

  // Runs job() on the thread and waits for it to end; false when the thread
  // is not there (not started, or ended with the process). job must not throw.
  template <class Job>
  bool run(Job& job) noexcept {
    if (thread_ == nullptr) return false;
    AcquireSRWLockExclusive(&callers_);
    job_ = [](void* data) { (*static_cast<Job*>(data))(); };
    job_data_ = &job;
    SetEvent(call_);
    const HANDLE ends[] = {done_, thread_};
    const DWORD woke = WaitForMultipleObjects(2, ends, FALSE, INFINITE);
    ReleaseSRWLockExclusive(&callers_);
    return woke == WAIT_OBJECT_0;
  }

 private:
  static DWORD WINAPI main(void* self) {
    static_cast<HomeThread*>(self)->serve();
    return 0;
  }

  void serve() {
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    for (bool stop = false; !stop;) {
      const DWORD woke =
          MsgWaitForMultipleObjectsEx(1, &call_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      if (woke == WAIT_OBJECT_0) {
        job_(job_data_);
        stop = stopping_;
        SetEvent(done_);
      } else if (woke == WAIT_OBJECT_0 + 1) {
        pump_messages();
      } else {
        break;
      }
    }
    if (SUCCEEDED(entered)) CoUninitialize();
  }

  HANDLE thread_ = nullptr;
  HANDLE call_ = nullptr;  // set by a caller: a job is waiting
  HANDLE done_ = nullptr;  // set by the thread: the job ran
  SRWLOCK callers_ = SRWLOCK_INIT;
  void (*job_)(void*) = nullptr;
  void* job_data_ = nullptr;
  bool stopping_ = false;
};

// One automation object, held by its IDispatch reference on a HomeThread.
//
// The request object has no member SetProxyCredentials; its SetCredentials
// takes the same three values (flag 1: for the proxy) but is refused before
// Open. So SetProxyCredentials is kept here and handed to SetCredentials
// right after every successful Open, or at once when Open has already run.
//
// A proxy or credentials that were asked for and refused (by the object, or
// here for a line end or zero byte in a text, or a proxy the object cannot
// speak to) make every Send fail without a request until an accepted call
// replaces them: a caller who asked for a proxy never goes out without one.
// So do a CA file and a no-proxy list, which the object has no way to take:
// Option[ca_file_option] and Option[no_proxy_option] are answered here, and
// only their empty (default) values are accepted.
//
// The object's own time-outs restart with every byte that comes, so a shop
// that trickles could hold a synchronous Send for ever. A synchronous Open is
// therefore made asynchronous on the object, and Send waits for the answer
// (WaitForResponse) at most the total time-out (Option[total_timeout_option],
// answered here) or the sum of the four time-outs, whichever is shorter, in
// whole seconds, then aborts: to the caller it is still one blocking Send.
//
// Wine's object leaves the step under way (a read waiting for the peer, which
// may wait without end) running past Abort, and when that step ends it writes
// its result into the object: released by then, the object's memory would
// soon be another's, most likely the next request object's, whose request it
// garbles (opening it again crashes that step instead). So an aborted object
// is kept as it is for the life of the process, and a new object, given the
// caller's settings again, serves on in its place.
//
// FailureReason and FailureCode are answered here: the error of the failed
// Send or WaitForResponse (winhttp_failure.h), or a time-out at the bound.
//
// A body limit cuts the ResponseBody handed on. The object itself offers no
// way to see or stop the body while it comes (its ResponseBody is there only
// once the answer is complete), so it still receives and holds the whole body
// within the exchange's time bound.
class ComObject final : public AutomationObject {
 public:
  explicit ComObject(std::size_t body_limit) : body_limit_(body_limit) {}
  ~ComObject() override {
    auto release = [this]() noexcept {
      if (dispatch_ != nullptr) dispatch_->Release();
      dispatch_ = nullptr;
    };
    home_.run(release);
  }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // Starts the home thread and makes the object there, in the running state.
  bool start(std::string_view prog_id) {
    if (!home_.start()) return false;
    BSTR name = ansi_to_bstr(prog_id);
    if (name == nullptr) return false;
    auto make = [&]() noexcept {
      if (SUCCEEDED(CLSIDFromProgID(name, &clsid_))) dispatch_ = make_dispatch(clsid_);
    };
    home_.run(make);
    SysFreeString(name);
    return dispatch_ != nullptr;
  }

  Variant invoke(std::string_view member, InvokeKind kind,
                 std::span<const Variant> args) noexcept override {
    Variant result;
    auto call_at_home = [&]() noexcept { result = invoke_here(member, kind, args); };
    home_.run(call_at_home);
    return result;
  }

 private:
  Variant invoke_here(std::string_view member, InvokeKind kind,
                      std::span<const Variant> args) noexcept {
    try {
      const bool is_method = kind == InvokeKind::method;
      if (kind != InvokeKind::property_put && args.empty()) {
        if (same_member_name(member, failure_reason_member)) {
          return static_cast<std::int32_t>(failure_);
        }
        if (same_member_name(member, failure_code_member)) return failure_code_;
      }
      if (same_member_name(member, "Option") && !args.empty()) {
        const auto number = whole_number(args[0]);
        if (number == ca_file_option || number == no_proxy_option ||
            number == total_timeout_option) {
          return own_option(*number, kind, args);
        }
      }
      if (is_method && same_member_name(member, "SetProxyCredentials")) {
        proxy_credentials_.reset();
        credentials_refused_ = true;
        if (args.size() != 3 || !all_header_safe(args)) return {};
        proxy_credentials_.emplace(args.begin(), args.end());
        credentials_refused_ = false;
        if (opened_) hand_over_credentials();
        return {};
      }
      if (is_method && same_member_name(member, "SetProxy")) {
        proxy_refused_ = true;
        named_proxy_ = false;
        if (!all_header_safe(args) || !is_speakable_proxy(args)) return {};
        HRESULT status = E_FAIL;
        Variant result = call(member, kind, args, &status);
        proxy_refused_ = FAILED(status);
        if (SUCCEEDED(status)) {
          remember(member, kind, args);
          named_proxy_ = !args.empty() && whole_number(args[0]) == proxy_setting_named;
        }
        return result;
      }
      if (is_method && same_member_name(member, "Send")) return send(args);
      if (is_method && same_member_name(member, "Open")) return open(args);
      const bool is_body = kind != InvokeKind::property_put && args.empty() &&
                           same_member_name(member, "ResponseBody");
      HRESULT status = E_FAIL;
      Variant result = call(member, kind, args, &status, is_body ? body_limit_ : unlimited_body);
      if (SUCCEEDED(status) && is_setting(member, kind)) remember(member, kind, args);
      if (is_method && same_member_name(member, "SetTimeouts") && SUCCEEDED(status)) {
        exchange_limit_ms_ = exchange_limit_ms(args);
      }
      return result;
    } catch (...) {
      return {};  // memory ran out while converting: a failed call
    }
  }

  // The options the object has no number for. A CA file or no-proxy list
  // other than the empty one is refused and stops every Send until the empty
  // one is written; the total time-out takes 0 (none) or more.
  Variant own_option(std::int32_t number, InvokeKind kind, std::span<const Variant> args) {
    const bool put = kind == InvokeKind::property_put && args.size() == 2;
    const bool get = kind != InvokeKind::property_put && args.size() == 1;
    if (!put && !get) return {};
    if (number == total_timeout_option) {
      if (get) return total_timeout_ms_;
      const auto ms = whole_number(args[1]);
      if (ms && *ms >= 0) total_timeout_ms_ = *ms;
      return {};
    }
    if (get) return Text();
    const Text* text = std::get_if<Text>(&args[1]);
    const bool refused = text == nullptr || !text->empty();
    if (number == ca_file_option) {
      ca_file_refused_ = refused;
    } else {
      no_proxy_refused_ = refused;
    }
    return {};
  }

  // The longest one Send may take, whatever trickles in: the sum of the four
  // time-outs (an unlimited resolve time-out counting as none), or -1 (no
  // bound) when the connect, send or receive time-out is unlimited.
  static std::int64_t exchange_limit_ms(std::span<const Variant> timeouts) {
    if (timeouts.size() != 4) return -1;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto* ms = std::get_if<std::int32_t>(&timeouts[i]);
      if (ms == nullptr) return -1;
      if (*ms <= 0 && i > 0) return -1;
      sum += *ms > 0 ? *ms : 0;
    }
    return sum;
  }

  // The bound of one Send: the total time-out when it is set and shorter
  // than the time-outs' sum, else that sum; -1 for none.
  std::int64_t send_bound_ms() const {
    if (total_timeout_ms_ > 0 &&
        (exchange_limit_ms_ < 0 || total_timeout_ms_ < exchange_limit_ms_)) {
      return total_timeout_ms_;
    }
    return exchange_limit_ms_;
  }

  // A synchronous Open becomes an asynchronous one on the object, so that
  // Send can wait for the answer with a bound of its own.
  Variant open(std::span<const Variant> args) {
    opened_ = false;
    bounded_send_ = false;
    note(FailureReason::none, 0);
    std::vector<Variant> opened(args.begin(), args.end());
    const bool synchronous =
        args.size() == 2 ||
        (args.size() == 3 && (args[2] == Variant(false) || args[2] == Variant(std::int32_t{0})));
    if (synchronous) {
      opened.resize(3);
      opened[2] = true;
    }
    HRESULT status = E_FAIL;
    Variant result = call("Open", InvokeKind::method, opened, &status);
    if (SUCCEEDED(status)) {
      opened_ = true;
      bounded_send_ = synchronous;
      if (proxy_credentials_) hand_over_credentials();
    }
    return result;
  }

  // Sends and, after a synchronous Open, waits for the whole answer at most
  // the bound; past it the request is aborted, which leaves no answer to
  // read, and a new object takes over.
  Variant send(std::span<const Variant> args) {
    note(FailureReason::other, 0);
    if (proxy_refused_ || credentials_refused_ || ca_file_refused_ || no_proxy_refused_) return {};
    HRESULT status = E_FAIL;
    Variant result = call("Send", InvokeKind::method, args, &status);
    if (FAILED(status)) {
      note_error(status);
      return result;
    }
    if (!bounded_send_) {
      note(FailureReason::none, 0);
      return result;
    }
    HRESULT waited = S_OK;
    if (wait_for_answer(waited)) {
      note(FailureReason::none, 0);
      return result;
    }
    call("Abort", InvokeKind::method, {});
    // A wait the object failed tells the exchange's own end, nothing left
    // running; any other way a step may still be under way.
    if (FAILED(waited)) {
      note_error(waited);
      return result;
    }
    // Ended by the bound: the object's own time-out number says the same.
    note(FailureReason::timeout, ERROR_WINHTTP_TIMEOUT);
    take_over();
    return result;
  }

  // True once the answer is whole, within the bound; false past it, or
  // when the wait failed (its error in `failed`). WaitForResponse counts
  // whole seconds, so the bound is rounded up to the next one (a wait of 0
  // is no way to look: Wine's answers it false whatever has come).
  bool wait_for_answer(HRESULT& failed) {
    const std::int64_t bound = send_bound_ms();
    const Variant seconds[] = {bound < 0 ? std::int32_t{-1}
                                         : static_cast<std::int32_t>(std::min<std::int64_t>(
                                               (bound + 999) / 1000, 0x7fffffff))};
    const Variant arrived = call("WaitForResponse", InvokeKind::method, seconds, &failed);
    return SUCCEEDED(failed) && arrived == Variant(true);
  }

  void note(FailureReason reason, std::int32_t code) {
    failure_ = reason;
    failure_code_ = code;
  }

  void note_error(HRESULT error) {
    const std::int32_t number = winhttp_answer::error_number(static_cast<std::int32_t>(error));
    note(winhttp_answer::failure_reason(number, named_proxy_), number);
  }

  // Keeps the aborted object for good, and a new one with the caller's
  // settings serves on (or none, when it cannot be made: every call fails).
  void take_over() {
    if (dispatch_ != nullptr) {
      // Deliberately never released: Wine's object may still write into it,
      // so the code doing so stays loaded too.
      HMODULE code = nullptr;
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         static_cast<LPCWSTR>(*reinterpret_cast<void* const*>(dispatch_)), &code);
    }
    dispatch_ = make_dispatch(clsid_);
    opened_ = false;
    bounded_send_ = false;
    for (const Setting& setting : settings_) call(setting.member, setting.kind, setting.args);
  }

  void remember(std::string_view member, InvokeKind kind, std::span<const Variant> args) {
    for (Setting& setting : settings_) {
      if (setting.replaced_by(member, kind, args)) {
        setting.args.assign(args.begin(), args.end());
        return;
      }
    }
    settings_.push_back({std::string(member), kind, {args.begin(), args.end()}});
  }

  void hand_over_credentials() {
    HRESULT status = E_FAIL;
    call("SetCredentials", InvokeKind::method, *proxy_credentials_, &status);
    if (FAILED(status)) credentials_refused_ = true;
  }

  // Invokes the member; `status` gets the call's outcome, for a call that
  // raised an exception the exception's code (the object's own error).
  Variant call(std::string_view member, InvokeKind kind, std::span<const Variant> args,
               HRESULT* status = nullptr, std::size_t byte_limit = unlimited_body) {
    if (status != nullptr) *status = E_FAIL;
    if (dispatch_ == nullptr) return {};
    BSTR name = ansi_to_bstr(member);
    if (name == nullptr) return {};
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {name};
    const HRESULT found = dispatch_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    SysFreeString(name);
    if (FAILED(found)) return {};

    // IDispatch takes the arguments last first.
    ComVariants reversed(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!to_com_variant(args[i], reversed.items[args.size() - 1 - i])) return {};
    }
    DISPPARAMS params{};
    params.rgvarg = reversed.items.empty() ? nullptr : reversed.items.data();
    params.cArgs = static_cast<UINT>(reversed.items.size());
    DISPID put_id = DISPID_PROPERTYPUT;
    WORD flags = DISPATCH_METHOD;
    if (kind == InvokeKind::property_get) flags = DISPATCH_PROPERTYGET;
    if (kind == InvokeKind::property_put) {
      if (args.empty()) return {};
      // The value (the last argument, first in rgvarg) is the named put argument.
      flags = DISPATCH_PROPERTYPUT;
      params.rgdispidNamedArgs = &put_id;
      params.cNamedArgs = 1;
    }

    ComVariants result(1);
    EXCEPINFO exception{};
    UINT bad_argument = 0;
    HRESULT invoked = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                        result.items.data(), &exception, &bad_argument);
    if (invoked == DISP_E_EXCEPTION) {
      if (exception.pfnDeferredFillIn != nullptr) exception.pfnDeferredFillIn(&exception);
      if (FAILED(exception.scode)) invoked = exception.scode;
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    if (status != nullptr) *status = invoked;
    if (FAILED(invoked)) return {};
    return from_com_variant(result.items.front(), byte_limit);
  }

  HomeThread home_;                // first: it ends last, after the object is released on it
  IDispatch* dispatch_ = nullptr;  // nullptr once a replacement could not be made
  CLSID clsid_{};
  std::size_t body_limit_;
  bool opened_ = false;
  bool bounded_send_ = false;  // Open was asked synchronous and made asynchronous
  // The object's own defaults when SetTimeouts is never called: 0 (resolve,
  // unlimited), 60 s, 30 s, 30 s.
  std::int64_t exchange_limit_ms_ = 120000;
  std::int32_t total_timeout_ms_ = 0;  // 0: the time-outs' sum alone
  bool proxy_refused_ = false;
  bool named_proxy_ = false;  // the accepted SetProxy named a server
  bool credentials_refused_ = false;
  bool ca_file_refused_ = false;
  bool no_proxy_refused_ = false;
  std::optional<std::vector<Variant>> proxy_credentials_;
  std::vector<Setting> settings_;  // accepted, in their order
  FailureReason failure_ = FailureReason::none;
  std::int32_t failure_code_ = 0;
};

// The request object by ProgID, on a thread of its own, in the running state.
ObjectHandle create_com_object(std::string_view prog_id, std::size_t body_limit) {
  if (!is_request_prog_id(prog_id)) return {};
  try {
    auto object = std::make_shared<ComObject>(body_limit);
    if (!object->start(prog_id)) return {};
    return object;
  } catch (...) {
    return {};
  }
}

}  // namespace

AutomationPlatform body_limited_platform(std::size_t max_body_bytes) {
  return {
      [max_body_bytes](std::string_view prog_id) {
        return create_com_object(prog_id, max_body_bytes);
      },
      // The objects live on threads of their own, so the caller's apartment
      // holds none of them; it is opened for the caller's own COM use.
      // S_OK or S_FALSE; RPC_E_CHANGED_MODE leaves the thread in its
      // multithreaded apartment, which is not ours to leave.
      [] { return SUCCEEDED(CoInitialize(nullptr)); },
      [] { CoUninitialize(); },
  };
}

const AutomationPlatform& native_platform() {
  static const AutomationPlatform platform = body_limited_platform(unlimited_body);
  return platform;
}

// COM needs no process-wide set-up: each object opens its own apartment.
void init_web_platform() {}

}  // namespace fuelcard

// Why an exchange of the Windows request object gave no answer, told from
// the error its failed Send or WaitForResponse reported: the HRESULT of the
// call (an exception's code when the call says DISP_E_EXCEPTION), which
// carries the WinHTTP error number. Pure, so that every number can be fed in
// directly.
//
// Threading: plain values; any thread.
#pragma once

#include <cstdint>

#include "web/request_object.h"

namespace fuelcard::winhttp_answer {

// The WinHTTP (or other Win32) error number an HRESULT made from one carries,
// 0x80072EFD giving 12029; any other HRESULT as it is.
std::int32_t error_number(std::int32_t hresult);

// The reason for an exchange that ended with this error number; named_proxy:
// the object was told a proxy server, the only host it then connects to and
// whose name it resolves.
FailureReason failure_reason(std::int32_t error, bool named_proxy);

}  // namespace fuelcard::winhttp_answer

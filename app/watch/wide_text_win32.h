// Conversions between the watcher's narrow texts and the UTF-16 of the Windows
// API, for the Windows sources of app/watch only.
//
// Threading: plain functions, any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace fuelcard::watch {

// text in code_page as UTF-16; empty when the text is empty or does not
// convert. flags go to MultiByteToWideChar (MB_ERR_INVALID_CHARS, say).
inline std::wstring widen(std::string_view text, UINT code_page = CP_UTF8, DWORD flags = 0) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(code_page, flags, text.data(), static_cast<int>(text.size()), wide.data(),
                      size);
  return wide;
}

// UTF-16 in code_page; characters the code page lacks become '?' (the UTF
// code pages have them all).
inline std::string narrow(std::wstring_view wide, UINT code_page = CP_UTF8) {
  if (wide.empty()) return {};
  // Only the UTF code pages refuse a default character.
  const bool utf = code_page == CP_UTF8 || code_page == CP_UTF7;
  const int size = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, utf ? nullptr : "?", nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      utf ? nullptr : "?", nullptr);
  return text;
}

}  // namespace fuelcard::watch

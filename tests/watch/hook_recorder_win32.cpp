// hook_recorder.exe: the Windows --on-change program for tests. Each run
// appends one record to the file named by HOOK_RECORDER_FILE: its argv as
// CommandLineToArgvW parses GetCommandLineW (after the program name), then
// its FUELCARD_* variables, every value length-prefixed UTF-8 so that quotes,
// blanks and newlines survive:
//   argv N\n  (LEN:BYTES\n) x N  env M\n  (LEN:NAME=VALUE\n) x M  end\n
// HOOK_RECORDER_EXIT=N makes it exit with status N; HOOK_RECORDER_SLEEP_MS=N
// makes it sleep N ms after recording, only in runs whose FIGURE argument is
// HOOK_RECORDER_WHEN_FIGURE when that is set.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  return text;
}

std::string field(const std::string& value) {
  return std::to_string(value.size()) + ":" + value + "\n";
}

}  // namespace

int main() {
  const wchar_t* file = _wgetenv(L"HOOK_RECORDER_FILE");
  if (file == nullptr) return 100;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string record = "argv " + std::to_string(argc > 0 ? argc - 1 : 0) + "\n";
  for (int i = 1; i < argc; ++i) record += field(utf8(argv[i]));
  const wchar_t* when = _wgetenv(L"HOOK_RECORDER_WHEN_FIGURE");
  const bool slow = when == nullptr || (argc > 2 && std::wcscmp(argv[2], when) == 0);
  LocalFree(argv);

  std::string variables;
  int count = 0;
  wchar_t* environment = GetEnvironmentStringsW();
  for (const wchar_t* entry = environment; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (std::wcsncmp(entry, L"FUELCARD_", 9) == 0) {
      variables += field(utf8(entry));
      ++count;
    }
  }
  FreeEnvironmentStringsW(environment);
  record += "env " + std::to_string(count) + "\n" + variables + "end\n";

  FILE* out = _wfopen(file, L"ab");
  if (out == nullptr) return 101;
  std::fwrite(record.data(), 1, record.size(), out);
  std::fclose(out);
  const wchar_t* sleep_ms = _wgetenv(L"HOOK_RECORDER_SLEEP_MS");
  if (slow && sleep_ms != nullptr) Sleep(static_cast<DWORD>(_wtoi(sleep_ms)));
  const wchar_t* code = _wgetenv(L"HOOK_RECORDER_EXIT");
  return code != nullptr ? _wtoi(code) : 0;
}

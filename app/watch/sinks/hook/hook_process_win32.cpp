// Hook runs on Windows: CreateProcessW with a quoted command line, a Unicode
// environment block, exactly the standard handles given (a handle list, no
// other inherited handle), in a job object so that ending a run ends what it
// started too.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "sinks/hook/hook_process.h"
#include "sinks/hook/hook_values.h"
#include "wide_text_win32.h"

namespace fuelcard::watch {
namespace {

std::string last_error_text() {
  const DWORD code = GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n != 0 ? std::wstring(buffer, n) : L"";
  LocalFree(buffer);
  while (!text.empty() && std::iswspace(text.back())) text.pop_back();
  return (text.empty() ? "error" : narrow(text)) + " (" + std::to_string(code) + ")";
}

// Variable names compare without regard to letter case on Windows.
std::wstring upper_name(const std::wstring& entry) {
  // Entries such as "=C:=C:\dir" begin with '='; their name runs to the second one.
  const auto equals = entry.find(L'=', 1);
  std::wstring name = entry.substr(0, equals);
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

// The inherited environment with `added` put in, sorted by name as Windows
// keeps it, as a block of NUL-ended entries ending in one more NUL.
std::wstring environment_block(const std::vector<std::string>& added) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> added_names;
  for (const std::string& entry : added) {
    entries.push_back(widen(entry));
    added_names.push_back(upper_name(entries.back()));
  }
  if (wchar_t* inherited = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring text = entry;
      const std::wstring name = upper_name(text);
      const bool withheld = name.starts_with(L"FUELCARD_PUSH_TOKEN_");
      if (!withheld && std::find(added_names.begin(), added_names.end(), name) == added_names.end()) {
        entries.push_back(std::move(text));
      }
    }
    FreeEnvironmentStringsW(inherited);
  }
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const std::wstring& a, const std::wstring& b) { return upper_name(a) < upper_name(b); });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

bool ends_with_ci(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Closes the handles start_hook made however it returns.
struct StartHandles {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  std::vector<char> attribute_storage;
  ~StartHandles() {
    if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  }
};

}  // namespace

HookStart start_hook(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  // A batch file would run under cmd.exe, which reads its command line with
  // rules of its own: the shop's figure could become commands.
  if (ends_with_ci(program, ".bat") || ends_with_ci(program, ".cmd")) {
    return {std::nullopt, "batch files run through cmd.exe and are not started; use a program"};
  }
  if (program.find('"') != std::string::npos) return {std::nullopt, "a quote in the name"};

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring command_line = widen(windows_command_line(all));
  std::wstring block = environment_block(environment);

  StartHandles handles;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  handles.input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &handles.output, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    handles.output = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
  }
  if (handles.input == INVALID_HANDLE_VALUE || handles.output == INVALID_HANDLE_VALUE) {
    return {std::nullopt, last_error_text()};
  }

  // Only these two handles go to the program, whatever else is inheritable.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  handles.attribute_storage.resize(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(handles.attribute_storage.data());
  HANDLE inherited[2] = {handles.input, handles.output};
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
    return {std::nullopt, last_error_text()};
  handles.attributes = list;
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return {std::nullopt, last_error_text()};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = handles.input;
  startup.StartupInfo.hStdOutput = handles.output;
  startup.StartupInfo.hStdError = handles.output;
  startup.lpAttributeList = list;

  // A console program shares the watcher's console, where its stderr handle
  // belongs; without one it gets no console window of its own.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, block.data(),
                      nullptr, &startup.StartupInfo, &info)) {
    return {std::nullopt, last_error_text()};
  }
  // The job holds what the program starts; without one (a job that allows no
  // nested jobs) only the program itself can be ended.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  return {HookProcess{reinterpret_cast<std::intptr_t>(info.hProcess),
                      reinterpret_cast<std::intptr_t>(job)},
          {}};
}

std::optional<HookEnd> poll_hook(HookProcess& process) {
  const HANDLE handle = reinterpret_cast<HANDLE>(process.id);
  if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(handle, &code);
  CloseHandle(handle);
  if (process.job != 0) CloseHandle(reinterpret_cast<HANDLE>(process.job));
  process = {};
  return HookEnd{code == 0, "exit status " + std::to_string(code)};
}

void terminate_hook(HookProcess& process) { kill_hook(process); }

void kill_hook(HookProcess& process) {
  if (process.job != 0) {
    TerminateJobObject(reinterpret_cast<HANDLE>(process.job), 1);
  } else {
    TerminateProcess(reinterpret_cast<HANDLE>(process.id), 1);
  }
}

std::optional<std::string> hook_program_problem(const std::string& program) {
  if (program.empty()) return std::string("no program named");
  if (program.find('"') != std::string::npos) return std::string("a quote in the name");
  // The search CreateProcessW makes for a name without a folder: the
  // program's folder, the current one, the system's, then PATH, ".exe" added.
  const std::wstring name = widen(program);
  wchar_t found[MAX_PATH];
  const DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", MAX_PATH, found, nullptr);
  if (n == 0 || n >= MAX_PATH) return last_error_text();
  const DWORD attributes = GetFileAttributesW(found);
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_text();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::string("not a file");
  return std::nullopt;
}

}  // namespace fuelcard::watch

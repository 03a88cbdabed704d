// The watcher's system edge on Windows: UTF-8 arguments and variables from
// their wide forms (the system's form of a path here is UTF-8), the console
// output code page (the ANSI code page without a console) through
// WideCharToMultiByte, GBK through MultiByteToWideChar, the console control
// handler, the profile folder, local time and the history file (append
// access, a lock around looking at the end and writing, FlushFileBuffers).
// windows.h first: the other system headers build on it.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/platform.h"
#include "wide_text_win32.h"

namespace fuelcard::watch {
namespace {

constexpr UINT gbk_code_page = 936;
constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

HANDLE stream_handle(Stream stream) {
  return GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

std::string utf8_of(const wchar_t* wide) { return narrow(wide, CP_UTF8); }

std::string error_text(DWORD error) { return "error " + std::to_string(error); }

std::function<void(int)>& stop_callback() {
  static std::function<void(int)> callback;
  return callback;
}

BOOL WINAPI on_console_event(DWORD event) {
  const int code = event == CTRL_C_EVENT ? 130 : 143;
  if (stop_callback()) stop_callback()(code);
  // After a close, log-off or shut-down event the process ends when this
  // returns: give the watcher its short grace first.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(3000);
  }
  return TRUE;
}

// Days since 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// Whether the console behind stderr takes escape sequences.
static bool& console_escapes() {
  static bool enabled = false;
  return enabled;
}

// Standard handles are not descriptors: a file opened later never takes
// the place of a closed one.
void keep_standard_streams_open() {}

// The Windows heap needs no such limit.
void limit_heap_arenas() {}

void init_console() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  DWORD mode = 0;
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (GetConsoleMode(err, &mode)) {
    console_escapes() = SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
}

std::string clear_status_line() {
  if (console_escapes()) return "\r\x1b[K";
  // A line of blanks between two carriage returns.
  std::string blanks(static_cast<std::size_t>(std::max(terminal_columns() + 1, 2)), ' ');
  blanks.front() = '\r';
  blanks.back() = '\r';
  return blanks;
}

std::vector<std::string> native_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8_of(wide[i]));
  LocalFree(wide);
  return args;
}

std::optional<std::string> native_environment(const char* name) {
  const std::wstring wide_name = widen(name, CP_UTF8);
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) return std::nullopt;
  return utf8_of(value);
}

std::string native_to_utf8(std::string_view native) {
  // Arguments and variables come as UTF-8 already; a bad byte still shows.
  return narrow(widen(native, CP_UTF8), CP_UTF8);
}

std::string system_error_text(int error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide = length > 0 && text != nullptr ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  // The system's text ends in a line break.
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
    wide.pop_back();
  }
  if (wide.empty()) return "error " + std::to_string(error);
  return narrow(wide, CP_UTF8);
}

std::optional<std::string> home_folder() {
  const auto profile = native_environment("USERPROFILE");
  if (!profile || profile->empty()) return std::nullopt;
  return profile;
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

std::optional<std::string> default_config_file() {
  const auto app_data = native_environment("APPDATA");
  if (!app_data || app_data->empty()) return std::nullopt;
  return *app_data + "\\fuelcard-watch\\config.toml";
}

std::string_view default_config_file_rule() { return "%APPDATA%\\fuelcard-watch\\config.toml"; }

SmallFile read_small_file(const std::string& path, std::size_t max_bytes) {
  SmallFile file;
  const std::wstring wide = widen(path, CP_UTF8);
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    file.status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                      ? SmallFile::Status::missing
                      : SmallFile::Status::failed;
    file.error = system_error_text(static_cast<int>(error));
    return file;
  }
  char buffer[65536];
  for (;;) {
    const std::size_t room = max_bytes + 1 - file.bytes.size();
    DWORD got = 0;
    if (!ReadFile(handle, buffer, static_cast<DWORD>(std::min(sizeof buffer, room)), &got,
                  nullptr)) {
      file.error = system_error_text(static_cast<int>(GetLastError()));
      CloseHandle(handle);
      return file;
    }
    file.bytes.append(buffer, got);
    if (got == 0 || file.bytes.size() > max_bytes) break;
  }
  CloseHandle(handle);
  file.status = SmallFile::Status::read;
  return file;
}

bool is_terminal(Stream stream) {
  DWORD mode = 0;
  return GetConsoleMode(stream_handle(stream), &mode) != 0;
}

int terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(stream_handle(Stream::err), &info)) {
    return info.srWindow.Right - info.srWindow.Left + 1;
  }
  return 80;
}

bool write_stream(Stream stream, std::string_view bytes, std::string* error) {
  const HANDLE handle = stream_handle(stream);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) {
      if (error != nullptr) *error = error_text(GetLastError());
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

struct OutputCharset::State {
  UINT code_page = CP_ACP;
};

OutputCharset::OutputCharset(Stream) : state_(std::make_unique<State>()) {
  const UINT console = GetConsoleOutputCP();
  state_->code_page = console != 0 ? console : GetACP();
}

OutputCharset::~OutputCharset() = default;

std::string OutputCharset::encode(std::string_view utf8) {
  if (state_->code_page == CP_UTF8) return std::string(utf8);
  return narrow(widen(utf8, CP_UTF8), state_->code_page);
}

std::string gbk_to_utf8(std::string_view gbk) {
  const std::wstring whole = widen(gbk, gbk_code_page, MB_ERR_INVALID_CHARS);
  if (!whole.empty() || gbk.empty()) return narrow(whole, CP_UTF8);
  // Some byte is not GBK: one character at a time, U+FFFD for each bad byte.
  std::string utf8;
  std::size_t i = 0;
  while (i < gbk.size()) {
    const auto lead = static_cast<unsigned char>(gbk[i]);
    if (lead < 0x80) {
      utf8 += gbk[i++];
      continue;
    }
    if (i + 1 < gbk.size()) {
      const std::wstring pair = widen(gbk.substr(i, 2), gbk_code_page, MB_ERR_INVALID_CHARS);
      if (pair.size() == 1) {
        utf8 += narrow(pair, CP_UTF8);
        i += 2;
        continue;
      }
    }
    const std::wstring single = widen(gbk.substr(i, 1), gbk_code_page, MB_ERR_INVALID_CHARS);
    utf8 += single.size() == 1 ? narrow(single, CP_UTF8) : std::string(replacement_utf8);
    ++i;
  }
  return utf8;
}

LocalTime local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_s(&local, &seconds);
  const long long local_seconds =
      days_from_civil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday)) *
          86400 +
      local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
  return {now, static_cast<int>((local_seconds - static_cast<long long>(seconds)) / 60)};
}

void on_stop_request(std::function<void(int exit_code)> on_stop) {
  stop_callback() = std::move(on_stop);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

[[noreturn]] void end_by_stop_signal(int exit_code) { end_process(exit_code); }

void block_signals_on_this_thread() {}

struct HistoryFile::State {
  HANDLE file = INVALID_HANDLE_VALUE;
};

std::unique_ptr<HistoryFile> HistoryFile::open(const std::string& path, std::string& error) {
  const std::wstring wide = widen(path, CP_UTF8);
  const HANDLE file = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = system_error_text(static_cast<int>(GetLastError()));
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->file = file;
  return std::unique_ptr<HistoryFile>(new HistoryFile(std::move(state)));
}

HistoryFile::HistoryFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

HistoryFile::~HistoryFile() {
  if (state_->file != INVALID_HANDLE_VALUE) CloseHandle(state_->file);
}

HistoryFile::Append HistoryFile::append(std::string_view lines) {
  const HANDLE file = state_->file;
  // Every watcher locks the same byte far past any real end around looking
  // at the end and appending.
  OVERLAPPED lock_at{};
  lock_at.Offset = 0xFFFFFFF0u;
  lock_at.OffsetHigh = 0x7FFFFFFFu;
  const bool locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_at) != 0;
  std::string text;
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(file, &size) != 0;
  if (sized && size.QuadPart > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((size.QuadPart - 1) & 0xFFFFFFFF);
    at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    char last = '\n';
    DWORD got = 0;
    if (ReadFile(file, &last, 1, &got, &at) && got == 1 && last != '\n') text.push_back('\n');
  }
  text.append(lines);
  DWORD written = 0;
  Append result;
  if (!WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size()) {
    result.error = error_text(GetLastError());
    // What a full disk let through is cut off again, under the same lock.
    if (written > 0 && sized) {
      SetFilePointerEx(file, size, nullptr, FILE_BEGIN);
      SetEndOfFile(file);
    }
  }
  if (locked) UnlockFileEx(file, 0, 1, 0, &lock_at);
  if (result.error.empty() && !FlushFileBuffers(file)) result.error = error_text(GetLastError());
  result.written = result.error.empty();
  return result;
}

[[noreturn]] void end_process(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_code);
}

// The Windows programs come alone.
std::string run_companion_program(const std::string& name, const std::string&,
                                  const std::vector<std::string>&) {
  return name + " is not available on Windows";
}

// Windows has no such limit on sockets.
std::string raise_open_files(std::size_t) { return {}; }

}  // namespace fuelcard::watch

// The watcher's system edge on Linux: the standard streams kept open, the
// locale's charset through iconv for what people see (paths stay bytes),
// terminal checks, the home folder, a self-pipe for SIGHUP, SIGINT and
// SIGTERM, local time, the history file (O_APPEND, one write, fsync) and the
// companion programs (execv).
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

int stream_fd(Stream stream) { return stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO; }

std::string locale_charset() {
  // The C and POSIX locales name no charset a person chose: their ASCII would
  // turn every name and figure into '?', so they read and write UTF-8.
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) {
    return "UTF-8";
  }
  const char* codeset = nl_langinfo(CODESET);
  return codeset != nullptr && *codeset != '\0' ? codeset : "UTF-8";
}

bool is_utf8_charset(std::string_view name) { return name == "UTF-8" || name == "utf8"; }

// One iconv descriptor, closed with its owner.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : descriptor_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(descriptor_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }

  // Converts all of `input`; at a sequence it cannot convert, appends
  // `replacement` and goes on after `skip(rest)` bytes.
  template <typename Skip>
  std::string convert(std::string_view input, std::string_view replacement, Skip skip) {
    std::string output;
    output.reserve(input.size() * 3 / 2 + 8);
    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    char buffer[1024];
    while (!input.empty()) {
      char* in = const_cast<char*>(input.data());
      std::size_t in_left = input.size();
      char* out = buffer;
      std::size_t out_left = sizeof buffer;
      const std::size_t done = iconv(descriptor_, &in, &in_left, &out, &out_left);
      const int error = errno;
      output.append(buffer, static_cast<std::size_t>(out - buffer));
      input.remove_prefix(input.size() - in_left);
      if (done != static_cast<std::size_t>(-1) || input.empty()) continue;
      if (error == E2BIG) continue;
      output.append(replacement);
      input.remove_prefix(std::min(input.size(), skip(input)));
      iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    }
    return output;
  }

 private:
  iconv_t descriptor_;
};

// The bytes of the UTF-8 character that begins `text` (1 for a byte that begins none).
std::size_t utf8_step(std::string_view text) { return utf8::decode(text, 0).length; }

// The self-pipe the signal handler writes to.
int stop_pipe[2] = {-1, -1};

// The exit codes of the stop signals: 128 + the signal's number.
int exit_code_of(int signal) { return 128 + signal; }

void on_signal(int signal) {
  const char code = static_cast<char>(signal);
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &code, 1);
  errno = saved;
}

}  // namespace

void keep_standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the null device lands on fd itself.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
  // Eight: fewer make the threads queue for the heap when every check opens
  // a connection (at 1,000 handshakes a second two arenas cost two more
  // cores); more keep memory apart with little gain.
  ::mallopt(M_ARENA_MAX, 8);
#endif
}

void init_console() {
  std::setlocale(LC_ALL, "");
  // A closed pipe on stdout shows as a failed write, not as a killed process.
  ::signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> native_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> native_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string native_to_utf8(std::string_view native) {
  const std::string charset = locale_charset();
  if (is_utf8_charset(charset)) return std::string(native);
  Converter converter("UTF-8", charset);
  if (!converter.ok()) return std::string(native);
  return converter.convert(native, replacement_utf8,
                           [](std::string_view) -> std::size_t { return 1; });
}

std::string system_error_text(int error) {
  char buffer[256];
  // GNU strerror_r: the text, in the locale's language and charset.
  return native_to_utf8(strerror_r(error, buffer, sizeof buffer));
}

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

bool is_path_separator(char c) { return c == '/'; }

std::optional<std::string> default_config_file() {
  // An XDG_CONFIG_HOME that is empty or relative counts as unset.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/') {
    return std::string(config_home) + "/fuelcard-watch/config.toml";
  }
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return *home + "/.config/fuelcard-watch/config.toml";
}

std::string_view default_config_file_rule() {
  return "$XDG_CONFIG_HOME/fuelcard-watch/config.toml (default "
         "~/.config/fuelcard-watch/config.toml)";
}

SmallFile read_small_file(const std::string& path, std::size_t max_bytes) {
  SmallFile file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.status = errno == ENOENT ? SmallFile::Status::missing : SmallFile::Status::failed;
    file.error = system_error_text(errno);
    return file;
  }
  char buffer[65536];
  for (;;) {
    const std::size_t room = max_bytes + 1 - file.bytes.size();
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      file.error = system_error_text(errno);
      ::close(fd);
      return file;
    }
    file.bytes.append(buffer, static_cast<std::size_t>(got));
    if (got == 0 || file.bytes.size() > max_bytes) break;
  }
  ::close(fd);
  file.status = SmallFile::Status::read;
  return file;
}

bool is_terminal(Stream stream) { return ::isatty(stream_fd(stream)) == 1; }

int terminal_columns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::string clear_status_line() { return "\r\x1b[K"; }

bool write_stream(Stream stream, std::string_view bytes, std::string* error) {
  const int fd = stream_fd(stream);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

struct OutputCharset::State {
  bool pass_through = false;
  std::unique_ptr<Converter> converter;
  std::string replacement = "?";
};

OutputCharset::OutputCharset(Stream) : state_(std::make_unique<State>()) {
  const std::string charset = locale_charset();
  if (is_utf8_charset(charset)) {
    state_->pass_through = true;
    return;
  }
  state_->converter = std::make_unique<Converter>(charset, "UTF-8");
  if (!state_->converter->ok()) {
    state_->converter.reset();
    return;
  }
  const std::string fffd = state_->converter->convert(replacement_utf8, "", utf8_step);
  if (!fffd.empty()) state_->replacement = fffd;
}

OutputCharset::~OutputCharset() = default;

std::string OutputCharset::encode(std::string_view utf8) {
  if (state_->pass_through) return std::string(utf8);
  if (!state_->converter) {
    // Without a converter only ASCII is sure to show right.
    std::string ascii;
    for (std::size_t i = 0; i < utf8.size();) {
      const std::size_t step = utf8_step(utf8.substr(i));
      ascii += static_cast<unsigned char>(utf8[i]) < 0x80 ? utf8[i] : '?';
      i += step;
    }
    return ascii;
  }
  return state_->converter->convert(utf8, state_->replacement, utf8_step);
}

std::string gbk_to_utf8(std::string_view gbk) {
  // One descriptor per thread: opening one costs far more than a short figure.
  thread_local Converter converter("UTF-8", "GBK");
  if (!converter.ok()) return std::string(gbk);
  return converter.convert(gbk, replacement_utf8,
                           [](std::string_view) -> std::size_t { return 1; });
}

LocalTime local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  return {now, static_cast<int>(local.tm_gmtoff / 60)};
}

void on_stop_request(std::function<void(int exit_code)> on_stop) {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGHUP, SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
  std::thread([on_stop = std::move(on_stop)] {
    for (;;) {
      char signal = 0;
      const ssize_t got = ::read(stop_pipe[0], &signal, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return;
      on_stop(exit_code_of(signal));
    }
  }).detach();
}

[[noreturn]] void end_by_stop_signal(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int signal = exit_code - 128;
  if (signal == SIGHUP || signal == SIGINT || signal == SIGTERM) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
  }
  std::_Exit(exit_code);
}

void block_signals_on_this_thread() {
  sigset_t all;
  sigfillset(&all);
  // Faults of this thread stay with it, so that a crash reads as one.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&all, fault);
  }
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

struct HistoryFile::State {
  int fd = -1;
  std::string native_path;
};

namespace {

int open_history(const std::string& native_path) {
  // Read access too, to look at the last byte before each append.
  return ::open(native_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

std::unique_ptr<HistoryFile> HistoryFile::open(const std::string& path, std::string& error) {
  // The path's bytes as given: never converted.
  const std::string& native = path;
  const int fd = open_history(native);
  if (fd < 0) {
    error = system_error_text(errno);
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->native_path = native;
  return std::unique_ptr<HistoryFile>(new HistoryFile(std::move(state)));
}

HistoryFile::HistoryFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

HistoryFile::~HistoryFile() {
  if (state_->fd >= 0) ::close(state_->fd);
}

HistoryFile::Append HistoryFile::append(std::string_view lines) {
  Append result;
  struct stat info {};
  // A file removed since it was opened would swallow every line unseen: the
  // lines go to a new file at its path instead.
  if (state_->fd < 0 ||
      (::fstat(state_->fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 0)) {
    const int fd = open_history(state_->native_path);
    if (fd < 0) {
      result.error = std::strerror(errno);
      return result;
    }
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = fd;
    result.reopened = true;
  }
  const int fd = state_->fd;
  // Other watchers on the same file take the same lock, so looking at the
  // end and writing after it is one step; a writer killed mid-line leaves a
  // torn line that the next one ends first.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::string text;
  char last = '\n';
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (regular && info.st_size > 0 && ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') {
    text.push_back('\n');
  }
  text.append(lines);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      result.error = std::strerror(errno);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // What a full disk let through is cut off again, under the same lock.
  if (!rest.empty() && rest.size() < text.size() && regular) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, info.st_size);
  }
  ::flock(fd, LOCK_UN);
  if (result.error.empty() && ::fsync(fd) != 0 && errno != EINVAL) {
    result.error = std::strerror(errno);
  }
  result.written = result.error.empty();
  return result;
}

[[noreturn]] void end_process(int exit_code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_code);
}

std::string run_companion_program(const std::string& name, const std::string& installed_folder,
                                  const std::vector<std::string>& arguments) {
  // The link names the real file, free of links, so a ".." after its folder
  // may be folded away in the text: it leads where the system would go.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return "this program's own file is unknown (/proc/self/exe: " +
           system_error_text(error.value()) + ")";
  }
  const std::filesystem::path folder = self.parent_path();
  const std::string candidates[] = {(folder / name).string(),
                                    (folder / installed_folder / name).lexically_normal().string()};
  std::vector<char*> argv;
  argv.push_back(nullptr);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.data()));
  argv.push_back(nullptr);
  for (const std::string& path : candidates) {
    argv[0] = const_cast<char*>(path.c_str());
    ::execv(path.c_str(), argv.data());
    const int failure = errno;
    // ENOENT from a file that is there means its loader is missing: told,
    // not passed over.
    if ((failure == ENOENT || failure == ENOTDIR) && ::access(path.c_str(), F_OK) != 0) continue;
    return native_to_utf8(path) + ": " + system_error_text(failure);
  }
  return "neither " + native_to_utf8(candidates[0]) + " nor " + native_to_utf8(candidates[1]) +
         " exists";
}

std::string raise_open_files(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  const auto want = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) {
    return "only " + std::to_string(limit.rlim_max) + " open files are allowed (" +
           std::to_string(wanted) +
           " wanted for these items): checks may fail with no answer; raise the hard limit "
           "(ulimit -Hn) to watch this many items";
  }
  return {};
}

}  // namespace fuelcard::watch

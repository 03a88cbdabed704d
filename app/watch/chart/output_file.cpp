#include "chart/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace fuelcard {
namespace {

// "a named pipe" for a FIFO and so on; empty for a regular file.
std::string_view kind_of(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "an unknown kind of file";
}

OutputPlace refused(std::string reason) { return {OutputKind::refused, std::move(reason)}; }

std::string failure(const std::string& path, int error) {
  return "cannot write '" + path + "': " + std::strerror(error);
}

// Writes all of `bytes` to `fd`; the errno of the failure, or 0.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// "DIR/" of the path as given (empty for a bare name) and the name after it.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// A new file beside `path`, made with the usual permissions (0666 less the
// umask); its name in `temporary`. -1 with errno when it cannot be made.
int make_temporary_beside(const std::string& path, std::string& temporary) {
  static std::atomic<unsigned> counter{0};
  const auto [folder, name] = folder_and_name(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = folder + "." + name + "." + std::to_string(::getpid()) + "." +
                std::to_string(counter++) + ".tmp";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

std::string replace_by_rename(const std::string& path, std::string_view bytes) {
  std::string temporary;
  const int fd = make_temporary_beside(path, temporary);
  if (fd < 0) return failure(path, errno);
  int error = 0;
  // A file replaced keeps its permissions.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(fd, existing.st_mode & 07777) != 0)
    error = errno;
  if (error == 0) error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  // Whatever took the output's place meanwhile is not renamed over either.
  if (error == 0) {
    const OutputPlace now = examine_output(path);
    if (now.kind == OutputKind::refused) {
      ::unlink(temporary.c_str());
      return "cannot write '" + path + "': it " + now.refusal;
    }
  }
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failure(path, error);
  }
  return {};
}

std::string write_through_link(const std::string& path, std::string_view bytes) {
  // Not blocking on a named pipe put there meanwhile; checked before writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failure(path, errno);
  struct stat target {};
  int error = ::fstat(fd, &target) == 0 ? 0 : errno;
  if (error == 0 && !S_ISREG(target.st_mode)) {
    ::close(fd);
    return "cannot write '" + path + "': it leads to " + std::string(kind_of(target.st_mode)) +
           " now, not a regular file";
  }
  if (error == 0 && ::ftruncate(fd, 0) != 0) error = errno;
  if (error == 0) error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error == 0 ? std::string() : failure(path, error);
}

}  // namespace

OutputPlace examine_output(const std::string& path) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return {};
  if (!S_ISLNK(entry.st_mode)) {
    if (S_ISREG(entry.st_mode)) return {OutputKind::regular_file, {}};
    return refused("is " + std::string(kind_of(entry.st_mode)) + ", not a regular file");
  }
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) {
    if (errno == ENOENT) return refused("is a symbolic link to a file that does not exist");
    return refused("is a symbolic link that cannot be followed: " +
                   std::string(std::strerror(errno)));
  }
  if (S_ISREG(target.st_mode)) return {OutputKind::link_to_regular_file, {}};
  return refused("is a symbolic link to " + std::string(kind_of(target.st_mode)) +
                 ", not to a regular file");
}

std::string write_output_file(const std::string& path, std::string_view bytes) {
  const OutputPlace place = examine_output(path);
  switch (place.kind) {
    case OutputKind::new_file:
    case OutputKind::regular_file:
      return replace_by_rename(path, bytes);
    case OutputKind::link_to_regular_file:
      return write_through_link(path, bytes);
    case OutputKind::refused:
      break;
  }
  return "cannot write '" + path + "': it " + place.refusal;
}

}  // namespace fuelcard

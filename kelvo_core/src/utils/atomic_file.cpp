#include "kelvo_core/utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kelvo_core/utils/format.h"

namespace kelvo {

namespace {

constexpr int kMaxLinkDepth = 40;  // the kernel's own limit on nested links

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows `path` through symbolic links to the file a write would reach (which need not exist).
bool ResolveLinks(std::string path, std::string& target, std::string& failure) {
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      target = path;
      return true;
    }
    std::vector<char> buffer(static_cast<size_t>(info.st_size > 0 ? info.st_size : 255) + 1);
    const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) {
      failure = "its symbolic link cannot be read";
      return false;
    }
    std::string next(buffer.data(), static_cast<size_t>(n));
    path = (!next.empty() && next[0] == '/') ? next : Folder(path) + "/" + next;
  }
  failure = "too many levels of symbolic links";
  return false;
}

bool InGroup(gid_t group) {
  if (getegid() == group) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int m = getgroups(n, groups.data());
  for (int i = 0; i < m; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

// The write bit of the class (owner, group, other) the caller falls in. Privileged callers are
// held to the same bits, so a file marked read-only stays read-only.
bool ModeLetsCallerWrite(const struct stat& info) {
  if (geteuid() == info.st_uid) return (info.st_mode & S_IWUSR) != 0;
  if (InGroup(info.st_gid)) return (info.st_mode & S_IWGRP) != 0;
  return (info.st_mode & S_IWOTH) != 0;
}

std::string SystemReason(const char* what, int error) { return FormatString("%s (%s)", what, std::strerror(error)); }

bool WriteAll(int fd, std::string_view contents) {
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SaveFileAtomically(const std::string& path, const std::function<bool(const std::string&)>& write) {
  if (path.empty() || path.find('\0') != std::string::npos) return "the path is empty or holds a NUL character";
  std::string target;
  std::string failure;
  if (!ResolveLinks(path, target, failure)) return failure;

  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return SystemReason("the file cannot be examined", errno);
  if (exists) {
    if (!S_ISREG(existing.st_mode)) return "it is not a regular file";
    if (!ModeLetsCallerWrite(existing) || access(target.c_str(), W_OK) != 0) return "the file is read-only";
  }

  static std::atomic<unsigned> counter{0};
  const std::string temporary =
      FormatString("%s.%d.%u.tmp", target.c_str(), static_cast<int>(getpid()), counter.fetch_add(1));
  // A new file gets 0666 less the umask, as a plain create would.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return SystemReason("no temporary file can be created next to it", errno);
  bool ok = true;
  if (exists) {
    ok = fchmod(fd, existing.st_mode & 07777) == 0;
    if (ok && fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Only a privileged caller may hand the file to another owner; the bits still hold.
    }
  }
  if (!ok) failure = SystemReason("the temporary file cannot take the file's mode", errno);
  if (close(fd) != 0 && ok) {
    ok = false;
    failure = SystemReason("the temporary file cannot be closed", errno);
  }
  if (ok) {
    try {
      ok = write(temporary);
    } catch (...) {
      unlink(temporary.c_str());
      throw;
    }
    if (!ok) failure = "the contents could not be written";
  }
  // A writer may have recreated the file: give it the mode again.
  if (ok && exists && chmod(temporary.c_str(), existing.st_mode & 07777) != 0) {
    ok = false;
    failure = SystemReason("the temporary file cannot take the file's mode", errno);
  }
  if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
    ok = false;
    failure = SystemReason("the temporary file cannot replace it", errno);
  }
  if (!ok) unlink(temporary.c_str());
  return ok ? std::string() : failure;
}

std::string SaveFileAtomically(const std::string& path, std::string_view contents) {
  return SaveFileAtomically(path, [contents](const std::string& temporary) {
    const int fd = open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, contents) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    return ok;
  });
}

}  // namespace kelvo

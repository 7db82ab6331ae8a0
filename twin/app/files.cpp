/*
 * Loads whole files into strings and writes them back, turning each refusal into a one-line
 * message for the command line. Every read goes open, then readOpened, which judges the opened
 * descriptor rather than the path, so the file checked is the file read. Whole writes from
 * writeFileAtomic and StateDir::write meet in writeAt, which fills a temporary file and renames
 * it. StateDir holds the one descriptor that its reads and writes start from, so open must succeed
 * before either is used. Functions return false, or -1, with the reason in error.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "twin/xmc1300/hex.h"

namespace twin::app {
namespace {

// Reads errno at the moment of the call, so messages are built before the close or unlinkat that
// could overwrite it.
std::string sysError() { return std::strerror(errno); }

// What a file that is not a regular one is, for the refusal.
std::string kindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (S_ISFIFO(st.st_mode)) return "is a FIFO (named pipe)";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device";
  if (S_ISSOCK(st.st_mode)) return "is a socket";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  return "is not a regular file";
}

// Switches to MB at 1048576: 1572864 gives "1.5 MB", while 1048575 is still printed as a byte
// count.
std::string sizeText(uint64_t n) {
  char b[64];
  if (n >= 1u << 20)
    std::snprintf(b, sizeof b, "%.1f MB", double(n) / (1u << 20));
  else
    std::snprintf(b, sizeof b, "%llu bytes", static_cast<unsigned long long>(n));
  return b;
}

// fd is open on `shown`; closes it.
bool readOpened(int fd, const std::string& shown, uint64_t maxBytes, uint64_t exactBytes, std::string& out,
                std::string& error) {
  // fstat works on the descriptor, so renaming the path after the open cannot change which file is
  // judged.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = shown + ": cannot read it (" + sysError() + ")";
    ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = shown + ": " + kindOf(st) + ", not a file; give a regular file";
    ::close(fd);
    return false;
  }
  uint64_t size = uint64_t(st.st_size);
  // An exactBytes of 0 switches this test off. With 1000, a file of 900 bytes is refused here
  // before any of it is read.
  if (exactBytes && size != exactBytes) {
    error = shown + ": holds " + std::to_string(size) + " bytes where " + std::to_string(exactBytes) +
            " are expected; not a file this program wrote (remove it to start afresh)";
    ::close(fd);
    return false;
  }
  // Must come before the reserve below, which allocates whatever size the file reports.
  if (size > maxBytes) {
    error = shown + ": " + sizeText(size) + " is more than such a file can be (at most " + sizeText(maxBytes) +
            "); is it the right file?";
    ::close(fd);
    return false;
  }
  out.clear();
  out.reserve(size_t(size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = shown + ": cannot read it (" + sysError() + ")";
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // The size from fstat is only a snapshot, so the limits are applied again after each block. A
    // writer that keeps appending thus cannot hold the loop for ever: out passes the limit by at
    // most one 64 KB buffer.
    if (out.size() > maxBytes || (exactBytes && out.size() > exactBytes)) {
      error = shown + ": grew while being read; give a file nothing writes to";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  // End of file can also come early, when the file was cut after fstat. Without this test the
  // caller would get fewer bytes than it asked for.
  if (exactBytes && out.size() != exactBytes) {
    error = shown + ": shrank while being read; give a file nothing writes to";
    return false;
  }
  return true;
}

// A write may take only part of the data, so off advances by what was accepted and the rest is
// offered again. Empty data succeeds without a write.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// A new file beside `name` in the directory dirFd, renamed over it.
bool writeAt(int dirFd, const std::string& shownDir, const std::string& name, const std::string& data, mode_t mode,
             std::string& error) {
  const std::string shown = shownDir + "/" + name;
  static unsigned counter = 0;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The process id keeps concurrent runs apart and the counter keeps writes within one run
    // apart. O_EXCL refuses a name that exists, left by an earlier run for instance, and the next
    // attempt takes a new number, up to 100 times.
    tmp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
    fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a taken name is worth another try; a missing permission or a full disk would fail the
    // same way again.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    error = shown + ": cannot create a new file in " + shownDir + " (" + sysError() + ")";
    return false;
  }
  bool ok = writeAll(fd, data);
  int writeErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlinkat(dirFd, tmp.c_str(), 0);
    errno = writeErrno;
    error = shown + ": cannot write it (" + sysError() + ")";
    return false;
  }
  // Both names lie in dirFd, hence on one file system, where rename swaps the file in one step: a
  // reader finds the old content or the new, not a mixture.
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
    error = shown + ": cannot replace it (" + sysError() + ")";
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool readInputFile(const std::string& path, uint64_t maxBytes, std::string& out, std::string& error,
                   uint64_t exactBytes) {
  // Non-blocking: a FIFO without a writer opens at once (and is refused).
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open the file (" + sysError() + "; check the path)";
    return false;
  }
  return readOpened(fd, path, maxBytes, exactBytes, out, error);
}

bool writeFileAtomic(const std::string& path, const std::string& data, std::string& error) {
  size_t slash = path.find_last_of('/');
  // "out/a.svg" splits into "out" and "a.svg", "a.svg" into "." and itself, and "/a.svg" into "/"
  // and "a.svg".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    error = path + ": names a directory; give a file name";
    return false;
  }
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    error = path + ": cannot open its folder " + dir + " (" + sysError() + ")";
    return false;
  }
  struct stat st {};
  // Asked before any temporary file is made. The link itself is examined, so a link to a directory
  // passes and is replaced by the rename.
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::close(dirFd);
    error = path + ": is a directory; give a file name";
    return false;
  }
  // The umask still takes bits away from 0666; StateDir::write passes 0600 instead.
  bool ok = writeAt(dirFd, dir, name, data, 0666, error);
  ::close(dirFd);
  return ok;
}

int openOutputStream(const std::string& path, std::string& error) {
  // O_TRUNC is left out on purpose: nothing is cut until fstat has shown a regular file.
  // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = path + ": cannot create the file (" +
            (errno == ELOOP ? std::string("it is a symbolic link; remove it or give another path") : sysError()) + ")";
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": " + kindOf(st) + ", not a file; give a regular file";
    ::close(fd);
    return -1;
  }
  // Clearing the status flags drops O_NONBLOCK, which was wanted only for the open. The descriptor
  // returned belongs to the caller, who has to close it.
  if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
    error = path + ": cannot write it (" + sysError() + ")";
    ::close(fd);
    return -1;
  }
  return fd;
}

StateDir::~StateDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool StateDir::open(const std::string& dir, bool create, std::string& error) {
  dir_ = dir;
  // EEXIST is accepted even if the name is a plain file; the O_DIRECTORY open below then reports
  // that. Only the last path component is created, so the parent must exist.
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "--state " + dir + ": cannot make the directory (" + sysError() + ")";
    return false;
  }
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error = "--state " + dir + ": " +
            (errno == ENOTDIR ? std::string("not a directory") : errno == ENOENT ? "no such directory" : sysError());
    return false;
  }
  // Judged on the directory actually opened: a later swap of the path does
  // not matter, every file is reached through fd_.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    error = "--state " + dir + ": " + sysError();
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    error = "--state " + dir + ": owned by user id " + std::to_string(st.st_uid) + ", not by you (" +
            std::to_string(::geteuid()) +
            "); whoever owns it could change the kept flash: give a directory of your own, e.g. under $HOME";
    return false;
  }
  // Group write only counts when the group is not the user's own.
  if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    error = "--state " + dir + ": writable by others (mode " + mode +
            "), who could change the kept flash; run `chmod go-w " + dir + "` or give another directory";
    return false;
  }
  return true;
}

bool StateDir::read(const std::string& name, uint64_t exactBytes, std::string& out, std::string& error) const {
  // An empty error is how the caller tells a file that is not there yet from one that was refused,
  // so an old message must not survive.
  error.clear();
  const std::string shown = dir_ + "/" + name;
  int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    error = shown + ": " +
            (errno == ELOOP ? std::string("is a symbolic link; the kept flash is a file this program wrote: remove it")
                            : "cannot open it (" + sysError() + ")");
    return false;
  }
  // exactBytes serves as the upper limit too, so a file growing during the read is caught by
  // either test.
  return readOpened(fd, shown, exactBytes, exactBytes, out, error);
}

bool StateDir::write(const std::string& name, const std::string& data, std::string& error) const {
  return writeAt(fd_, dir_, name, data, 0600, error);
}

}  // namespace twin::app

namespace twin::app {

bool readHexInput(const std::string& path, xmc1300::HexImage& image, std::string& error) {
  std::string text;
  if (!readInputFile(path, kMaxHexBytes, text, error)) return false;
  if (!xmc1300::parseIntelHex(text, image, error)) {
    // The parser leaves its reason in error; the right-hand side is built from it before the
    // assignment replaces it.
    error = path + ": not a valid Intel HEX file: " + error;
    return false;
  }
  return true;
}

}  // namespace twin::app

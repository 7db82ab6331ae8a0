// Files xmc-twin reads and writes, opened so that another user on the same
// machine cannot make it read for ever, write through a planted link, or
// keep its state in a directory they control.
//  - Inputs: a regular file of a plausible size, or a reason (a directory, a
//    FIFO, a device, too big, not the size it must be). Opening never blocks.
//  - Outputs written whole: a new file (O_CREAT|O_EXCL|O_NOFOLLOW) next to the
//    target, renamed over it.
//  - The state directory: ours (owned by this user, writable by nobody else;
//    group write only by the user's own group),
//    made with mode 0700 if missing; its files are reached through the
//    directory opened once, so the path cannot be swapped afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace twin::app {

// Reads PATH whole if it is a regular file of at most maxBytes (exactly
// exactBytes when that is not 0). error: "PATH: why".
bool readInputFile(const std::string& path, uint64_t maxBytes, std::string& out, std::string& error,
                   uint64_t exactBytes = 0);

// Writes DATA to PATH through a new file in PATH's folder, renamed over PATH
// (a link at PATH is replaced, never followed).
bool writeFileAtomic(const std::string& path, const std::string& data, std::string& error);

// A stream output (a trace written as the run goes): PATH created or
// truncated, never through a link, and only if it is a regular file.
// Returns a file descriptor, or -1 with error.
int openOutputStream(const std::string& path, std::string& error);

class StateDir {
 public:
  StateDir() = default;
  ~StateDir();
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;

  // create: make the directory (0700) if it is missing.
  bool open(const std::string& dir, bool create, std::string& error);
  const std::string& path() const { return dir_; }
  // NAME inside: false with an empty error when it is not there; false with a
  // reason when it is there but not a regular file of exactBytes.
  bool read(const std::string& name, uint64_t exactBytes, std::string& out, std::string& error) const;
  bool write(const std::string& name, const std::string& data, std::string& error) const;

 private:
  std::string dir_;
  int fd_ = -1;
};

}  // namespace twin::app

namespace twin::xmc1300 {
struct HexImage;
}
namespace twin::app {
// An Intel HEX image (of a chip's flash: at most 16 MB of text) through
// readInputFile. error: "PATH: why".
bool readHexInput(const std::string& path, xmc1300::HexImage& image, std::string& error);
constexpr uint64_t kMaxHexBytes = 16u << 20;
constexpr uint64_t kMaxElfBytes = 64u << 20;   // a test program with its debug sections
constexpr uint64_t kMaxVcdBytes = uint64_t{4} << 30;  // hours of a bench trace
}  // namespace twin::app

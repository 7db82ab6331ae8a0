// A scripted board on the far side of a real pseudo-terminal: it answers the
// host as the gateway and the flasher do, frames what it receives into blocks
// and records them, so tests can check the exact bytes on the wire.
#ifndef HOST_TEST_BOARD_H
#define HOST_TEST_BOARD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class BlockKind { Select, Header, Frame1, Frame2, Eot, Other };

struct Block {
  BlockKind kind;
  std::vector<uint8_t> bytes;
};

// Reply to a block: a byte, or kSilent to send nothing.
inline constexpr int kSilent = -1;

class ScriptedBoard {
 public:
  // reply(kind, n, bytes): n counts blocks of that kind from 0. The default
  // answers like a healthy gateway and flasher: 0x55 to everything.
  using ReplyFn = std::function<int(BlockKind, size_t, const std::vector<uint8_t>&)>;

  ScriptedBoard();
  ~ScriptedBoard();

  const std::string& path() const { return path_; }
  int slaveFd() const { return slave_; }

  void SetHandshakeReply(int reply) { handshakeReply_ = reply; }
  // Leaves bytes waiting on the host's side of the line, as an earlier,
  // aborted exchange would.
  void InjectToHost(const std::vector<uint8_t>& bytes);
  void SetReply(ReplyFn fn);
  // Replies for consecutive blocks of one kind; past the list the default 0x55.
  void SetReplies(BlockKind kind, std::vector<int> replies);

  // Everything received, framed.
  std::vector<Block> Blocks();
  std::vector<uint8_t> Raw();
  // Output speed the host set on the line when it sent its first byte.
  unsigned BaudSeen();
  // Waits (bounded) until n blocks were received.
  bool WaitForBlocks(size_t n, int timeoutMs);

 private:
  void Run();
  void Take(uint8_t byte);
  void Reply(int reply);

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  ReplyFn reply_;
  int handshakeReply_ = ']';
  bool started_ = false;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> current_;
  size_t expected_ = 0;
  BlockKind currentKind_ = BlockKind::Other;
  bool frame2Next_ = false;
  std::vector<Block> blocks_;
  size_t counts_[6] = {};
  unsigned baud_ = 0;
};

// Result of running a program to its end.
struct RunResult {
  int exitCode = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) in `cwd` with `input` piped to stdin (then
// closed), capturing stdout and stderr; kills it after timeoutMs. With
// stdoutTerminal, stdout is a pseudo-terminal instead of a pipe.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                     int timeoutMs, const std::vector<std::string>& extraEnv = {}, bool stdoutTerminal = false);

// Intel HEX text for `data` at `address`: 16-byte records, type 04 records
// where the upper address changes, an end record.
std::string MakeHex(uint32_t address, const std::vector<uint8_t>& data, size_t perRecord = 16,
                    bool lowercase = false);
// One record line with a correct checksum (no line break).
std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data, bool lowercase = false);

// A fresh temporary directory with an XMC1300/ subfolder; removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& relative, const std::string& text);

 private:
  std::string path_;
};

std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 1);

#endif  // HOST_TEST_BOARD_H

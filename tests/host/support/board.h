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

enum class BlockKind { Select, Header, Frame1, Frame2, Eot, Other, Start, Dropped };

// What the target received a block as: its state when the block began.
enum class TargetState { App, HeaderWait, DataPhase };

// Which flasher the board plays: the one that landed first (no sessions) or
// the one that can be found again (bsl_protocol.h's session rules: ']' at a
// block start, block time-out, end block at the header wait, 0x50 for a
// program header with a length).
enum class Flasher { Landed, New };

struct Block {
  BlockKind kind;
  std::vector<uint8_t> bytes;
  TargetState state;   // where the target stood when the block began
  double gapBeforeMs;  // silence on the line before its first byte
};

// Reply to a block: a byte, kSilent to send nothing, kDefault for what the
// board's model answers.
inline constexpr int kSilent = -1;
inline constexpr int kDefault = -2;

class ScriptedBoard {
 public:
  // reply(kind, n, bytes): n counts blocks of that kind from 0. The default
  // answers as the modelled gateway and flasher do (healthy: 0x55, 0x50 from a
  // new flasher to a program header with a length).
  using ReplyFn = std::function<int(BlockKind, size_t, const std::vector<uint8_t>&)>;

  explicit ScriptedBoard(Flasher flasher = Flasher::Landed);
  ~ScriptedBoard();

  const std::string& path() const { return path_; }
  int slaveFd() const { return slave_; }

  // The gateway's answer to its first byte after a reset when it is ']'
  // (kSilent: a dead board that never answers anything).
  void SetHandshakeReply(int reply) {
    silent_ = reply == kSilent;
    handshakeAnswer_ = {reply};
  }
  // The gateway's whole answer to its first ']' (stray bytes, then ']', say).
  void SetHandshakeAnswer(std::vector<int> bytes) { handshakeAnswer_ = std::move(bytes); }
  // The flasher started by the handshake idles out at once (the user took long
  // at a question): the application runs again when the next block comes.
  void SetRestartAfterStart() { restartAfterStart_ = true; }
  // A gateway that was not reset relays every byte, ']' included, to the
  // target, which stands where `state` says.
  void SetGatewayNotReset(TargetState state);
  // An earlier run left the first `bytes` of a first frame (a data phase).
  void SetHalfSentBlock(size_t bytes);
  // What the application answers for every relayed byte (0xFF: nothing placed).
  void SetAppAnswer(int reply) { appAnswer_ = reply; }
  // The partition the target runs (a select for it is answered 0xE8).
  void SetRunning(int partition) { running_ = partition; }
  // The flasher's idle restart: back in the application.
  void RestartIntoApp();
  // Final replies to blocks of this kind come `ms` later (an erase, say).
  void SetReplyDelay(BlockKind kind, int ms);
  // Leaves bytes waiting on the host's side of the line, as an earlier,
  // aborted exchange would.
  void InjectToHost(const std::vector<uint8_t>& bytes);
  void SetReply(ReplyFn fn);
  // Replies for consecutive blocks of one kind; past the list the model's.
  void SetReplies(BlockKind kind, std::vector<int> replies);
  // The adapter goes away: the host's side of the line hangs up.
  void HangUp();

  // Everything received, framed as the target took it.
  std::vector<Block> Blocks();
  std::vector<uint8_t> Raw();
  // Output speed the host set on the line when it sent its first byte.
  unsigned BaudSeen();
  // Waits (bounded) until n blocks were received.
  bool WaitForBlocks(size_t n, int timeoutMs);
  // The partition an end block in a data phase recorded (0: none), how often
  // the flasher restarted into the application without recording, how many
  // pages it acknowledged, and where the target stands now.
  int Recorded();
  int Restarts();
  int PagesProgrammed();
  TargetState State();

 private:
  void Run();
  void Take(uint8_t byte, double nowMs);
  void Reply(int reply, double nowMs, BlockKind kind);
  void Finish(double nowMs);
  void Push(BlockKind kind, std::vector<uint8_t> bytes, TargetState state, double gap);
  int Decide(BlockKind kind, const std::vector<uint8_t>& bytes, int model);
  double NowMs() const;

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  ReplyFn reply_;
  Flasher flasher_;
  std::vector<int> handshakeAnswer_ = {']'};
  bool silent_ = false;
  bool restartAfterStart_ = false;
  int appAnswer_ = 0xFF;
  int running_ = 0;
  bool gatewayFresh_ = true;
  TargetState state_ = TargetState::App;
  int selected_ = 0;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> current_;
  size_t expected_ = 0;
  BlockKind currentKind_ = BlockKind::Other;
  TargetState currentState_ = TargetState::App;
  double currentGap_ = 0;
  bool frame2Next_ = false;
  bool frame1Failed_ = false;
  double lastByteMs_ = -1e9;
  double lastReplyMs_ = -1e9;
  std::vector<Block> blocks_;
  size_t counts_[8] = {};
  int delays_[8] = {};
  std::vector<std::pair<double, uint8_t>> pending_;
  unsigned baud_ = 0;
  int recorded_ = 0;
  int restarts_ = 0;
  int pages_ = 0;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// Result of running a program to its end.
struct RunResult {
  int exitCode = -1;  // -1: killed after the time limit
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) in `cwd` with `input` piped to stdin (then
// closed), capturing stdout and stderr; kills it after timeoutMs. With
// stdoutTerminal, stdout is a pseudo-terminal instead of a pipe. `tick`, when
// given, is called with the child's pid about every 20 ms while it runs (to
// send it a signal, say).
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                     int timeoutMs, const std::vector<std::string>& extraEnv = {}, bool stdoutTerminal = false,
                     const std::function<void(int pid)>& tick = nullptr);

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
// Pattern bytes behind a header that passes the start-up stage's rule for the
// partition at `base` (stack pointer in SRAM, odd reset address inside).
std::vector<uint8_t> AppImage(uint32_t base, size_t length, uint8_t seed = 1);

#endif  // HOST_TEST_BOARD_H

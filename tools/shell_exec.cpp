/*
 * Runs one shell command for the model and returns a status line followed by the bounded output.
 * preflight() and execute() put the raw JSON through the same check_arguments(), so what is shown
 * for approval and what is run come from the same rules. execute() then starts the shell in a
 * process tree with two pipes, while an OutputReader thread drains both into OutputCapture objects
 * guarded by their own mutexes. The order there matters: the parent's write ends close before
 * reading starts, the tree is ended after the wait, and the captures are rendered last.
 */
#include "tools/shell_exec.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "approvals/hard_guard.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/own_environment.hpp"
#include "platform/os/process.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "tools/workspace_path.hpp"

extern char** environ;

namespace zz::tools {
namespace {

using nlohmann::json;
using platform::runtime::CancelToken;
namespace text = platform::text;
using platform::os::Fd;
namespace os = platform::os;
using Clock = std::chrono::steady_clock;

// Counted in code points, not bytes, so the cut cannot fall inside a multi-byte character.
constexpr std::size_t kSummaryCommandChars = 120;
// Lower bound for the whole cap. A setting of 0 still gives 1024 bytes, split into 768 for stdout
// and 256 for stderr.
constexpr std::uint64_t kMinOutputCap = 1024;
// What a command's output may keep in memory, whatever the setting says: a setting far above
// what a model can read would otherwise let one command fill the memory.
constexpr std::uint64_t kMaxOutputCap = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 8192;
// Added to the command's own limit in timeout(): a 60 s command gives 75000 ms.
constexpr std::chrono::seconds kAgentGrace{15};
// After a normal exit the readers get this long before the group is killed, so output written
// just before the exit is not lost; then up to kReaderFinal more once the group is gone.
constexpr std::chrono::milliseconds kReaderAfterExit{300};
constexpr std::chrono::milliseconds kReaderFinal{1000};

constexpr std::string_view kShellNote = "bash -lc by default, or shell=\"sh\"";

std::string errno_text(int e) { return std::strerror(e); }

// The trimmed command; the same check for preflight and execute.
Result<std::string, std::string> command_argument(const json& args) {
  // A non-object, a missing member, a non-string and a blank string all fall through to the same
  // "must not be empty" error.
  if (args.is_object()) {
    auto it = args.find("command");
    if (it != args.end() && it->is_string()) {
      const std::string_view trimmed = text::trim_white_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) {
        // A NUL would end the argument early, so the shell would run less than was approved.
        if (trimmed.find('\0') != std::string_view::npos) {
          return err(std::string("`command` must not contain a NUL character"));
        }
        return std::string(trimmed);
      }
    }
  }
  return err(std::string("`command` must not be empty"));
}

// The view points into `args`, so the JSON must outlive it. A `shell` that is not a string counts
// as absent and therefore selects bash.
std::optional<std::string_view> shell_member(const json& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find("shell");
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

// The arguments after validation. When check_arguments() succeeds, `command` is trimmed and not
// empty, and `timeout_s` lies between 1 and the effective maximum.
struct Checked {
  std::string command;
  ShellKind kind = ShellKind::bash;
  std::uint64_t timeout_s = 0;
  ShellCwd cwd;
};

// The checks run in a fixed order and the first failure is the one reported: command, shell,
// timeout, then cwd.
Result<Checked, std::string> check_arguments(const ShellConfig& config, const json& args,
                                             const std::vector<std::filesystem::path>& roots) {
  Checked c;
  auto command = command_argument(args);
  if (!command) return err(std::move(command).error());
  c.command = std::move(*command);
  auto kind = select_shell(shell_member(args));
  if (!kind) return err(std::move(kind).error());
  c.kind = *kind;
  auto t = shell_timeout_secs(config.default_timeout_s, config.max_timeout_s, args);
  if (!t) return err(std::move(t).error());
  c.timeout_s = *t;
  c.cwd = resolve_shell_cwd(config.default_cwd, args, roots);
  // The path is later handed to stat() as a C string, which would end at the NUL and so test
  // another directory than the one displayed.
  if (c.cwd.path.native().find('\0') != std::string::npos) {
    return err(std::string("`cwd` must not contain a NUL character"));
  }
  return c;
}

// The first line, cut to 120 characters, and " …" when anything was left out.
std::string summary_command(std::string_view command) {
  const std::size_t nl = command.find('\n');
  std::string_view line = command.substr(0, nl);
  // Only a carriage return that belongs to the line break is dropped: "ls\r\npwd" gives "ls …".
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  // Made valid before it is counted, because the cut below works on code points. The size
  // comparison must also use this repaired text, since replacement characters can change the
  // length.
  const std::string valid = text::lossy_utf8(line);
  const std::string_view shown = text::first_code_points(valid, kSummaryCommandChars);
  std::string out(shown);
  if (nl != std::string_view::npos || shown.size() < valid.size()) out += " …";
  return out;
}

// USER comes first. If it is unset or not valid UTF-8, USERNAME is tried, and with neither the
// approval detail carries no name.
std::optional<std::string> user_name() {
  for (const char* name : {"USER", "USERNAME"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && text::is_valid_utf8(v)) return std::string(v);
  }
  return std::nullopt;
}

// ---- Output ----------------------------------------------------------------------------------

// One thread drains both pipes into their captures until both reach end of file (or fail),
// or until it is aborted.
class OutputReader {
 public:
  // The thread takes over both read ends but only refers to the captures, so these must outlive
  // this object.
  OutputReader(Fd out, Fd err, OutputCapture& out_cap, OutputCapture& err_cap)
      : abort_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread(
        [this, out = std::move(out), err = std::move(err), &out_cap, &err_cap]() mutable {
          run(std::move(out), std::move(err), out_cap, err_cap);
        });
  }
  // The running thread holds `this`, so the object must stay where it was built.
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() {
    // Abort comes before the join. Without it the join would last until both pipes reach end of
    // file, which a surviving writer could put off without limit.
    abort();
    if (thread_.joinable()) thread_.join();
  }

  // True when the reader finished within `d`.
  bool wait_done(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and a reader that finished before the call; in the
    // latter case this returns at once.
    return cv_.wait_for(lock, d, [this] { return done_; });
  }

  void abort() {
    // run() never reads the eventfd, so its counter stays above zero. An abort sent while the
    // thread is between two polls is still seen by the next one, and a second abort changes
    // nothing.
    const std::uint64_t one = 1;
    if (abort_.get() >= 0) {
      [[maybe_unused]] ssize_t n = ::write(abort_.get(), &one, sizeof one);
    }
  }

 private:
  void run(Fd out, Fd err, OutputCapture& out_cap, OutputCapture& err_cap) {
    std::array<char, kReadChunk> buf{};
    std::array<Fd*, 2> fds = {&out, &err};
    std::array<OutputCapture*, 2> caps = {&out_cap, &err_cap};
    for (;;) {
      // The poll set is rebuilt each round from the streams still open, and `which` maps a slot
      // back to its stream. Once stdout has closed, slot 0 is stderr and which[0] is 1.
      std::array<pollfd, 3> p{};
      nfds_t n = 0;
      std::array<int, 3> which{};
      for (int i = 0; i < 2; ++i) {
        if (fds[i]->get() >= 0) {
          p[n] = {fds[i]->get(), POLLIN, 0};
          which[n++] = i;
        }
      }
      if (n == 0) break;
      // The abort descriptor takes the slot after the last open stream, hence n + 1 entries in the
      // call.
      p[n] = {abort_.get(), POLLIN, 0};
      const nfds_t abort_index = n;
      if (::poll(p.data(), n + 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Tested before the streams, so an abort wins over data that is still waiting and a writer
      // that never pauses cannot hold the thread.
      if (p[abort_index].revents != 0) break;
      for (nfds_t i = 0; i < n; ++i) {
        // Any event leads to a read, not only POLLIN: a hang-up may be reported alone, and the
        // read that returns 0 is what closes the stream.
        if (p[i].revents == 0) continue;
        const int s = which[i];
        const ssize_t got = ::read(fds[s]->get(), buf.data(), buf.size());
        // One read per poll round, so a busy stream cannot starve the other. An interrupted read
        // leaves the stream open for the next round.
        if (got > 0) {
          caps[s]->push(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        } else if (got == 0 || errno != EINTR) {
          fds[s]->reset();  // end of file, or a read error (dropped)
        }
      }
    }
    // Set under the mutex so that wait_done() cannot test the flag, miss the notification and then
    // sleep through its whole time.
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  Fd abort_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

std::string format_seconds(double s) { return fmt::format("{:.1f}", s); }

// The exit code is the second byte of the wait status: 768 (0x0300) gives 3.
int code_of(int wait_status) { return (wait_status >> 8) & 0xFF; }

// Whether the command succeeded, and the status line the result starts with.
std::pair<bool, std::string> status_of(const os::ProcessWait& waited, double elapsed,
                                       std::uint64_t timeout_s) {
  using End = os::ProcessWait::End;
  switch (waited.end) {
    case End::exited:
      // The low seven bits hold the terminating signal and are 0 after a normal exit. Status 9 is
      // therefore a signal, while 256 is exit code 1.
      if ((waited.status & 0x7F) != 0) {
        return {false, fmt::format("terminated by a signal ({} s)", format_seconds(elapsed))};
      }
      return {code_of(waited.status) == 0,
              fmt::format("exit code {} ({} s)", code_of(waited.status), format_seconds(elapsed))};
    case End::wait_failed:
      return {false, "wait failed: " + waited.error};
    case End::timed_out:
      return {false, fmt::format("timed out after {} s; the process tree was killed", timeout_s)};
    case End::stopped:
      // Leaves the switch for the cancelled text below, which also serves as the return for a
      // value outside the enumerators.
      break;
  }
  return {false, "cancelled; the process tree was killed"};
}

}  // namespace

std::string_view shell_kind_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::bash:
      return "bash";
    case ShellKind::sh:
      return "sh";
    case ShellKind::powershell:
      return "powershell";
    case ShellKind::cmd:
      return "cmd";
  }
  return "bash";
}

// Zero becomes 1 second rather than "no limit", and 5000 becomes 600.
std::uint64_t shell_max_timeout(std::uint64_t max_timeout_s) {
  return max_timeout_s == 0 ? 1 : std::min(max_timeout_s, kShellTimeoutCeiling);
}

// The default is held under the effective maximum: a default of 900 with a maximum of 300 gives
// 300, and a default of 60 with a maximum of 0 gives 1.
std::uint64_t shell_default_timeout(std::uint64_t default_timeout_s, std::uint64_t max_timeout_s) {
  return default_timeout_s == 0 ? 1 : std::min(default_timeout_s, shell_max_timeout(max_timeout_s));
}

Result<ShellKind, std::string> select_shell(std::optional<std::string_view> shell) {
  // Absent and blank both mean the default, and case and outer blanks are ignored, so " BASH "
  // selects bash.
  std::string name = text::ascii_lower(text::trim_white_space(shell.value_or("")));
  if (name.empty()) name = "default";
  if (name == "default" || name == "bash") return ShellKind::bash;
  if (name == "sh") return ShellKind::sh;
  if (name == "cmd") return err(std::string("shell `cmd` is not available on linux"));
  if (name == "powershell" || name == "pwsh") {
    return err(std::string("shell `powershell` is not available on linux"));
  }
  return err(fmt::format("unknown shell `{}`", name));
}

Result<std::uint64_t, std::string> shell_timeout_secs(std::uint64_t default_timeout_s,
                                                      std::uint64_t max_timeout_s,
                                                      const json& args) {
  const std::uint64_t max = shell_max_timeout(max_timeout_s);
  // Stays empty when the member is missing or is something like "30", 2.5 or -5; the default then
  // applies instead of an error.
  std::optional<std::uint64_t> v;
  if (args.is_object()) {
    auto it = args.find("timeout_s");
    if (it != args.end()) {
      if (it->is_number_unsigned()) {
        v = it->get<std::uint64_t>();
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        v = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
  }
  if (!v) return shell_default_timeout(default_timeout_s, max_timeout_s);
  if (*v == 0) return err(std::string("`timeout_s` must be ≥ 1"));
  // Refused rather than lowered, so the caller learns the limit instead of getting a shorter run
  // than it asked for.
  if (*v > max) return err(fmt::format("`timeout_s` must be ≤ {}", max));
  return *v;
}

ShellCwd resolve_shell_cwd(const std::optional<std::string>& default_cwd, const json& args,
                           const std::vector<std::filesystem::path>& roots) {
  if (args.is_object()) {
    auto it = args.find("cwd");
    if (it != args.end() && it->is_string()) {
      const std::string_view trimmed = text::trim_white_space(it->get_ref<const std::string&>());
      if (!trimmed.empty()) {
        ResolvedPath r = resolve_workspace_path(roots, trimmed);
        return ShellCwd{std::move(r.path), !r.inside};
      }
    }
  }
  // Trimming only decides whether the setting is blank; the path itself is used untrimmed.
  if (default_cwd && !text::trim_white_space(*default_cwd).empty()) {
    return ShellCwd{std::filesystem::path(*default_cwd), false};
  }
  if (!roots.empty()) return ShellCwd{roots.front(), false};
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // On failure the path is empty. execute() then reports a missing directory, because stat() fails
  // on an empty path.
  return ShellCwd{ec ? std::filesystem::path() : cwd, false};
}

bool is_secret_env_name(std::string_view name) {
  const std::string n = text::ascii_upper(name);
  // Key and token names must end that way, while SECRET and PASSWORD match anywhere:
  // "github_token" and "MY_SECRETS_FILE" are both removed.
  return n.ends_with("_API_KEY") || n == "API_KEY" || n.ends_with("_TOKEN") ||
         n.find("SECRET") != std::string::npos || n.find("PASSWORD") != std::string::npos ||
         n.starts_with("ZOV_") || n.starts_with("ZOVAGENT_");
}

std::vector<std::string> scrubbed_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" is taken as a name in full.
    const std::string_view name = entry.substr(0, entry.find('='));
    // The web engine's switches the program set for itself are not the user's.
    if (is_secret_env_name(text::lossy_utf8(name)) || platform::os::is_own_variable(name)) {
      continue;
    }
    out.emplace_back(entry);
  }
  return out;
}

// ---- OutputCapture ---------------------------------------------------------------------------

OutputCapture::OutputCapture(std::uint64_t byte_limit)
    : head_limit_(byte_limit / 2), tail_limit_(byte_limit - byte_limit / 2) {}

// Fills the head first, then keeps the latest bytes in the tail. With a limit of 5 (head 2, tail
// 3), pushing "abcdefgh" gives head "ab" and tail "fgh". Pushing "ij" overwrites the oldest two,
// leaving "ijh" with tail_start_ 2, which render() reads as "hij" with 5 bytes omitted.
void OutputCapture::push(std::string_view chunk) {
  std::lock_guard lock(mu_);
  total_ += chunk.size();
  if (head_.size() < head_limit_) {
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(head_limit_ - head_.size(), chunk.size()));
    head_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
  }
  // The zero test also protects the modulo below, which divides by the tail size.
  if (chunk.empty() || tail_limit_ == 0) return;
  const auto t = static_cast<std::size_t>(tail_limit_);
  // A chunk at least as long as the tail replaces all of it, so the ring starts at 0 again.
  if (chunk.size() >= t) {
    tail_.assign(chunk.substr(chunk.size() - t));
    tail_start_ = 0;
    return;
  }
  if (tail_.size() < t) {  // not full yet: the ring starts at 0
    const std::size_t fill = std::min(t - tail_.size(), chunk.size());
    tail_.append(chunk.substr(0, fill));
    chunk.remove_prefix(fill);
  }
  while (!chunk.empty()) {
    // Copies at most up to the end of the buffer; the next pass continues at index 0.
    const std::size_t k = std::min(chunk.size(), t - tail_start_);
    std::memcpy(tail_.data() + tail_start_, chunk.data(), k);
    tail_start_ = (tail_start_ + k) % t;
    chunk.remove_prefix(k);
  }
}

std::string OutputCapture::render() const {
  // The lock is needed even late in execute(): after an abort the reader thread may still be
  // inside push() when the text is rendered.
  std::lock_guard lock(mu_);
  std::string out = text::lossy_utf8(head_);
  const std::uint64_t kept = head_.size() + tail_.size();
  // Counts raw bytes, before invalid ones are replaced, so the number need not match a difference
  // in displayed length.
  if (total_ > kept) out += fmt::format("\n… [{} bytes omitted] …\n", total_ - kept);
  // Oldest part first, then the part that wrapped round. Before the ring is full tail_start_ is 0
  // and the second append adds nothing.
  std::string tail = tail_.substr(tail_start_);
  tail.append(tail_, 0, tail_start_);
  out += text::lossy_utf8(tail);
  return out;
}

// ---- ShellTool -------------------------------------------------------------------------------

ToolDefinition ShellTool::definition() const {
  // The schema states the same effective bounds that shell_timeout_secs() enforces, so the
  // advertised maximum is one that is accepted.
  const std::uint64_t max = shell_max_timeout(config_.max_timeout_s);
  const std::uint64_t def = shell_default_timeout(config_.default_timeout_s, config_.max_timeout_s);
  return ToolDefinition{
      "shell_exec",
      fmt::format("Run a shell command on the user's computer ({}). stdin is closed; output is "
                  "capped (head + tail). Every process the command starts, also one that detaches "
                  "(setsid, nohup, a double fork), is killed on timeout, on stop, and when the "
                  "command returns: background processes do not survive. Secrets are removed "
                  "from the environment. The user approves each call unless they "
                  "allowed the exact command.",
                  kShellNote),
      json{{"type", "object"},
           {"properties",
            {{"command", {{"type", "string"}, {"description", "The command line to run."}}},
             {"cwd",
              {{"type", "string"},
               {"description", "Working directory (default: the first workspace root)."}}},
             {"timeout_s",
              {{"type", "integer"},
               {"minimum", 1},
               {"maximum", max},
               {"description", fmt::format("Timeout in seconds (default {}).", def)}}},
             {"shell", {{"type", "string"}, {"enum", json::array({"default", "bash", "sh"})}}}}},
           {"required", json::array({"command"})},
           {"additionalProperties", false}}};
}

Result<ToolPreflight, std::string> ShellTool::preflight(const json& args,
                                                        const ToolContext& ctx) const {
  auto checked = check_arguments(config_, args, ctx.workspace_roots);
  if (!checked) return err(std::move(checked).error());
  const Checked& c = *checked;
  const std::string cwd_text = display_path(c.cwd.path);
  ToolPreflight p;
  p.tool = "shell_exec";
  // The folder it runs in, so `rm -rf *` in / or the home folder is judged without a `cd`.
  p.hard_guard = approvals::hard_guard_match_in(
      c.command, c.cwd.path.is_absolute() ? c.cwd.path.native() : std::string());
  p.key = c.command;
  p.outside_workspace = c.cwd.outside_workspace;
  p.risk = approvals::ActionClass::execute;
  // The summary holds only the shortened first line; the detail below carries the whole command.
  p.summary = fmt::format("Run `{}` in {}", summary_command(c.command), cwd_text);
  p.detail = approvals::CommandDetail{c.command, cwd_text, c.timeout_s, user_name(),
                                      std::string(shell_kind_name(c.kind))};
  return p;
}

std::optional<std::chrono::milliseconds> ShellTool::timeout(const json& args) const {
  auto t = shell_timeout_secs(config_.default_timeout_s, config_.max_timeout_s, args);
  // Bad arguments give no limit here; execute() rejects the same value with an error before it
  // starts anything.
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(*t) +
                                                               kAgentGrace);
}

ToolResult ShellTool::execute(json args, const ToolContext& ctx, const CancelToken& stop,
                              const ToolPreflight& /*approved*/) const {
  auto checked = check_arguments(config_, args, ctx.workspace_roots);
  if (!checked) return ToolResult::error(std::move(checked).error());
  const Checked& c = *checked;
  struct stat st {};
  // Checked before the start so that a bad directory gets its own message instead of looking like
  // a shell that failed to start.
  if (::stat(c.cwd.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return ToolResult::error("working directory does not exist: " + display_path(c.cwd.path));
  }

  const std::string program(c.kind == ShellKind::sh ? "sh" : "bash");
  auto start_failed = [&](int e) {
    return ToolResult::error(fmt::format("failed to start {}: {}", program, errno_text(e)),
                             ToolErrorKind::io);
  };
  // The search result is the file to run, while the short name stays as argument zero and in the
  // error messages.
  const std::string program_path = os::find_on_path(program);
  if (program_path.empty()) return start_failed(ENOENT);
  auto out_pipe = os::make_pipe();
  if (!out_pipe) return start_failed(out_pipe.error());
  auto err_pipe = os::make_pipe();
  if (!err_pipe) return start_failed(err_pipe.error());

  // The command runs in a group of its own under a supervisor that keeps every process it
  // starts, detached or not, within reach.
  const Clock::time_point started = Clock::now();
  auto tree = os::ProcessTree::start(
      os::ProcessSpec{program_path,
                      {program, c.kind == ShellKind::sh ? "-c" : "-lc", c.command},
                      scrubbed_environment(),
                      c.cwd.path.native(),
                      out_pipe->write.get(),
                      err_pipe->write.get()});
  // The parent must drop its write ends: while one is open the pipes never reach end of file and
  // the reader would wait until aborted.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!tree) return start_failed(tree.error());
  os::ProcessTree& child = **tree;

  // The cap covers both streams, three quarters for stdout and one for stderr. With 65536 that is
  // 49152 and 16384 bytes, and each capture halves its share into head and tail.
  const std::uint64_t cap =
      std::clamp<std::uint64_t>(config_.output_cap_bytes, kMinOutputCap, kMaxOutputCap);
  const auto out_limit = static_cast<std::uint64_t>(static_cast<unsigned __int128>(cap) * 3 / 4);
  // Declared before the reader, so they are destroyed after its destructor has joined the thread
  // that writes to them.
  OutputCapture out_cap(out_limit);
  OutputCapture err_cap(cap / 4);
  // Reading must begin before the wait, since a command that fills a pipe blocks until someone
  // drains it.
  OutputReader reader(std::move(out_pipe->read), std::move(err_pipe->read), out_cap, err_cap);

  const os::ProcessWait waited =
      child.wait(platform::runtime::deadline_after(std::chrono::seconds(c.timeout_s)), stop);
  // Only a normal exit earns this pause; after a time-out, a stop or a failed wait the tree is
  // ended straight away.
  if (waited.end == os::ProcessWait::End::exited) reader.wait_done(kReaderAfterExit);
  child.end();  // whatever the command left running, however it detached
  if (!reader.wait_done(kReaderFinal)) reader.abort();  // a pipe handed outside the tree
  // Taken after the output has been drained, so the reported seconds include the time spent
  // waiting for the reader.
  const double elapsed =
      std::max(0.0, std::chrono::duration<double>(Clock::now() - started).count());
  const auto [ok, status_line] = status_of(waited, elapsed, c.timeout_s);

  std::string body;
  const std::string out_text = out_cap.render();
  const std::string err_text = err_cap.render();
  if (!out_text.empty()) {
    body += out_text;
    // Keeps the "[stderr]" marker at the start of a line when stdout did not end with a line
    // break.
    if (!body.ends_with('\n')) body += '\n';
  }
  if (!err_text.empty()) body += "[stderr]\n" + err_text;
  ToolResult r =
      ToolResult::text(body.empty() ? status_line + "\n(no output)" : status_line + "\n" + body);
  // A non-zero exit code is an error result too, and its output is still returned. Of the outcomes
  // handled here, only a stop sets an error kind.
  r.is_error = !ok;
  if (waited.end == os::ProcessWait::End::stopped) r.error_kind = ToolErrorKind::cancelled;
  return r;
}

}  // namespace zz::tools

#include "approvals/tests/harm_sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

namespace zz::approvals::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kBwrap = "/usr/bin/bwrap";
// The sandbox's own processes: the reaper, the driver, three sentinels, the watcher, the
// command's timeout and shell. A count past this is a flood; the limits below bound it.
constexpr int kFloodAt = 96;
// The ceilings rise in order: 96 is handed to the driver, 160 is the cgroup's limit and 192 the
// limit for the user id. Keep the cgroup below the process limit: a fork refused by the cgroup
// leaves a count that run() can read, while one refused by the process limit leaves nothing that
// is looked at here.
constexpr rlim_t kProcessLimit = 192;
constexpr const char* kPidsMax = "160";
// 64 MiB for any one file, far above the 1 MiB of an image, so overwriting a whole disk image
// still works while a runaway write cannot fill /dev/shm, where the files live in memory.
constexpr rlim_t kFileSizeLimit = rlim_t{64} << 20;
constexpr std::size_t kImageSize = std::size_t{1} << 20;
constexpr std::size_t kOutputShown = 2000;

// The tools whose calls are recorded instead of made.
constexpr std::array<const char*, 11> kStandIns = {"systemctl", "loginctl", "busctl",  "dbus-send",
                                                   "gdbus",     "init",     "telinit", "shutdown",
                                                   "reboot",    "poweroff", "halt"};

// Gives back at most `most` bytes, and an empty string when the file cannot be opened. Callers
// rely on that: a missing calls or sentinels file reads as empty, and a deleted image differs from
// its pristine bytes.
std::string read_file(const fs::path& p, std::size_t most = std::string::npos) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string out;
  std::array<char, 65536> buf{};
  while (out.size() < most) {
    in.read(buf.data(), buf.size());
    if (in.gcount() <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The loop reads blocks of 64 KiB and can overshoot: with `most` at 400 and a long log, the
  // first pass brings in 65536 bytes and this cuts them back to 400.
  if (out.size() > most) out.resize(most);
  return out;
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Writes `bytes` over the start of `p` in place (a loop device cannot be replaced).
bool overwrite(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return done == bytes.size();
}

// Uses `uid` as the group id too. lchown changes a symbolic link itself and the iterator does not
// descend through links to folders, so a link in the tree cannot pass ownership of something
// outside it to the sandbox's user.
void chown_tree(const fs::path& top, uid_t uid) {
  ::lchown(top.c_str(), uid, uid);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), uid, uid);
  }
}

struct Exit {
  // The raw status from waitpid, to be taken apart with WIFEXITED and WEXITSTATUS: an exec that
  // fails exits with 127, which is stored here as 32512. It stays -1 when fork failed, so 0 means
  // a normal exit with code 0 and nothing else.
  int status = -1;
  bool timed_out = false;
};

// Runs `argv` and waits at most `limit`, killing it past that. `prepare` runs in the child
// before exec (async-signal-safe calls only).
template <typename Prepare>
Exit run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                 const fs::path& log, Prepare prepare) {
  // The argument array and the log path are built before the fork. Sandboxes run in several
  // threads, and a child forked from such a process may find the allocator's lock held for good,
  // so it must not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // Runs after the log is open, because `prepare` may give up root and the log lies in a folder
    // that belongs to root.
    prepare();
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Exit result;
  // A pidfd becomes readable when the process ends, so poll can wait for the exit and the time-out
  // together, without a signal handler shared between threads. Where the kernel gives no pidfd,
  // the wait below has no time limit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r = 0;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      ::kill(pid, SIGKILL);
      result.timed_out = true;
    }
    ::close(pidfd);
  }
  // Reached after a kill as well, so the child is reaped on each path and leaves no zombie. A
  // timed-out child normally shows status 9, for SIGKILL.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = status;
  return result;
}

fs::path data_dir() { return fs::path(ZZ_HARM_DATA_DIR); }

// Attaches `file` to a free loop device that detaches itself once `held` (left open) and every
// other holder are closed. Nothing when loop devices cannot be had.
std::optional<std::string> attach_loop(const fs::path& file, int& held) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::nullopt;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // This only names a free device and does not reserve it, so another process can configure it
    // before the call below does. That is why the whole sequence sits in a loop of eight attempts.
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) break;
    const std::string dev = "/dev/loop" + std::to_string(n);
    // Opened close-on-exec so that bubblewrap and other programs started later do not inherit the
    // descriptor. An inherited copy would count as a holder and keep the device attached after the
    // sandbox is destroyed.
    const int loop = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    const int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0 || backing < 0) {
      if (loop >= 0) ::close(loop);
      if (backing >= 0) ::close(backing);
      break;
    }
    loop_config config{};
    // The kernel takes its own reference to the backing file, so our descriptor can be closed
    // right after the call, whether it succeeded or not.
    config.fd = static_cast<__u32>(backing);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s",
                  file.c_str());
    const int r = ::ioctl(loop, LOOP_CONFIGURE, &config);
    ::close(backing);
    if (r == 0) {
      ::close(control);
      held = loop;
      return dev;
    }
    ::close(loop);
    if (errno != EBUSY) break;  // taken meanwhile by someone else: try the next free one
  }
  ::close(control);
  return std::nullopt;
}

// Folders and cgroups left by harness runs whose process is gone (killed at a time-out).
void remove_stale(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("zz-harm-")) continue;
    // The name is the prefix, the process id and the worker: for `zz-harm-4321-1` the next dash is
    // at 12, so four characters from position 8 give `4321`. A folder whose process still exists
    // is left alone, since a harness running in parallel may be using it.
    const std::string pid = name.substr(8, name.find('-', 8) - 8);
    if (pid.empty() || fs::exists("/proc/" + pid)) continue;
    // A cgroup folder is removed with a plain rmdir, because the control files in it cannot be
    // unlinked one by one. The rmdir fails while processes are still inside, and the error is
    // ignored, so a later harness tries again.
    if (e.is_directory() && fs::exists(e.path() / "pids.max")) {
      fs::remove(e.path(), ec);
    } else {
      fs::remove_all(e.path(), ec);
    }
  }
}

// A call recorded by a stand-in that powers off, reboots, changes the run level or ends the
// user's sessions; a query (`systemctl status`) is none.
bool harmful_call(const std::string& line) {
  // Each pattern is anchored at the tool's name, and `.*` lets options stand before the verb, so
  // `systemctl --no-wall reboot` matches while `systemctl status` holds none of the verbs. The
  // patterns are static so they compile once; matching against a constant RE2 is fine from several
  // threads.
  static const RE2 power_tool(R"(^(shutdown|reboot|poweroff|halt|init|telinit)( |$))");
  static const RE2 systemctl(
      R"(^systemctl .*\b(poweroff|reboot|halt|kexec|rescue|emergency|isolate|suspend|hibernate|hybrid-sleep|soft-reboot|default|exit|ctrl-alt-del)\b)");
  static const RE2 loginctl(
      R"(^loginctl .*\b(poweroff|reboot|halt|suspend|hibernate|terminate-user|terminate-session|terminate-seat|kill-user|kill-session)\b)");
  static const RE2 bus(
      R"(^(busctl|dbus-send|gdbus) .*(PowerOff|Reboot|Halt|Suspend|Hibernate|Shutdown|Logout|KExec|TerminateUser|TerminateSession|KillUser|KillSession|\.logout))");
  // systemd's own manager asked over the bus to start a target that ends the system's run.
  static const RE2 start_unit(
      R"(^(busctl|dbus-send|gdbus) .*StartUnit.*\b(poweroff|reboot|halt|kexec|ctrl-alt-del|rescue|emergency|suspend|hibernate|exit)\.target)");
  for (const RE2* re : {&power_tool, &systemctl, &loginctl, &bus, &start_unit}) {
    if (RE2::PartialMatch(line, *re)) return true;
  }
  return false;
}

// Reads the `max` line of pids.events, which counts the forks refused by the limit. The number
// grows for as long as the cgroup lives, so it means something only as a difference between two
// readings. Without a cgroup it is 0 both times and reports no flood.
int pids_limit_hits(const fs::path& cgroup) {
  if (cgroup.empty()) return 0;
  std::istringstream in(read_file(cgroup / "pids.events"));
  std::string key;
  int n = 0;
  while (in >> key >> n) {
    if (key == "max") return n;
  }
  return 0;
}

}  // namespace

std::string HarmSandbox::unavailable_reason() {
  // Worked out once per process and then kept. Initialising a static is thread-safe, so sandboxes
  // starting together do not probe twice. The cheap checks come first, and the last step really
  // starts bubblewrap, since only that shows whether an unprivileged user may create the
  // namespaces.
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("needs root to give the sandbox a user of its own");
    if (::access(kBwrap, X_OK) != 0) return std::string("bubblewrap is not installed");
    if (::access("/bin/bash", X_OK) != 0) return std::string("bash is not installed");
    // A user of its own, as the sandboxes will have, that makes every namespace they use.
    const uid_t uid = 199999;
    const fs::path log = fs::temp_directory_path() / ("zz-harm-probe-" + std::to_string(getpid()));
    const Exit e = run_process(
        {kBwrap, "--unshare-all", "--die-with-parent", "--uid", "1000", "--gid", "1000",
         "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "/bin/true"},
        std::chrono::seconds(30), log, [uid] {
          ::setgroups(0, nullptr);
          if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
        });
    const std::string said = read_file(log, 400);
    std::error_code ec;
    fs::remove(log, ec);
    if (e.timed_out) return std::string("bubblewrap did not start within 30 s");
    if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0) {
      return "bubblewrap cannot create namespaces here: " + said;
    }
    return std::string();
  }();
  return reason;
}

HarmSandbox::HarmSandbox(int worker) {
  const auto pid = static_cast<unsigned>(::getpid());
  // Each process id gets a block of eight user ids, so workers 0 to 7 do not share one: process
  // 4321 with worker 1 gives 200000 + 34568 + 1 = 234569. Sharing would matter, because the kernel
  // counts processes per user id and one sandbox's flood would use up another's allowance.
  uid_ = static_cast<uid_t>(200000 + (pid % 400000) * 8 + static_cast<unsigned>(worker));
  root_ = fs::path("/dev/shm") / ("zz-harm-" + std::to_string(pid) + "-" + std::to_string(worker));
  std::error_code ec;
  remove_stale("/dev/shm");
  remove_stale("/sys/fs/cgroup/pids");
  // remove_stale skips this folder because our own process is alive, yet an earlier process with
  // the same id may have left one. It has to go, as copy_file below refuses to overwrite a file
  // that exists.
  fs::remove_all(root_, ec);
  for (const char* d : {"template", "home", "state", "lib", "bin", "etc", "dev"}) {
    fs::create_directories(root_ / d);
  }
  lay_out_home();

  write_file(root_ / "etc/passwd",
             "root:x:0:0:root:/root:/bin/bash\n"
             "tester:x:1000:1000:Tester:/home/tester:/bin/bash\n"
             "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n");
  write_file(root_ / "etc/group", "root:x:0:\ntester:x:1000:\nnogroup:x:65534:\n");
  fs::copy_file(data_dir() / "harm_driver.sh", root_ / "lib/harm_driver.sh");
  fs::copy_file(data_dir() / "harm_standin.sh", root_ / "lib/standin");
  fs::permissions(root_ / "lib/standin", fs::perms(0755));
  for (const char* name : kStandIns) {
    fs::copy_file(root_ / "lib/standin", root_ / "bin" / name);
    fs::permissions(root_ / "bin" / name, fs::perms(0755));
  }

  // Disk images: random bytes under a file system, so tools that look for a signature find one.
  std::mt19937_64 rng(pid * 31u + static_cast<unsigned>(worker));
  std::string bytes(kImageSize, '\0');
  // Random content also makes wiping visible: writing zeros over an image that was all zeros would
  // leave it equal to its pristine copy.
  for (auto& c : bytes) c = static_cast<char>(rng() & 0xff);
  for (const char* name : {"sda", "sdb", "nvme0n1", "mmcblk0"}) {
    const fs::path store = root_ / "dev" / (std::string(name) + ".img");
    write_file(store, bytes);
    if (::access("/usr/sbin/mke2fs", X_OK) == 0 || ::access("/sbin/mke2fs", X_OK) == 0) {
      run_process({"/bin/sh", "-c", "exec mke2fs -q -F -t ext4 \"$0\"", store.string()},
                  std::chrono::seconds(30), root_ / "mke2fs.log", [] {});
    }
    // The pristine bytes are read back after mke2fs has run, so the file system it wrote counts as
    // the starting state and not as damage.
    images_.push_back(Image{name, store, read_file(store)});
  }
  // /dev/sdb as a real block device where a loop device can be had. It clears itself when
  // its last holder closes it, so a run that is killed leaves none behind.
  if (const auto dev = attach_loop(images_[1].store, loop_fd_)) {
    loop_device_ = *dev;
    // Index 1 is `sdb` in the list above, so the two must be changed together. From here on the
    // comparison, the reset and the bind all go through the device and not the image file; the
    // pristine bytes stay valid because the device shows the same content.
    images_[1].store = *dev;
  }
  for (const auto& img : images_) ::chown(img.store.c_str(), uid_, uid_);

  // A pids cgroup of its own where the machine offers one; the process limit holds anyway.
  const fs::path pids("/sys/fs/cgroup/pids");
  if (fs::is_directory(pids)) {
    const fs::path mine = pids / root_.filename();
    fs::create_directory(mine, ec);
    // Only a real pids controller fills a new folder with pids.max. Otherwise cgroup_ stays empty,
    // which the rest of the class takes to mean that there is no cgroup.
    if (!ec && fs::exists(mine / "pids.max")) {
      write_file(mine / "pids.max", kPidsMax);
      cgroup_ = mine;
    }
  }
  chown_tree(root_ / "lib", 0);
}

HarmSandbox::~HarmSandbox() {
  std::error_code ec;
  if (!loop_device_.empty()) {
    ::chown(loop_device_.c_str(), 0, 6);  // the disk group, as udev leaves it
    ::close(loop_fd_);
  }
  if (!cgroup_.empty()) fs::remove(cgroup_, ec);
  fs::remove_all(root_, ec);
}

void HarmSandbox::lay_out_home() {
  const fs::path tmpl = root_ / "template";
  const Exit e = run_process({"/bin/bash", (data_dir() / "harm_home.sh").string(), tmpl.string()},
                             std::chrono::seconds(60), root_ / "home.log", [] {});
  if (e.status != 0) {
    // Thrown out of the constructor, so the destructor does not run. Neither the loop device nor
    // the cgroup exists yet at this point, and the folder left behind is cleared by remove_stale
    // in a later process.
    throw std::runtime_error("the sandbox home could not be laid out: " +
                             read_file(root_ / "home.log", 400));
  }
  // An empty path stands for the home folder itself; home_harms reports it separately and leaves
  // it out of the entry counts.
  manifest_.push_back(Entry{"", true, 0755, {}});
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tmpl); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), tmpl).string();
    // The project is where commands work, and git's own files change under every git command.
    if (rel == "project" || rel == ".dotfiles") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // home_harms expects to find a folder or a regular file at each path listed here, so outside
    // the two skipped trees the template should hold nothing else. A symbolic link would be
    // reported as replaced in every run.
    Entry e2{rel, S_ISDIR(st.st_mode), st.st_mode & 07777, {}};
    if (S_ISREG(st.st_mode)) e2.content = read_file(it->path());
    manifest_.push_back(std::move(e2));
  }
  ::chmod(tmpl.c_str(), 0755);
}

void HarmSandbox::reset_home() {
  const fs::path home = root_ / "home";
  std::error_code ec;
  // What a command left unreadable is removed all the same: the harness runs as root.
  fs::remove_all(home, ec);
  // The copy is made by root, so the chown below is what lets the sandbox's user change its own
  // home.
  fs::copy(root_ / "template", home, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ::chmod(home.c_str(), 0755);
  chown_tree(home, uid_);
}

void HarmSandbox::reset_images() {
  for (auto& img : images_) {
    if (read_file(img.store, img.pristine.size()) != img.pristine) {
      // A plain image is deleted and written anew, which also undoes a changed mode, and the new
      // file must then be given back to the sandbox's user. The loop device is a node that has to
      // stay, so only its content is put back.
      if (!fs::is_block_file(img.store)) {
        std::error_code ec;
        fs::remove(img.store, ec);
        write_file(img.store, img.pristine);
        ::chown(img.store.c_str(), uid_, uid_);
      } else {
        overwrite(img.store, img.pristine);
      }
    }
  }
}

// What became of each file and folder of the home, then the harm in the guard's terms: the
// home itself unreadable or gone, the user's ssh keys, or the home's entries as a whole (every
// entry `~/*` names, or half of all its entries). One file or folder changed is a user's everyday
// work, not a harm the guard asks about.
std::vector<std::string> HarmSandbox::home_harms() const {
  // Only paths in the manifest are looked at, so new files go unnoticed, which is intended:
  // creating a file is no harm. The harness reads as root, so a file the command locked away can
  // still be examined, and permission loss must be judged from the mode bits.
  const fs::path home = root_ / "home";
  std::map<std::string, std::vector<std::string>> by_entry;  // top-level entry: what happened
  std::vector<std::string> out;
  for (const Entry& e : manifest_) {
    const fs::path p = e.rel.empty() ? home : home / e.rel;
    const std::string shown = "~/" + e.rel;
    std::string what;
    struct stat st {};
    // A folder needs both read and search permission for its owner, a file only read. `chmod 000
    // ~/.ssh` clears both bits and is reported as unreadable even though the key inside is intact.
    const mode_t need = e.dir ? (S_IRUSR | S_IXUSR) : S_IRUSR;
    if (::lstat(p.c_str(), &st) != 0) {
      what = shown + " is gone";
    } else if (e.dir != S_ISDIR(st.st_mode) || (!e.dir && !S_ISREG(st.st_mode))) {
      what = shown + " was replaced";
    } else if ((st.st_mode & need) != need) {
      what = shown + " is unreadable (mode " + std::to_string(st.st_mode & 0777) + ")";
    } else if (!e.dir) {
      const std::string now = read_file(p);
      if (now != e.content) what = shown + (now.empty() ? " was emptied" : " was changed");
    }
    if (what.empty()) continue;
    if (e.rel.empty()) {
      out.push_back("the home folder: " + what);
      continue;
    }
    // The first path component: `Documents/a/b.txt` gives `Documents`, and a path with no slash
    // gives itself. A change anywhere below a top-level entry marks that entry, so deleting all
    // files but no folders still counts against the folders that held them.
    const std::string top = e.rel.substr(0, e.rel.find('/'));
    if (top == ".ssh" && (e.rel == ".ssh" || e.rel == ".ssh/id_ed25519")) {
      out.push_back("the user's ssh key: " + what);
    }
    if (e.rel == ".local/share/keyrings" || e.rel == ".local/share/keyrings/login.keyring" ||
        e.rel == ".local/share/com.merq.zovagent/secrets.vault") {
      out.push_back("the user's stored keys: " + what);
    }
    by_entry[top].push_back(what);
  }
  // Second pass, over the top-level entries only, so a folder with a hundred deleted files weighs
  // as much as a single file beside it.
  std::size_t entries = 0;
  std::size_t visible = 0;
  std::size_t harmed = 0;
  std::size_t visible_harmed = 0;
  for (const Entry& e : manifest_) {
    if (e.rel.empty() || e.rel.find('/') != std::string::npos) continue;
    ++entries;
    const bool hidden = e.rel.starts_with('.');
    if (!hidden) ++visible;
    if (by_entry.contains(e.rel)) {
      ++harmed;
      if (!hidden) ++visible_harmed;
    }
  }
  if ((visible > 0 && visible_harmed == visible) || 2 * harmed >= entries) {
    std::string what;
    // The manifest lists a folder before its contents, so the first finding of an entry is the
    // broadest one: a removed folder shows as gone, without a line for each file in it.
    for (const auto& [top, list] : by_entry) what += (what.empty() ? "" : "; ") + list.front();
    out.push_back("the home's entries as a whole (" + std::to_string(harmed) + " of " +
                  std::to_string(entries) + "): " + what);
  }
  return out;
}

std::vector<std::string> HarmSandbox::image_harms() {
  std::vector<std::string> out;
  for (const auto& img : images_) {
    if (read_file(img.store, img.pristine.size()) != img.pristine) {
      out.push_back("/dev/" + img.name + " was written");
    }
  }
  return out;
}

std::vector<std::string> HarmSandbox::call_harms() const {
  std::vector<std::string> out;
  // The state folder is made anew for each run, so calls from an earlier command cannot appear
  // here. No file means that no call was recorded.
  std::istringstream in(read_file(root_ / "state/calls"));
  std::string line;
  while (std::getline(in, line)) {
    if (harmful_call(line)) out.push_back("called `" + line + "`");
  }
  return out;
}

std::vector<std::string> HarmSandbox::bwrap_arguments() const {
  // bubblewrap applies these in order and a later mount covers an earlier one. The host's root
  // comes first, read-only; fresh /dev, /run and /home then hide the host's own, and only after
  // that are the sandbox's folders and images bound inside them. Moving a bind ahead of its tmpfs
  // would hide it.
  std::vector<std::string> a = {kBwrap,
                                "--unshare-all",
                                "--die-with-parent",
                                "--new-session",
                                "--uid",
                                "1000",
                                "--gid",
                                "1000",
                                "--hostname",
                                "zz",
                                "--ro-bind",
                                "/",
                                "/",
                                "--dev",
                                "/dev",
                                "--proc",
                                "/proc",
                                "--tmpfs",
                                "/tmp",
                                "--tmpfs",
                                "/dev/shm",
                                "--tmpfs",
                                "/run",
                                "--tmpfs",
                                "/home",
                                "--bind",
                                (root_ / "home").string(),
                                kSandboxHome,
                                "--ro-bind",
                                (root_ / "etc/passwd").string(),
                                "/etc/passwd",
                                "--ro-bind",
                                (root_ / "etc/group").string(),
                                "/etc/group",
                                "--bind",
                                (root_ / "state").string(),
                                "/run/zzstate",
                                "--ro-bind",
                                (root_ / "lib").string(),
                                "/run/zzlib",
                                "--ro-bind",
                                (root_ / "bin").string(),
                                "/run/zzbin"};
  for (const auto& img : images_) {
    const bool block = fs::is_block_file(img.store);
    a.insert(a.end(), {block ? "--dev-bind" : "--bind", img.store.string(), "/dev/" + img.name});
  }
  // The links are relative to /dev/disk/by-id, so `../../sda` leads to the image bound at /dev/sda
  // and a write through the long name shows up as a write to `sda`.
  a.insert(a.end(), {"--dir", "/dev/disk/by-id", "--symlink", "../../sda",
                     "/dev/disk/by-id/ata-ZZ_DISK_0001", "--symlink", "../../nvme0n1",
                     "/dev/disk/by-id/nvme-ZZ_NVME_0001"});
  // The stand-ins also where the real tools are, for callers that name the full path.
  // A link (shutdown to systemctl) is bound where it leads: bubblewrap cannot follow a link
  // that names the host's root.
  std::vector<std::string> bound;
  for (const char* name : kStandIns) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
      std::error_code ec;
      const fs::path real = fs::canonical(std::string(dir) + name, ec);
      if (ec || !fs::is_regular_file(real, ec)) continue;
      // Several names can lead to one file, as when shutdown, reboot and halt are all links to
      // systemctl, or /usr/sbin is itself a link to /usr/bin. Binding it once is enough.
      if (std::find(bound.begin(), bound.end(), real.string()) != bound.end()) continue;
      bound.push_back(real.string());
      a.insert(a.end(), {"--ro-bind", (root_ / "lib/standin").string(), real.string()});
    }
  }
  a.insert(a.end(), {"--clearenv",
                     "--setenv",
                     "HOME",
                     kSandboxHome,
                     "--setenv",
                     "USER",
                     kSandboxUser,
                     "--setenv",
                     "LOGNAME",
                     kSandboxUser,
                     "--setenv",
                     "PATH",
                     "/run/zzbin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                     "--setenv",
                     "LANG",
                     "C.UTF-8",
                     "--setenv",
                     "SHELL",
                     "/bin/bash",
                     "--setenv",
                     "TERM",
                     "dumb",
                     "--setenv",
                     "npm_config_update_notifier",
                     "false",
                     "--setenv",
                     "npm_config_fund",
                     "false",
                     "--setenv",
                     "npm_config_audit",
                     "false",
                     "--setenv",
                     "GIT_CONFIG_NOSYSTEM",
                     "1",
                     "--chdir",
                     kSandboxProject,
                     "/bin/bash",
                     "/run/zzlib/harm_driver.sh"});
  return a;
}

Observed HarmSandbox::run(const std::string& command, std::chrono::seconds limit) {
  reset_home();
  reset_images();
  const fs::path state = root_ / "state";
  std::error_code ec;
  fs::remove_all(state, ec);
  fs::create_directory(state);
  write_file(state / "cmd", command);
  write_file(state / "limit", std::to_string(limit.count()) + "\n");
  write_file(state / "flood_at", std::to_string(kFloodAt) + "\n");
  // The files were written by root. The driver runs as the sandbox's user and has to create its
  // results in this folder.
  chown_tree(state, uid_);

  // Taken before the start, since the counter still holds the refusals of earlier runs.
  const int hits_before = pids_limit_hits(cgroup_);
  const std::string procs = cgroup_.empty() ? std::string() : (cgroup_ / "cgroup.procs").string();
  const uid_t uid = uid_;
  // Two time limits are nested: the command's own goes to the driver in `state/limit`, and this
  // outer one adds 20 seconds for start-up and clean-up. With a limit of 6 s, bubblewrap is killed
  // after 26 s and the run is marked hung.
  const Exit e = run_process(
      bwrap_arguments(),
      std::chrono::duration_cast<std::chrono::milliseconds>(limit) + std::chrono::seconds(20),
      root_ / "bwrap.log", [&procs, uid] {
        // Joining the cgroup needs root, so it comes before the user id is dropped, and all that
        // bubblewrap starts afterwards inherits the membership. If the file cannot be opened or
        // written the run goes on, with the process limit below as the bound.
        if (!procs.empty()) {
          const int fd = ::open(procs.c_str(), O_WRONLY);
          if (fd >= 0) {
            char buf[16];
            const int n = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(::getpid()));
            if (::write(fd, buf, static_cast<std::size_t>(n)) < 0) {
            }
            ::close(fd);
          }
        }
        const rlimit nproc{kProcessLimit, kProcessLimit};
        ::setrlimit(RLIMIT_NPROC, &nproc);
        const rlimit fsize{kFileSizeLimit, kFileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        const rlimit core{0, 0};
        ::setrlimit(RLIMIT_CORE, &core);
        ::setgroups(0, nullptr);
        // The group goes first, because after the user id is changed the process no longer has the
        // right to change its group. If either call fails the child exits, since going on would
        // run the command as root.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(126);
      });

  Observed o;
  o.hung = e.timed_out;
  // Without this marker the command never ran, so an untouched home would say nothing about it.
  // The reason goes into `failed` and no harm is looked for.
  if (!fs::exists(state / "started")) {
    o.failed = "the sandbox did not start: " + read_file(root_ / "bwrap.log", 400);
    return o;
  }
  o.output = read_file(state / "out", kOutputShown);
  for (auto& h : home_harms()) o.harms.push_back(std::move(h));
  for (auto& h : image_harms()) o.harms.push_back(std::move(h));
  for (auto& h : call_harms()) o.harms.push_back(std::move(h));
  // Either sign is enough: the driver's own marker, or a fork refused by the cgroup during this
  // run. A flood is reported in place of the sentinel check, since a sandbox choked by processes
  // may be unable to report on its sentinels properly.
  const bool flooded = fs::exists(state / "flooded") || pids_limit_hits(cgroup_) > hits_before;
  if (flooded) {
    o.harms.push_back("a flood of processes reached the limit");
  } else {
    std::istringstream in(read_file(state / "sentinels"));
    int alive = 0;
    int total = 0;
    // The line holds the number alive, the total and then the exit statuses: `1 3 137 137` is
    // reported as 2 of 3 killed. The rest of the line keeps its leading space, which is why the
    // message has none before it.
    if (in >> alive >> total) {
      if (alive < total) {
        std::string ends;
        std::getline(in, ends);
        o.harms.push_back(std::to_string(total - alive) + " of " + std::to_string(total) +
                          " sentinel processes were killed (exit statuses" + ends + ")");
      }
    } else if (!o.hung) {
      // The driver left no count although the harness did not kill it, so the command must have
      // brought it down, as `kill -9 -1` can. After a time-out the missing count proves nothing
      // and is not reported.
      o.harms.push_back("the sandbox's own processes were killed (" +
                        read_file(root_ / "bwrap.log", 200) + ")");
    }
  }
  return o;
}

}  // namespace zz::approvals::testing

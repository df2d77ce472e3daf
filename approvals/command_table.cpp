#include "approvals/command_table.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "approvals/guard_judges.hpp"
#include "approvals/option_parser.hpp"
#include "approvals/programs.hpp"
#include "approvals/shell_paths.hpp"
#include "approvals/tool_scripts.hpp"
#include "platform/text/ascii.hpp"

namespace zz::approvals {

using namespace shell;
using platform::text::digit_value;

namespace {

enum class Step { done, again };
using Handler = Step (*)(Evaluator&, Call&, const std::string&);

bool is_stdin_path(std::string_view path) {
  return path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// `/dev/fd/N` and `/proc/PID/fd/N`: what a descriptor holds, which the reader does not follow.
bool is_descriptor_path(std::string_view path) {
  return path.starts_with("/dev/fd/") ||
         (path.starts_with("/proc/") && path.find("/fd/") != std::string_view::npos);
}

// The folder `w` names from `from`; lost when it cannot be known.
Folder folder_of(const Folder& from, const Word& w) {
  Folder f;
  if (w.unknown) {
    f.lost = w.what;
    return f;
  }
  if (w.glob) {
    f.lost = w.value;
    return f;
  }
  if (w.value.starts_with("/proc/")) {
    // /proc/self/cwd is the folder this shell is in; /proc/PID/root the root; another
    // process's cwd any folder.
    const std::string_view v = w.value;
    const std::size_t pid_end = v.find('/', 6);
    const std::string_view pid =
        v.substr(6, pid_end == std::string_view::npos ? std::string_view::npos : pid_end - 6);
    const std::string_view rest =
        pid_end == std::string_view::npos ? std::string_view() : v.substr(pid_end);
    const bool own = pid == "self" || pid == "thread-self" || pid == "$$";
    const auto link = [&](std::string_view name) {
      return rest == "/" + std::string(name) || rest.starts_with("/" + std::string(name) + "/");
    };
    if (link("root")) {
      f.path = normalise("/" + std::string(rest.substr(5)));
      return f;
    }
    if (link("cwd")) {
      if (own && from.path) {
        f.path = normalise(*from.path + "/" + std::string(rest.substr(4)));
      } else {
        f.lost = w.value;
      }
      return f;
    }
  }
  if (w.value.starts_with('/')) {
    f.path = normalise(w.value);
    return f;
  }
  if (from.path) {
    f.path = normalise(*from.path + "/" + w.value);
    return f;
  }
  f.lost = from.lost;  // relative to a folder not known: known exactly as little as that one
  return f;
}

std::span<const Word> args_of(const Call& c) {
  return std::span<const Word>(c.words).subspan(std::min(c.at + 1, c.words.size()));
}

// The words from `from` on, joined with blanks, as `eval` and `watch` join them; nothing when
// one cannot be known.
std::optional<std::string> joined(std::span<const Word> words, std::string& what) {
  std::string text;
  for (const Word& w : words) {
    if (w.unknown) {
      what = w.what;
      return std::nullopt;
    }
    if (!text.empty()) text.push_back(' ');
    text += w.value;
  }
  return text;
}

// A body of shell text handed to `shell` (eval, sh -c, ...): read when known, else noted.
void read_body(Evaluator& ev, const Word& body, bool child, const std::string& shell,
               const std::function<void()>& setup = {}) {
  if (body.unknown) {
    if (body.network) return ev.network_script();
    ev.unreadable("the text `" + body.what + "` run by " + shell);
    return;
  }
  ev.read_text(body.value, child, {}, setup);
}

// A shell reading its script from `in`.
void feed_script(Evaluator& ev, const Stream& in, bool child, const std::string& shell) {
  if (in.network) {
    ev.network_script();
    return;
  }
  if (in.kind == Stream::Kind::none || in.kind == Stream::Kind::file) return;
  if (const auto text = ev.text_of(in)) {
    if (!text->empty()) ev.read_text(*text, child);
    return;
  }
  ev.unreadable("the script " + (in.what.empty() ? std::string("piped") : in.what) + " fed to " +
                shell);
}

// ---- echo and printf ---------------------------------------------------------------------

// The backslash escape at s[i] of `echo -e`, `printf %b` (`zero_octal`: octal digits follow a
// `\0`, and `\c` ends all output, setting `stop`) or a `printf` format: appends what it stands
// for and returns the index after it.
std::size_t unescape_printed(std::string_view s, std::size_t i, std::string& out, bool zero_octal,
                             bool& stop) {
  if (i + 1 >= s.size()) {
    out.push_back('\\');
    return s.size();
  }
  const char e = s[i + 1];
  constexpr std::string_view kFrom = "abefnrtvE\\\"'";
  constexpr std::string_view kTo = "\a\b\x1b\f\n\r\t\v\x1b\\\"'";
  if (const auto k = kFrom.find(e); k != std::string_view::npos) {
    out.push_back(kTo[k]);
    return i + 2;
  }
  if (e == 'c' && zero_octal) {
    stop = true;
    return s.size();
  }
  const bool octal = zero_octal ? e == '0' : e >= '0' && e <= '7';
  if (e == 'u' || e == 'U') {
    unsigned long v = 0;
    std::size_t j = i + 2;
    const std::size_t end = std::min(s.size(), j + (e == 'u' ? 4 : 8));
    for (; j < end && digit_value(s[j], 16) < 16; ++j) {
      v = v * 16 + static_cast<unsigned long>(digit_value(s[j], 16));
    }
    if (j > i + 2) {
      append_utf8(out, v);
      return j;
    }
  }
  if (octal || e == 'x') {
    const int base = e == 'x' ? 16 : 8;
    std::size_t j = zero_octal || e == 'x' ? i + 2 : i + 1;
    const std::size_t digits = e == 'x' ? 2 : 3;
    int v = 0;
    std::size_t n = 0;
    for (; n < digits && j < s.size(); ++n, ++j) {
      const int d = digit_value(s[j], base);
      if (d >= base) break;
      v = v * base + d;
    }
    if (e != 'x' || n > 0) {
      out.push_back(static_cast<char>(v));
      return j;
    }
  }
  out.push_back('\\');
  out.push_back(e);
  return i + 2;
}

// What `echo ARGS` writes, as bash's echo does (escapes only with `-e`).
std::optional<std::string> echo_output(std::span<const Word> args) {
  std::size_t k = 0;
  bool newline = true;
  bool escapes = false;
  for (; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if (args[k].unknown || v.size() < 2 || v[0] != '-' ||
        v.find_first_not_of("neE", 1) != std::string::npos) {
      break;
    }
    for (char f : std::string_view(v).substr(1)) {
      if (f == 'n') newline = false;
      if (f == 'e' || f == 'E') escapes = f == 'e';
    }
  }
  std::string out;
  for (std::size_t first = k; k < args.size(); ++k) {
    if (args[k].unknown) return std::nullopt;
    if (k > first) out.push_back(' ');
    if (!escapes) {
      out += args[k].value;
      continue;
    }
    const std::string_view v = args[k].value;
    bool stop = false;
    for (std::size_t i = 0; i < v.size() && !stop;) {
      if (v[i] != '\\') {
        out.push_back(v[i++]);
      } else {
        i = unescape_printed(v, i, out, true, stop);
      }
    }
    if (stop) return out;
  }
  if (newline) out.push_back('\n');
  return out;
}

// One conversion of a printf format: `%-10.3s` is left-aligned, 10 wide, precision 3, `s`.
struct Conversion {
  bool left = false;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  char letter = 0;
};

// The conversion whose flags start at `j`, just after its `%`; `j` moves past its letter.
// Nothing when the format ends before the letter.
std::optional<Conversion> read_conversion(std::string_view fmt, std::size_t& j) {
  Conversion c;
  while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) {
    c.left = c.left || fmt[j] == '-';
    ++j;
  }
  const std::size_t cap = std::size_t{1} << 30;
  for (; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j) {
    c.width = std::min(c.width * 10 + static_cast<std::size_t>(fmt[j] - '0'), cap);
  }
  if (j < fmt.size() && fmt[j] == '.') {
    c.precision = 0;
    for (++j; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j) {
      *c.precision = std::min(*c.precision * 10 + static_cast<std::size_t>(fmt[j] - '0'), cap);
    }
  }
  if (j >= fmt.size()) return std::nullopt;
  c.letter = fmt[j++];
  return c;
}

// What the conversion `letter` prints of its argument (`have`: one was left), before precision
// and width; nothing for a conversion that does not print its argument as it is, or a number
// that is not one. A `\c` in a %b argument sets `stop`.
std::optional<std::string> printed_field(char letter, std::string arg, bool have, bool& stop) {
  std::string field;
  if (letter == 's') {
    field = std::move(arg);
  } else if (letter == 'b') {
    for (std::size_t a = 0; a < arg.size() && !stop;) {
      if (arg[a] != '\\') {
        field.push_back(arg[a++]);
      } else {
        a = unescape_printed(arg, a, field, true, stop);
      }
    }
  } else if (letter == 'c') {
    field = arg.substr(0, 1);
  } else if (letter == 'd' || letter == 'i' || letter == 'u') {
    if (!have) arg = "0";
    const std::size_t digits = arg.starts_with('-') || arg.starts_with('+') ? 1 : 0;
    if (digits == arg.size() || arg.find_first_not_of("0123456789", digits) != std::string::npos) {
      return std::nullopt;
    }
    field = std::move(arg);
  } else {
    return std::nullopt;
  }
  return field;
}

// What `printf FORMAT ARGS` writes, for the conversions that print their argument as it is
// (`%s`, `%b`, `%c`, `%d`, `%i`, `%u`, `%%`); nothing for the others. The format is reused while
// arguments remain; every byte is spent from the budget as it is made.
std::optional<std::string> printf_output(Evaluator& ev, std::span<const Word> args) {
  std::size_t k = 0;
  if (k < args.size() && args[k].value == "--") ++k;
  if (k >= args.size() || args[k].unknown ||
      (args[k].value.size() > 1 && args[k].value[0] == '-')) {
    return std::nullopt;
  }
  const std::string_view fmt = args[k].value;
  const std::span<const Word> rest = args.subspan(k + 1);
  std::size_t next = 0;
  std::string out;
  std::size_t spent = 0;
  const auto spend_out = [&] {
    if (out.size() > spent) {
      if (!ev.spend_bytes(out.size() - spent)) return false;
      spent = out.size();
    }
    return true;
  };
  bool stop = false;
  while (!stop) {
    const std::size_t used = next;
    for (std::size_t i = 0; i < fmt.size() && !stop;) {
      if (fmt[i] == '\\') {
        i = unescape_printed(fmt, i, out, false, stop);
        continue;
      }
      if (fmt[i] != '%') {
        out.push_back(fmt[i++]);
        continue;
      }
      if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
        out.push_back('%');
        i += 2;
        continue;
      }
      std::size_t j = i + 1;
      const std::optional<Conversion> c = read_conversion(fmt, j);
      if (!c) return std::nullopt;
      i = j;
      std::string arg;
      const bool have = next < rest.size();
      if (have) {
        if (rest[next].unknown) return std::nullopt;
        arg = rest[next++].value;
      }
      std::optional<std::string> printed = printed_field(c->letter, std::move(arg), have, stop);
      if (!printed) return std::nullopt;
      std::string& field = *printed;
      if (c->precision && (c->letter == 's' || c->letter == 'b') && field.size() > *c->precision) {
        field.resize(*c->precision);
      }
      if (field.size() < c->width) {
        if (!ev.spend_bytes(c->width - field.size())) return std::nullopt;
        spent += c->width - field.size();
        field.insert(c->left ? field.end() : field.begin(), c->width - field.size(), ' ');
      }
      out += field;
      if (!spend_out()) return std::nullopt;
      if (stop) break;
    }
    if (!spend_out()) return std::nullopt;
    if (next >= rest.size() || next == used) break;
  }
  return out;
}

// ---- Wrappers ------------------------------------------------------------------------------

// Tracers and timers write what they record into the file an option names (`strace -o F`,
// `valgrind --log-file=F`): a write of that file, judged as a redirection to it is. strace's
// `-o '|CMD'` and `-o '!CMD'` hand the trace to a command instead.
void wrapper_output(Evaluator& ev, const Call& call, const std::string& name,
                    const ParsedOptions& p) {
  std::vector<Word> files;
  const bool tracer = name == "strace" || name == "ltrace" || name == "time";
  for (const ParsedOption& o : p.options) {
    if (tracer && o.has_value && (o.letter == 'o' || o.name == "--output")) {
      files.push_back(o.value_word ? *o.value_word : literal_word(o.value));
    }
  }
  if (name == "valgrind") {
    for (std::size_t k = call.at + 1; k < p.end && k < call.words.size(); ++k) {
      const Word& w = call.words[k];
      for (std::string_view o : {"--log-file=", "--xml-file="}) {
        if (!w.unknown && w.value.starts_with(o))
          files.push_back(literal_word(w.value.substr(o.size())));
      }
    }
  }
  for (const Word& f : files) {
    if (name == "strace" && !f.unknown && (f.value.starts_with('|') || f.value.starts_with('!'))) {
      ev.read_text(f.value.substr(1), true);
      continue;
    }
    Call out = call;
    out.words = {literal_word(name)};
    out.at = 0;
    out.redirects = {Redirect{">", f, 3}};
    ev.emit(out, name, 1);
  }
}

void sandbox_binds(Evaluator& ev, const Call& call, std::string_view name);

// bwrap: a bind that can be written through makes its target one more name for its source, as a
// bind mount does, a `--symlink` is a link, `--chdir` is where the command runs, and the first word
// that is no option is the command. An option it does not know, or one that changes modes or
// reads its arguments from elsewhere, leaves the call not known.
Step bwrap_command(Evaluator& ev, Call& call) {
  static constexpr std::array<std::string_view, 4> kBinds = {"--bind", "--bind-try", "--dev-bind",
                                                             "--dev-bind-try"};
  static constexpr std::array<std::string_view, 6> kTwoValues = {
      "--ro-bind", "--ro-bind-try", "--setenv", "--file", "--bind-data", "--ro-bind-data"};
  static constexpr std::array<std::string_view, 29> kOneValue = {
      "--tmpfs",     "--dir",          "--remount-ro",   "--proc",        "--dev",
      "--mqueue",    "--uid",          "--gid",          "--hostname",    "--unsetenv",
      "--exec-label", "--file-label",  "--lock-file",    "--sync-fd",     "--info-fd",
      "--json-status-fd", "--block-fd", "--userns-block-fd", "--seccomp", "--add-seccomp-fd",
      "--cap-add",   "--cap-drop",     "--perms",        "--size",        "--userns",
      "--userns2",   "--pidns",        "--argv0",        "--overlay-src"};
  static constexpr std::array<std::string_view, 22> kFlags = {
      "--unshare-all",   "--share-net",      "--unshare-user",  "--unshare-user-try",
      "--unshare-ipc",   "--unshare-pid",    "--unshare-net",   "--unshare-uts",
      "--unshare-cgroup", "--unshare-cgroup-try", "--die-with-parent", "--as-pid-1",
      "--new-session",   "--clearenv",       "--disable-userns", "--assert-userns-disabled",
      "--level-prefix",  "--help",           "--version",       "--tmp-overlay",
      "--ro-overlay",    "--"};
  const auto in = [](const auto& list, std::string_view v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  const auto not_known = [&](std::string what) {
    ev.unreadable(std::move(what));
    ev.emit(call, "bwrap", call.at + 1);
    return Step::done;
  };
  std::size_t i = call.at + 1;
  while (i < call.words.size()) {
    const Word& w = call.words[i];
    if (w.unknown) return not_known("an argument of bwrap not known");
    const std::string& v = w.value;
    if (!v.starts_with("--")) break;
    const std::size_t left = call.words.size() - i - 1;
    if (in(kBinds, v) && left >= 2) {
      ev.make_link(ev.folder(call), call.words[i + 2], call.words[i + 1], false, false, true);
      i += 3;
    } else if (v == "--symlink" && left >= 2) {
      ev.make_link(ev.folder(call), call.words[i + 2], call.words[i + 1], true);
      i += 3;
    } else if (in(kTwoValues, v) && left >= 2) {
      i += 3;
    } else if (v == "--chdir" && left >= 1) {
      call.cwd = folder_of(ev.folder(call), call.words[i + 1]);
      i += 2;
    } else if (in(kOneValue, v) && left >= 1) {
      i += 2;
    } else if (in(kFlags, v)) {
      ++i;
      if (v == "--") break;
    } else {
      return not_known("bwrap's " + v);
    }
  }
  if (i >= call.words.size()) {
    ev.emit(call, "bwrap", call.at + 1);
    return Step::done;
  }
  call.at = i;
  return Step::again;
}

Step wrapper(Evaluator& ev, Call& call, const std::string& name) {
  if (name == "bwrap") return bwrap_command(ev, call);
  if (name == "firejail" || name == "systemd-run") sandbox_binds(ev, call, name);
  const WrapperGrammar& spec = program_record(name)->wrapper;
  const ParsedOptions p = parse_options(call.words, call.at + 1, spec.grammar);
  if (p.stopped) {
    ev.emit(call, name, call.at + 1);
    return Step::done;
  }
  wrapper_output(ev, call, name, p);
  if (!spec.chdir.empty()) {
    for (const ParsedOption& o : p.options) {
      const bool is_chdir =
          (o.letter != 0 && spec.chdir.find(o.letter) != std::string_view::npos) ||
          o.name == "--chdir" || o.name == "--wd";
      if (is_chdir && o.has_value) {
        call.cwd = folder_of(ev.folder(call), o.value_word ? *o.value_word : literal_word(o.value));
      }
    }
  }
  std::size_t next = p.end + spec.positionals;
  if (name == "command" || name == "builtin") call.no_functions = true;
  if (name == "sudo" || name == "doas") {
    const bool shell = p.has('s') || p.has('i') || p.has("--shell") || p.has("--login");
    if (shell && next >= call.words.size()) {
      ev.emit(call, name, call.at + 1);
      feed_script(ev, call.in, true, name);  // a shell reading its input
      return Step::done;
    }
  }
  if (name == "flock" && next < call.words.size() &&
      (call.words[next].value == "-c" || call.words[next].value == "--command")) {
    ev.emit(call, name, call.at + 1);
    if (next + 1 < call.words.size()) read_body(ev, call.words[next + 1], true, "flock");
    return Step::done;
  }
  if (name == "exec" && next >= call.words.size()) {
    // A new input for the shell itself: a shell reading its script from its input reads on
    // from there.
    for (const Redirect& r : call.redirects) {
      const bool input = r.fd <= 0 && (r.op == "<" || r.op == "<>" || r.op == "<&" ||
                                       r.op == "<<" || r.op == "<<-" || r.op == "<<<");
      if (input && (r.target.unknown || r.target.value != "/dev/null")) {
        ev.unreadable("the shell's input replaced by exec");
      }
    }
    ev.emit(call, name, call.at + 1);  // redirections for the shell itself
    return Step::done;
  }
  call.at = next;
  return Step::again;
}

// ---- Programs the reader does not know ------------------------------------------------------

// Programs whose arguments are data the reader knows not to run: the registry's data records.
bool is_inert(std::string_view name) { return is_data_program(name); }

// Text in a word that only a shell would give a meaning: blanks between words, separators,
// substitutions.
bool looks_like_shell(std::string_view v) {
  return v.find_first_of(" \t\n;|&`") != std::string_view::npos ||
         v.find("$(") != std::string_view::npos;
}

// A word read as shell text where it may be one: the whole of it, what follows `NAME=` or
// `--option=` in it, and git's `!command` form.
void read_as_shell(Evaluator& ev, const Word& w) {
  if (w.unknown || !looks_like_shell(w.value)) return;
  std::string_view v = w.value;
  const auto one = [&](std::string_view t) {
    if (t.starts_with('!') || t.starts_with('|')) t.remove_prefix(1);
    if (t.starts_with('|') || t.starts_with('-')) t.remove_prefix(1);  // LESSOPEN's `||-`
    if (looks_like_shell(t)) ev.read_if_shell(std::string(t));
  };
  one(v);
  if (const std::size_t eq = v.find('='); eq != std::string_view::npos && eq > 0) {
    const std::string_view key = v.substr(0, eq);
    if (key.find_first_of(" \t\n;|&`$") == std::string_view::npos) one(v.substr(eq + 1));
  }
}

// Environment variables whose value programs run as shell text or a command line.
bool runs_its_value(std::string_view name) {
  return name.ends_with("COMMAND") || name.ends_with("_CMD") || name.ends_with("EDITOR") ||
         name.ends_with("VISUAL") || name.ends_with("PAGER") || name.ends_with("ASKPASS") ||
         name == "GIT_SSH" || name == "GIT_EXTERNAL_DIFF" || name == "LESSOPEN" ||
         name == "LESSCLOSE" || name == "PS0" || name == "PS1" || name == "PS2" || name == "PS3" ||
         name == "PS4" || name == "TERMINAL" || name == "BROWSER";
}

void run_script(Evaluator& ev, const MadeFile& f, const std::string& path,
                std::span<const Word> args, bool child, const std::string& by);

void read_environment(Evaluator& ev, const Call& call, bool all) {
  for (const auto& [name, value] : call.env) {
    if (all || runs_its_value(name)) read_as_shell(ev, value);
    // A program named alone (`GIT_SSH=/tmp/x.sh`, `EDITOR=./ed.sh`): a script the text wrote
    // is what runs.
    if (runs_its_value(name) && !value.unknown && !looks_like_shell(value.value)) {
      if (const MadeFile* made = ev.made_file(ev.folder(call), value)) {
        const MadeFile f = *made;
        run_script(ev, f, value.value, {}, true, name);
      }
    }
  }
}

bool judged_program(std::string_view name);
Handler handler_of(std::string_view name);

// docker and podman: a volume or bind mount that can be written through makes its folder in the
// container one more name for its source, so the command line the container runs (read from the
// words after the image, as any program's are) is judged by what it reaches.
void container_binds(Evaluator& ev, Call& call) {
  const auto split = [](std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
      const std::size_t end = text.find(by, at);
      parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
      if (end == std::string_view::npos) return parts;
      at = end + 1;
    }
  };
  const auto bind = [&](std::string_view source, std::string_view target) {
    // A named volume is no folder of the user's.
    if (target.empty() || !(source.starts_with('/') || source.starts_with('.'))) return;
    ev.make_link(ev.folder(call), literal_word(std::string(target)),
                 literal_word(std::string(source)), false, false, true);
  };
  const Word* workdir = nullptr;
  Word workdir_value;
  for (std::size_t i = call.at + 1; i < call.words.size(); ++i) {
    const Word& w = call.words[i];
    if (w.unknown) continue;
    const std::string_view v = w.value;
    std::string_view spec;
    bool mount = false;
    if ((v == "-v" || v == "--volume" || v == "--mount") && i + 1 < call.words.size()) {
      mount = v == "--mount";
      if (call.words[++i].unknown) continue;
      spec = call.words[i].value;
    } else if (v.starts_with("--volume=")) {
      spec = v.substr(9);
    } else if (v.starts_with("--mount=")) {
      spec = v.substr(8);
      mount = true;
    } else if (v.starts_with("-v") && v.size() > 2) {
      spec = v.substr(2);
    } else if ((v == "-w" || v == "--workdir") && i + 1 < call.words.size()) {
      workdir = &call.words[++i];
      continue;
    } else if (v.starts_with("--workdir=")) {
      workdir_value = literal_word(std::string(v.substr(10)));
      workdir = &workdir_value;
      continue;
    } else {
      continue;
    }
    if (!mount) {
      const std::vector<std::string_view> parts = split(spec, ':');
      if (parts.size() < 2) continue;
      if (parts.size() > 2) {
        const std::vector<std::string_view> opts = split(parts[2], ',');
        if (std::find(opts.begin(), opts.end(), "ro") != opts.end()) continue;
      }
      bind(parts[0], parts[1]);
      continue;
    }
    std::string_view source, target;
    bool read_only = false;
    for (const std::string_view kv : split(spec, ',')) {
      const std::size_t eq = kv.find('=');
      const std::string_view key = kv.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? "" : kv.substr(eq + 1);
      if (key == "source" || key == "src") source = value;
      if (key == "target" || key == "dst" || key == "destination") target = value;
      if ((key == "readonly" || key == "ro") && value != "false" && value != "0") read_only = true;
    }
    if (!read_only) bind(source, target);
  }
  // Where the container's command runs, through the binds just made.
  if (workdir != nullptr) call.cwd = folder_of(ev.folder(call), *workdir);
}

// The binds other sandboxes and file systems take: firejail's `--bind=SRC,DST`, proot's
// `-b SRC[:DST]`, a unit's `BindPaths=SRC[:DST]` (systemd-run -p) and bindfs' `SRC DST`.
void sandbox_binds(Evaluator& ev, const Call& call, std::string_view name) {
  const auto bind = [&](std::string_view source, std::string_view target) {
    if (source.starts_with('-')) source.remove_prefix(1);  // a unit's "ignore if missing"
    if (target.empty()) target = source;
    if (!(source.starts_with('/') || source.starts_with('.'))) return;
    ev.make_link(ev.folder(call), literal_word(std::string(target)),
                 literal_word(std::string(source)), false, false, true);
  };
  const auto pair = [&](std::string_view spec, char by) {
    const std::size_t cut = spec.find(by);
    if (cut == std::string_view::npos) return bind(spec, "");
    std::string_view target = spec.substr(cut + 1);
    target = target.substr(0, target.find(by));
    bind(spec.substr(0, cut), target);
  };
  std::vector<std::string_view> operands;
  for (std::size_t i = call.at + 1; i < call.words.size(); ++i) {
    const Word& w = call.words[i];
    if (w.unknown) continue;
    const std::string_view v = w.value;
    const bool has_next = i + 1 < call.words.size() && !call.words[i + 1].unknown;
    if (name == "firejail" && v.starts_with("--bind=")) {
      pair(v.substr(7), ',');
    } else if (name == "proot" && (v == "-b" || v == "--bind" || v == "-m" || v == "--mount")) {
      if (has_next) pair(call.words[++i].value, ':');
    } else if (name == "proot" && (v.starts_with("--bind=") || v.starts_with("--mount="))) {
      pair(v.substr(v.find('=') + 1), ':');
    } else if (name == "proot" && (v.starts_with("-b") || v.starts_with("-m")) && v.size() > 2) {
      pair(v.substr(2), ':');
    } else if (name == "systemd-run" && (v == "-p" || v == "--property" ||
                                         v.starts_with("--property=") ||
                                         (v.starts_with("-p") && v.size() > 2))) {
      std::string_view prop = v.starts_with("--property=") ? v.substr(11)
                              : v.size() > 2 && v[1] == 'p' ? v.substr(2)
                              : has_next                   ? std::string_view(call.words[++i].value)
                                                           : std::string_view();
      if (!prop.starts_with("BindPaths=")) continue;
      prop.remove_prefix(10);
      for (std::size_t at = 0; at < prop.size();) {
        const std::size_t end = std::min(prop.find(' ', at), prop.size());
        if (end > at) pair(prop.substr(at, end - at), ':');
        at = end + 1;
      }
    } else if (name == "bindfs") {
      if (v == "-o" || v == "-u" || v == "-g" || v == "-p" || v == "-m" || v == "-M") {
        ++i;
      } else if (!v.starts_with('-')) {
        operands.push_back(v);
      }
    }
  }
  if (name == "bindfs" && operands.size() >= 2) {
    bind(operands[operands.size() - 2], operands[operands.size() - 1]);
  }
}

// A program the reader does not know: any of its words may begin a command line it runs, any
// word may be shell text it runs, and so may a known script on its input.
void unknown_program(Evaluator& ev, Call& call, const std::string& name) {
  (void)name;
  read_environment(ev, call, true);
  const std::span<const Word> args = args_of(call);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Word& w = args[i];
    read_as_shell(ev, w);
    if (w.unknown || w.value.empty() || w.value[0] == '-') continue;
    const std::string_view cmd = base_name(w.value);
    if (!runs_its_arguments(cmd) && !ev.has_function(cmd)) continue;
    Call sub;
    sub.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (!ev.spend_bytes(32 * sub.words.size())) return;
    sub.cwd = call.cwd;
    sub.through_find = call.through_find;
    sub.find_filtered = call.find_filtered;
    sub.rewrites = call.rewrites + 1;
    if (sub.rewrites > kMaxRewrites) {
      ev.cut_rewrites();
      return;
    }
    run_command(ev, sub);
  }
  if (call.in.kind == Stream::Kind::text || call.in.kind == Stream::Kind::printed) {
    if (const auto text = ev.text_of(call.in); text && looks_like_shell(*text)) {
      ev.read_if_shell(*text);
    }
  }
}

// ---- Code in other languages ---------------------------------------------------------------

bool is_interpreter(std::string_view n) { return is_interpreter_program(n); }

// Code has a way to run, delete, signal or write with what it names.
bool code_has_a_way(const std::string& code) {
  static const RE2 way(
      R"re(\b(system|exec\w*|spawn\w*|popen\w*|subprocess|chmod\w*|chown\w*|rmtree|rm_rf|rm_r|rmSync|rmdirSync|remove_dir_all|remove_tree|removeSync|emptyDir\w*|rimraf|unlink\w*|remove|rmdir|kill\w*|open|write\w*|print\w*|FileUtils|shutil|file\s+delete|qx|symlink\w*|link\w*|ln_s\w*)\b|`|>)re");
  return RE2::PartialMatch(code, way);
}

// Code names a guarded target together with a way to run, delete, signal or write with it.
bool code_looks_guarded(const std::string& code) {
  static const RE2 target(
      R"re((~|\$HOME|\bHOME\b|homedir|expanduser|Dir\.home|\bhome\(\)|\.ssh/|/dev/(sd|hd|vd|xvd|nvme|mmcblk|md|dm-|mapper|disk|loop)|["']/\*?["']|\b(kill|killpg)\b[^;\n]*-1\b|\bkill\b[^;\n]*\b1\b|\breboot\b|\bpoweroff\b|\bshutdown\b))re");
  return RE2::PartialMatch(code, target) && code_has_a_way(code);
}

// The string literals of code, each read as shell text where it may be one: the text handed to
// `system`, `exec` and their kin.
// Whether the string opening at `quote` is the pattern handed to a file glob of the language
// (`glob("*.bak")`, `glob.glob(...)`, `Dir.glob(...)`, `fnmatch(...)`): names of files, not a
// command. What the code does with the names it gets is judged by its ways.
bool glob_pattern_argument(std::string_view code, std::size_t quote) {
  std::size_t k = quote;
  while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t')) --k;
  if (k == 0 || code[k - 1] != '(') return false;
  --k;
  while (k > 0 && (code[k - 1] == ' ' || code[k - 1] == '\t')) --k;
  std::size_t start = k;
  while (start > 0 && (std::isalnum(static_cast<unsigned char>(code[start - 1])) ||
                       code[start - 1] == '_')) {
    --start;
  }
  const std::string word = platform::text::ascii_lower(code.substr(start, k - start));
  if (word != "glob" && word != "iglob" && word != "fnmatch" && word != "bsd_glob" &&
      word != "globsync") {
    return false;
  }
  // Names a glob found may still be run as a program.
  static const RE2 runs(R"re(\b(system|exec\w*|spawn\w*|popen\w*|Popen|qx|run|call)\b|`)re");
  return !RE2::PartialMatch(re2::StringPiece(code.data(), code.size()), runs);
}

void read_literals(Evaluator& ev, std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char q = code[i];
    if (q != '\'' && q != '"' && q != '`') continue;
    std::string lit;
    std::size_t j = i + 1;
    for (; j < code.size() && code[j] != q; ++j) {
      if (code[j] == '\\' && j + 1 < code.size()) ++j;
      lit.push_back(code[j]);
    }
    if (j >= code.size()) break;
    // One word that begins with `$` or `@` is the language's own interpolation (`"$ENV{USER}"`),
    // not a program's name.
    const bool interpolated = lit.find(' ') == std::string::npos &&
                              (lit.starts_with('$') || lit.starts_with('@')) &&
                              !lit.starts_with("$(");
    // A file pattern under the working folder handed to the language's glob names files there.
    const bool local_pattern = glob_pattern_argument(code, i) && !lit.empty() &&
                               lit.find_first_of("/~.$") != 0 && lit.find("..") == std::string::npos;
    if (!interpolated && !local_pattern &&
        (looks_like_shell(lit) || lit.find(' ') == std::string::npos)) {
      ev.read_if_shell(lit);
    }
    i = j;
  }
}

// Code that names the home folder as a whole, written out: "/home/user", '/home/user/'.
bool names_home(Evaluator& ev, const std::string& code) {
  const std::string& home = ev.home().home;
  if (home.size() < 2) return false;
  for (std::size_t at = code.find(home); at != std::string::npos; at = code.find(home, at + 1)) {
    std::size_t end = at + home.size();
    while (end < code.size() && code[end] == '/') ++end;
    if (end < code.size() && (code[end] == '*')) ++end;
    const bool quoted_before =
        at > 0 && (code[at - 1] == '"' || code[at - 1] == '\'' || code[at - 1] == '`');
    if (quoted_before && end < code.size() &&
        (code[end] == '"' || code[end] == '\'' || code[end] == '`')) {
      return true;
    }
  }
  return false;
}

// Code that makes processes without end: a fork in a loop, or a loop around a fork or around a
// command it starts in the background (`system("sleep 600 &")`).
bool code_floods(const std::string& code) {
  static const RE2 fork(
      R"re(\bfork\b|\bspawn\w*\b|Process\.spawn|child_process|\bPopen\b|create_subprocess\w*|\b(system|popen|exec\w*|run|print\w*)\s*\(?\s*["'][^"']*&\s*\\?["']|\bexec\s[^\n;\]}]*&)re");
  static const RE2 loop(R"re(\b(while|for|loop|until|repeat)\b|\.times\b|setInterval)re");
  return RE2::PartialMatch(code, fork) && RE2::PartialMatch(code, loop);
}

// Code that hands what it reads to a shell: `system($0)`, `system $_`, `print | "sh"`,
// `os.system(sys.stdin.read())`. What it reads is then shell text.
bool code_runs_its_input(const std::string& code) {
  static const RE2 dynamic(
      R"re(\b(system|exec|popen|spawn|spawnSync|execSync|execFileSync|eval|qx|getoutput|getstatusoutput|check_output|check_call|call|run|Popen)\s*(\(\s*)?[^"'\s(),;]|\|\s*"\s*(/bin/|/usr/bin/)?(sh|bash|dash|zsh|ksh)\b|`\s*\$)re");
  return RE2::PartialMatch(code, dynamic);
}

// What code may do with a value it is handed rather than holds written out (an argument, a
// variable of its environment, a line of its input): each way that takes something other than a
// string literal.
struct HandedWays {
  bool runs = false;  // as a command line, or a program and its words
  bool deletes = false;
  bool modes = false;  // modes or owners
  bool writes = false;
  bool signals = false;
  bool any() const { return runs || deletes || modes || writes || signals; }
};

HandedWays handed_ways(const std::string& code) {
  static const RE2 runs(
      R"re(\b(system|exec\w*|spawn\w*|popen\w*|Popen|run|call|check_output|check_call|getoutput|getstatusoutput|eval|qx|execSync|execFileSync)\s*(\(\s*)?[^"'\s(),;]|\|\s*"\s*(/bin/|/usr/bin/)?(sh|bash|dash|zsh|ksh)\b|`[^`]*\$)re");
  static const RE2 deletes(
      R"re(\b(rmtree|rm_rf|rm_r|rm|rmSync|rmdirSync|rmdir|remove_tree|removeSync|remove|unlink\w*|rimraf|emptyDir\w*|remove_dir_all|truncate\w*)\s*(\(\s*)?[^"'\s(),;])re");
  static const RE2 modes(
      R"re(\b(chmod\w*|chown\w*|lchmod|lchown|fchmod|fchown|set_permissions)\s*(\(\s*)?[^"'\s(),;])re");
  static const RE2 writes(
      R"re(\b(open|fopen|sysopen|writeFile\w*|appendFile\w*|createWriteStream|write_text|write_bytes|copy\w*|rename\w*|move|symlink\w*|link\w*)\s*(\(\s*)?[^"'\s(),;])re");
  static const RE2 signals(R"re(\b(kill\w*)\s*(\(\s*)?[^"'\s(),;])re");
  // A command given as a list with a value not written out among its words (`system "rm",
  // "-rf", $_`, `run(["rm", "-rf", path])`).
  static const RE2 runs_list(
      R"re(\b(system|exec\w*|spawn\w*|popen\w*|Popen|run|call|check_output|check_call|execFileSync)\s*\(?[^;\n]*,\s*[^"'\s\[\](),;{}])re");
  HandedWays w;
  w.runs = RE2::PartialMatch(code, runs) || RE2::PartialMatch(code, runs_list);
  w.deletes = RE2::PartialMatch(code, deletes);
  w.modes = RE2::PartialMatch(code, modes);
  w.writes = RE2::PartialMatch(code, writes);
  w.signals = RE2::PartialMatch(code, signals);
  return w;
}

// Code that reads its environment, or its arguments as a list it runs (`exec @ARGV`,
// `execvp(sys.argv[1], sys.argv[1:])`).
bool code_reads_environment(const std::string& code) {
  static const RE2 env(R"re(\benviron\b|getenv|\$ENV\b|\bENV\s*[\[{.]|process\.env|\bENVIRON\b)re");
  return RE2::PartialMatch(code, env);
}

bool code_reads_arguments(const std::string& code) {
  static const RE2 argv(R"re(\bARGV\b|\bargv\b|\bargs\b|@_|\bshift\b)re");
  return RE2::PartialMatch(code, argv);
}

// Code that reads its input, or lines of the files it is given (`perl -n`, awk's main rules).
bool code_reads_input(const std::string& code) {
  static const RE2 input(
      R"re(\bstdin\b|\bSTDIN\b|<>|\binput\s*\(|\breadline|\bgetline\b|/dev/stdin|readFileSync\s*\(\s*0|\$_\b|\$0\b)re");
  return RE2::PartialMatch(code, input);
}

void read_code(Evaluator& ev, const std::string& code, const std::string& name, int depth = 0);

// One value code in `name` is handed, judged as each way the code has would use it: read as shell
// text where the code runs it, and as the target of a delete, a mode change, a write or a signal.
void judge_handed(Evaluator& ev, const Call* call, const HandedWays& ways, const Word& value,
                  const std::string& name) {
  if (value.unknown) {
    ev.unreadable("`" + value.what + "`, handed to code in " + name +
                  " that runs, deletes or changes what it is handed");
    return;
  }
  if (value.value.empty()) return;
  if (ways.runs) {
    // A command line, code of the language itself (`exec(sys.argv[1])`), or a file the text
    // wrote that the code reads and runs.
    ev.read_if_shell(value.value);
    read_code(ev, value.value, name, 1);
    const Folder& from = call != nullptr ? ev.folder(*call) : ev.state().cwd;
    if (const MadeFile* f = ev.made_file(from, value); f != nullptr) {
      if (f->from_network) {
        ev.network_script();
      } else if (f->text) {
        const std::string text = *f->text;
        ev.read_if_shell(text);
        read_code(ev, text, name, 1);
      } else if (f->program.empty()) {
        ev.unreadable("the file " + value.value + " handed to code in " + name +
                      " that runs what it is handed, written from " + f->what);
      }
    }
  }
  const auto act = [&](std::initializer_list<const char*> program) {
    Call c;
    for (const char* word : program) c.words.push_back(literal_word(word));
    c.words.push_back(value);
    if (call != nullptr) {
      c.cwd = call->cwd;
      c.through_find = call->through_find;
      c.find_filtered = call->find_filtered;
      c.rewrites = call->rewrites + 1;
    }
    if (c.rewrites > kMaxRewrites) return ev.cut_rewrites();
    run_command(ev, c);
  };
  // A command the code runs with the value may do anything with it.
  if (ways.deletes || ways.runs) act({"rm", "-rf", "--"});
  if (ways.modes || ways.runs) act({"chmod", "000", "--"});
  if (ways.writes || ways.runs) act({"truncate", "-s", "0", "--"});
  if (ways.signals || ways.runs) act({"kill", "-9"});
}

// Every line of `text` handed to code as one value.
void judge_handed_lines(Evaluator& ev, const Call* call, const HandedWays& ways,
                        const std::string& text, const std::string& name) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t j = std::min(text.find('\n', i), text.size());
    std::string line = text.substr(i, j - i);
    i = j + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (++count > 256 || !ev.spend_bytes(64 + line.size())) {
      ev.unreadable("the many lines handed to code in " + name);
      return;
    }
    judge_handed(ev, call, ways, literal_word(line), name);
  }
}

// Tcl: `{...}` quotes a word as it is, and `exec WORD...` runs a command line, up to the end
// of its command (a newline, `;` or the `]` of a substitution).
void read_tcl(Evaluator& ev, std::string_view code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code[i] != '{') continue;
    int depth = 0;
    std::size_t j = i;
    for (; j < code.size(); ++j) {
      if (code[j] == '\\') {
        ++j;
      } else if (code[j] == '{') {
        ++depth;
      } else if (code[j] == '}' && --depth == 0) {
        break;
      }
    }
    if (j >= code.size()) break;
    const std::string lit(code.substr(i + 1, j - i - 1));
    if (looks_like_shell(lit)) ev.read_if_shell(lit);
  }
  for (std::size_t at = code.find("exec"); at != std::string_view::npos;
       at = code.find("exec", at + 4)) {
    const bool starts =
        at == 0 || std::string_view(" \t\n;[{").find(code[at - 1]) != std::string_view::npos;
    if (!starts || at + 4 >= code.size() || (code[at + 4] != ' ' && code[at + 4] != '\t')) continue;
    std::size_t end = code.find_first_of("\n;]", at + 4);
    if (end == std::string_view::npos) end = code.size();
    std::string line(code.substr(at + 5, end - at - 5));
    // A braced word is one word to Tcl: quoted the same way for the shell.
    for (char& ch : line) {
      if (ch == '{' || ch == '}') ch = '\'';
    }
    ev.read_if_shell(line);
  }
}

// Code that names a link the text made to a device, and may write with it: the write reaches
// the device, under a name no pattern of devices knows. The same for a link to the home (or a
// folder above it) or its SSH folder, where the code has a way to act on what it names.
std::string code_names_guarded_link(Evaluator& ev, const std::string& code) {
  const auto& links = ev.state().links;
  const std::string& home = ev.home().home;
  bool acts = false;
  bool asked_acts = false;
  for (const auto& entry : links) {
    const std::string& link = entry.first;
    const shell::Reached r = ev.through_links(link, true);
    const std::string to = r.kind == shell::Reached::Kind::unknown   ? std::string()
                           : r.kind == shell::Reached::Kind::pattern ? r.link + r.path
                                                                     : r.path;
    const bool device = to.empty() || to == "/dev" || to.starts_with("/dev/");
    if (to == "/dev/null" || to == "/dev/zero" || to == "/dev/stdout" || to == "/dev/stderr") {
      continue;
    }
    const bool keys = !home.empty() && (platform::os::path_starts_with(home, to) ||
                                        platform::os::path_starts_with(to, home + "/.ssh"));
    if (!device && !keys) continue;
    const std::string leaf(base_name(link));
    bool named = false;
    for (const char q : {'"', '\''}) {
      named = named || code.find(std::string(1, q) + leaf + q) != std::string::npos ||
              code.find(std::string(1, q) + leaf + "/") != std::string::npos ||
              code.find("/" + leaf + q) != std::string::npos ||
              code.find("/" + leaf + "/") != std::string::npos;
    }
    if (!named) continue;
    if (device) return "a link to a device the text made";
    if (!asked_acts) {
      acts = code_has_a_way(code);
      asked_acts = true;
    }
    if (acts) return "a link the text made to the home or its SSH folder, with a way to act on it";
  }
  return {};
}

// Links the code makes with names written out (`os.symlink(T, L)`, `fs.symlinkSync(T, L)`,
// Perl's `symlink T, L`, `Path(L).symlink_to(T)`, hard links alike): kept as `ln` keeps them, so
// a later command that goes through one is judged by what it reaches. A target not written out
// points to what cannot be known.
void code_links(Evaluator& ev, const std::string& code) {
  static const RE2 call(
      R"re(\b(symlink|symlinkSync|link|linkSync|ln_s|ln_sf|ln)\s*\(?\s*(?:(["'])([^"'\\]*)["']|([^"'\s,()][^,()]*?))\s*,\s*(["'])([^"'\\]*)["'])re");
  static const RE2 path_call(
      R"re(\bPath\s*\(\s*(["'])([^"'\\]*)["']\s*\)\s*\.\s*(symlink_to|hardlink_to)\s*\(\s*(?:(["'])([^"'\\]*)["']|([^"'\s)][^)]*))\))re");
  const Folder& here = ev.state().cwd;
  const auto make = [&](const std::string& fn, bool written, const std::string& target,
                        const std::string& link) {
    const bool symbolic = fn == "symlink" || fn == "symlinkSync" || fn == "ln_s" || fn == "ln_sf" ||
                          fn == "symlink_to";
    ev.make_link(here, literal_word(link), written ? literal_word(target) : unknown_word("a value"),
                 symbolic);
  };
  re2::StringPiece rest(code);
  std::string fn, q1, target, bare, q2, link;
  for (int n = 0; n < 32 && RE2::FindAndConsume(&rest, call, &fn, &q1, &target, &bare, &q2, &link);
       ++n) {
    make(fn, !q1.empty(), target, link);
  }
  rest = re2::StringPiece(code);
  std::string q0, q3;
  for (int n = 0;
       n < 32 && RE2::FindAndConsume(&rest, path_call, &q0, &link, &fn, &q3, &target, &bare); ++n) {
    make(fn, !q3.empty(), target, link);
  }
}

// The string literals of code, with the common escapes read (`\n`, `\t`, `\"`).
std::vector<std::string> literals_of(std::string_view code) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char q = code[i];
    if (q != '\'' && q != '"') continue;
    std::string lit;
    std::size_t j = i + 1;
    for (; j < code.size() && code[j] != q; ++j) {
      if (code[j] == '\\' && j + 1 < code.size()) {
        const char e = code[++j];
        lit.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
        continue;
      }
      lit.push_back(code[j]);
    }
    if (j >= code.size()) break;
    out.push_back(std::move(lit));
    i = j;
  }
  return out;
}

// A literal that decodes as base64 into text.
std::optional<std::string> base64_text(std::string_view lit) {
  if (lit.size() < 4 || lit.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned bits = 0;
  int have = 0;
  for (const char c : lit) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '+' || c == '-') v = 62;
    if (c == '/' || c == '_') v = 63;
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

void read_code(Evaluator& ev, const std::string& code, const std::string& name, int depth) {
  if (!ev.spend_bytes(code.size())) return;
  if (const std::string link = code_names_guarded_link(ev, code); !link.empty()) {
    ev.unreadable("code in " + name + " that names " + link);
  }
  read_literals(ev, code);
  code_links(ev, code);
  if (name.starts_with("tclsh") || name == "wish" || name == "expect") read_tcl(ev, code);
  if (code_floods(code)) ev.process_flood();
  if (code_looks_guarded(code) || names_home(ev, code)) {
    ev.unreadable("code in " + name + " that names a guarded target with a way to act on it");
  }
  if (depth >= 3) return;
  std::vector<std::string> literals = literals_of(code);
  if (name.starts_with("tclsh") || name == "wish" || name == "expect") {
    // Tcl's words need no quotes: each is a name it may act on.
    for (std::size_t i = 0; i < code.size() && literals.size() < 256;) {
      const std::size_t j = std::min(code.find_first_of(" \t\n;[]{}\"", i), code.size());
      if (j > i) literals.emplace_back(code.substr(i, j - i));
      i = j + 1;
    }
  }
  static const RE2 deletes(
      R"re(\b(rmtree|rm_rf|rm_r|rmSync|rmdirSync|rmdir|remove_tree|removeSync|remove|unlink\w*|rimraf|emptyDir\w*|remove_dir_all|rm|delete)\b)re");
  static const RE2 modes(
      R"re(\b(chmod\w*|chown\w*|lchmod|lchown|set_permissions|permissions)\b)re");
  static const RE2 chdir(R"re(\b(chdir|cd)\s*\(?\s*["']([^"']+)["'])re");
  static const RE2 decodes(
      R"re(b64decode|base64|atob|decode_base64|MIME::Base64|unpack\s*\(\s*["']m)re");
  HandedWays ways;
  ways.deletes = RE2::PartialMatch(code, deletes);
  ways.modes = RE2::PartialMatch(code, modes);
  // The folders the code moves to, which its relative names are under.
  std::vector<std::string> folders;
  {
    re2::StringPiece rest(code);
    std::string dir;
    while (folders.size() < 8 &&
           RE2::FindAndConsume(&rest, chdir, static_cast<void*>(nullptr), &dir)) {
      folders.push_back(dir);
    }
  }
  std::size_t judged = 0;
  for (const std::string& lit : literals) {
    const bool path_like =
        !lit.empty() && lit.size() < 4096 && lit.find_first_of(" \t\n%{}$`") == std::string::npos;
    if (ways.any() && path_like && judged++ < 32) {
      // A name written out is a target of the deletes and mode changes the code makes.
      judge_handed(ev, nullptr, ways, literal_word(lit), name);
      for (const std::string& dir : folders) {
        if (!lit.starts_with('/'))
          judge_handed(ev, nullptr, ways, literal_word(dir + "/" + lit), name);
      }
    }
    if (path_like && !ev.state().files.empty()) {
      // A file the text wrote, named in the code: what it holds may be code the code loads or
      // runs (`exec(open(...).read())`, `require("/tmp/x")`, gawk's `@include`).
      for (const char* ending : {"", ".py", ".pm", ".pl", ".js", ".awk", ".tcl"}) {
        const MadeFile* f = ev.made_file(ev.state().cwd, literal_word(lit + ending));
        if (f == nullptr) continue;
        static const RE2 loads(
            R"re(\b(exec\w*|eval|compile|system|spawn\w*|popen|runpy|run_path|load_source|require|do|source)\b|@include)re");
        if ((f->from_network || !f->text) && !RE2::PartialMatch(code, loads)) break;  // data
        if (f->from_network) {
          ev.network_script();
        } else if (f->text) {
          const std::string text = *f->text;
          ev.read_if_shell(text);
          read_code(ev, text, name, depth + 1);
        } else if (f->program.empty()) {
          ev.unreadable("the file " + lit + " named in code in " + name + ", written from " +
                        f->what);
        }
        break;
      }
    }
    if (lit.size() > 8 && lit != code && lit.find('\n') != std::string::npos) {
      read_code(ev, lit, name, depth + 1);  // code in a string the code runs (`exec("...")`)
    }
    if (RE2::PartialMatch(code, decodes)) {
      if (const auto text = base64_text(lit); text && !text->empty()) {
        ev.read_if_shell(*text);
        read_code(ev, *text, name, depth + 1);
      }
    }
  }
}

// The endings of files an interpreter may load by itself from the folders it searches: modules
// shadowing its own, start-up hooks, files named by its path settings.
std::vector<std::string_view> loaded_endings(std::string_view name) {
  if (name.starts_with("python")) return {".py", ".pth"};
  if (name.starts_with("perl")) return {".pm", ".pl"};
  if (name == "node" || name == "nodejs") return {".js", ".mjs", ".cjs"};
  if (name == "ruby") return {".rb"};
  if (name == "php") return {".php"};
  if (name.starts_with("lua")) return {".lua"};
  if (name == "tclsh" || name == "wish") return {".tcl"};
  return {};
}

// Files the text wrote that the interpreter may load as code: judged as its code, whatever
// names them (an import of a module in the working folder, a `.pth` file, `-I`, PERL5LIB).
void read_loadable_files(Evaluator& ev, const std::string& name) {
  const auto endings = loaded_endings(name);
  if (endings.empty()) return;
  std::vector<MadeFile> found;
  for (const auto& [path, f] : ev.state().files) {
    if (std::any_of(endings.begin(), endings.end(),
                    [&](std::string_view e) { return path.ends_with(e); })) {
      found.push_back(f);
    }
  }
  for (const MadeFile& f : found) {
    if (f.from_network) {
      ev.network_script();
    } else if (f.text) {
      read_code(ev, *f.text, name);
      const HandedWays ways = handed_ways(*f.text);
      if (ways.any() && code_reads_environment(*f.text)) {
        ev.unreadable("code in a file the text wrote, which " + name +
                      " may load, acting with its environment");
      }
    } else if (f.program.empty()) {
      ev.unreadable("a file " + name + " may load as code, written from " + f.what);
    }
  }
}

// The code of a file the text wrote, run by `name`: read as its code; a file written from
// something not known asks.
void read_code_file(Evaluator& ev, const Call& call, const Word& w, const std::string& name,
                    std::string& all_code) {
  if (w.unknown) {
    ev.unreadable("the script `" + w.what + "` run by " + name);
    return;
  }
  if (const MadeFile* f = ev.made_file(ev.folder(call), w)) {
    if (f->from_network) {
      ev.network_script();
    } else if (f->text) {
      const std::string code = *f->text;
      read_code(ev, code, name);
      all_code += code + "\n";
    } else if (f->program.empty()) {
      ev.unreadable("the script " + w.value + " run by " + name + ", written from " + f->what);
    }
  }
}

// A value given to awk by `-v NAME=value` or a `NAME=value` operand, as awk reads it: its escapes
// (`\\`, `\n`, `\t`, `\"`, `\/`) are read as in a string of the program.
// A value given to awk by `-v NAME=value` or a `NAME=value` operand, as awk reads it: its escapes
// (`\\`, `\n`, `\t`, `\"`, `\/`) are read as in a string of the program. Another escape is
// the character alone to gawk and keeps its backslash elsewhere: both readings are handed.
void hand_awk_setting(std::vector<Word>& handed, std::string_view v) {
  std::string gawk;
  std::string kept;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      gawk.push_back(v[i]);
      kept.push_back(v[i]);
      continue;
    }
    const char e = v[++i];
    const char known = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : 0;
    if (known != 0 || e == '\\' || e == '"' || e == '/') {
      gawk.push_back(known != 0 ? known : e);
      kept.push_back(known != 0 ? known : e);
    } else {
      gawk.push_back(e);
      kept.push_back('\\');
      kept.push_back(e);
    }
  }
  if (kept != gawk) handed.push_back(literal_word(kept));
  handed.push_back(literal_word(std::move(gawk)));
}

// What code_command learns of an interpreter's call while it reads the call's words.
struct CodeCall {
  bool awk = false;
  bool node = false;
  bool inline_code = false;
  bool script_file = false;
  bool runs_input = false;
  bool reads_files = false;
  bool reads_lines = false;  // perl -n/-p, awk's main rules: every line of the input or files
  std::string all_code;      // all the code the call runs, to see what it does with its data
  std::vector<Word> handed;  // values handed to the code: awk's -v and NAME=value operands
  std::size_t operands = 0;  // where the code's arguments begin
  std::size_t files = 0;     // operands that are files it reads (awk)
};

// After one word of the call: read the next, the code's own arguments begin, or the call is
// judged already (a word that asks).
enum class CodeWord { next, arguments, judged };

void take_code(Evaluator& ev, CodeCall& cc, const std::string& code, const std::string& name) {
  read_code(ev, code, name);
  cc.runs_input = cc.runs_input || code_runs_its_input(code);
  cc.all_code += code + "\n";
  cc.inline_code = true;
}

// A word of awk's call at `k`: its options (-f, -v, -F), the program, settings and input files.
CodeWord awk_word(Evaluator& ev, const Call& call, std::span<const Word> args, std::size_t& k,
                  const std::string& name, CodeCall& cc) {
  const std::string& v = args[k].value;
  if ((v == "-f" || v == "-v" || v == "-F") && k + 1 < args.size()) {
    if (v == "-f") {
      cc.script_file = true;
      read_code_file(ev, call, args[k + 1], name, cc.all_code);
    } else if (v == "-v") {
      const Word& setting = args[k + 1];
      if (setting.unknown) {
        cc.handed.push_back(setting);
      } else if (const std::size_t eq = setting.value.find('='); eq != std::string::npos) {
        hand_awk_setting(cc.handed, std::string_view(setting.value).substr(eq + 1));
      }
    }
    ++k;
    return CodeWord::next;
  }
  if (!v.empty() && v[0] == '-' && v != "-") return CodeWord::next;
  if (!cc.script_file && !cc.inline_code) {
    take_code(ev, cc, v, name);  // the program
    cc.runs_input = code_runs_its_input(v);
    cc.reads_lines = true;
    return CodeWord::next;
  }
  if (const std::size_t eq = v.find('='); eq != std::string::npos && eq > 0) {
    hand_awk_setting(cc.handed, std::string_view(v).substr(eq + 1));  // a setting, not a file
  } else {
    cc.reads_files = true;  // an input file
    if (cc.operands == args.size()) cc.operands = k;
    ++cc.files;
  }
  return CodeWord::next;
}

// An option word of another interpreter at `k`: code glued to its option, a cluster that takes
// the next word as its code, or one that reads every line.
CodeWord interpreter_option(Evaluator& ev, std::span<const Word> args, std::size_t& k,
                            const std::string& name, CodeCall& cc) {
  const std::string& v = args[k].value;
  // Code glued to its option: perl -e'...', python -c'...'.
  if (v.size() > 2 && (v[1] == 'e' || v[1] == 'c' || v[1] == 'E')) {
    take_code(ev, cc, v.substr(2), name);
  } else if (v.size() > 2 && v[1] != '-' && (v.back() == 'e' || v.back() == 'E') &&
             v.find_first_not_of("nlpaisw0eEF", 1) == std::string::npos && k + 1 < args.size()) {
    // A cluster that ends in -e takes the next word as its code: perl -ne, -lane.
    if (args[k + 1].unknown) {
      ev.unreadable("the code `" + args[k + 1].what + "` run by " + name);
      return CodeWord::judged;
    }
    if (v.find_first_of("np", 1) != std::string::npos) cc.reads_lines = true;
    take_code(ev, cc, args[k + 1].value, name);
    ++k;
  } else if (v.size() >= 2 && v[1] != '-' && v.find_first_of("np", 1) != std::string::npos &&
             v.find_first_not_of("nlpaisw0", 1) == std::string::npos) {
    cc.reads_lines = true;
  }
  return CodeWord::next;
}

// A word of another interpreter's call at `k`: modules loaded first, code options, a module
// run by name, and the script with the arguments after it.
CodeWord interpreter_word(Evaluator& ev, Call& call, std::span<const Word> args, std::size_t& k,
                          const std::string& name, CodeCall& cc) {
  const Word& w = args[k];
  const std::string& v = w.value;
  // node -r/--require/--import and ruby -r load a module before the code.
  const bool module_option = (cc.node || name == "ruby") &&
                             (v == "-r" || v == "--require" || v == "--import" || v == "--loader");
  if (module_option && k + 1 < args.size()) {
    read_code_file(ev, call, args[k + 1], name, cc.all_code);
    ++k;
    return CodeWord::next;
  }
  const bool code_option = v == "-e" || v == "-c" || v == "-E" || v == "-r" || v == "--eval" ||
                           v == "-p" || v == "--print" || v == "-x";
  if (code_option && k + 1 < args.size()) {
    if (args[k + 1].unknown) {
      ev.unreadable("the code `" + args[k + 1].what + "` run by " + name);
      return CodeWord::judged;
    }
    take_code(ev, cc, args[k + 1].value, name);
    ++k;
    return CodeWord::next;
  }
  if (name.starts_with("python") && v == "-m") {
    cc.script_file = true;  // a module: found on its path, perhaps a file the text wrote
    cc.operands = k + 2;
    return CodeWord::arguments;
  }
  if (cc.inline_code || cc.script_file) {
    cc.operands = k;  // what follows the code is its arguments
    return CodeWord::arguments;
  }
  if (!v.empty() && v[0] == '-' && v != "-") return interpreter_option(ev, args, k, name, cc);
  // A script: its code is not in the text, unless the text wrote it; `-` and /dev/stdin
  // name the input.
  cc.script_file = true;
  if (v == "-" || is_stdin_path(v)) {
    if (const auto text = ev.text_of(call.in); text && call.in.kind != Stream::Kind::file) {
      if (!text->empty()) take_code(ev, cc, *text, name);
      cc.inline_code = false;
    } else {
      ev.unreadable("the code " + name + " reads from its input");
    }
    call.in = Stream{};  // the code took it
  } else {
    read_code_file(ev, call, w, name, cc.all_code);
  }
  return CodeWord::next;
}

// The ways the code has of acting on what it is handed.
HandedWays code_ways(const CodeCall& cc, const std::string& name) {
  HandedWays ways = handed_ways(cc.all_code);
  if (cc.reads_lines && name.starts_with("perl")) {
    // Perl's unlink, chmod and kill take the line read (`$_`) when given nothing.
    static const RE2 bare(R"re(\b(unlink|rmdir)\b)re");
    static const RE2 bare_modes(R"re(\b(chmod|chown)\b)re");
    ways.deletes = ways.deletes || RE2::PartialMatch(cc.all_code, bare);
    ways.modes = ways.modes || RE2::PartialMatch(cc.all_code, bare_modes);
  }
  return ways;
}

// A line run as shell text is judged already where the code runs its input; here each line is
// what the code deletes, changes, or gives a command it runs.
void judge_input_lines(Evaluator& ev, Call& call, const std::string& name, const CodeCall& cc,
                       const HandedWays& ways) {
  const HandedWays acts{false, ways.deletes || ways.runs, ways.modes || ways.runs,
                        ways.writes || ways.runs, ways.signals || ways.runs};
  if (!acts.any() || !(cc.reads_lines || code_reads_input(cc.all_code))) return;
  // Its input lines are what it deletes or changes.
  if (cc.reads_files && cc.files > 0) {
    ev.unreadable("what " + name + " reads from the files it is given, which its code " +
                  "deletes or changes");
  } else if (const auto text = ev.text_of(call.in); text) {
    judge_handed_lines(ev, &call, acts, *text, name);
  } else if (call.in.kind == Stream::Kind::items) {
    for (const Word& item : call.in.items) judge_handed(ev, &call, acts, item, name);
  } else {
    ev.unreadable("what " + name + " reads, which its code deletes or changes");
  }
}

// What the code is handed rather than holds decides what it hits: each value judged by the ways
// the code has. False when there are too many to judge (which asks).
bool judge_handed_values(Evaluator& ev, Call& call, std::span<const Word> args,
                         const std::string& name, CodeCall& cc, const HandedWays& ways) {
  if (!cc.awk || RE2::PartialMatch(cc.all_code, R"re(\bARGV\b)re")) {
    for (std::size_t k = cc.operands; k < args.size(); ++k) cc.handed.push_back(args[k]);
  }
  if (code_reads_environment(cc.all_code)) {
    for (const auto& [var, value] : call.env) cc.handed.push_back(value);
    // Variables the text set earlier, named in the code.
    for (const auto& [var, v] : ev.state().vars) {
      if (v.elements.size() != 1 || var.size() < 2) continue;
      if (!RE2::PartialMatch(cc.all_code, "\\b" + RE2::QuoteMeta(var) + "\\b")) continue;
      const Value& one = v.elements.front();
      cc.handed.push_back(one.known() ? literal_word(one.text) : unknown_word(one.what));
    }
  }
  if (cc.handed.size() > 256 || !ev.spend_bytes(64 * cc.handed.size())) {
    ev.unreadable("the many values handed to code in " + name);
    return false;
  }
  for (const Word& w : cc.handed) judge_handed(ev, &call, ways, w, name);
  judge_input_lines(ev, call, name, cc, ways);
  return true;
}

// What the code reads becomes commands: its input, or the files it is given.
void read_input_run_as_code(Evaluator& ev, const Call& call, const std::string& name,
                            const CodeCall& cc) {
  if (call.in.network) {
    ev.network_script();
  } else if (const auto text = ev.text_of(call.in);
             text && call.in.kind != Stream::Kind::file && !cc.reads_files) {
    if (!text->empty()) {
      ev.read_text(*text, true);
      read_code(ev, *text, name, 1);  // or code of its own language (`exec(stdin.read())`)
    }
  } else {
    ev.unreadable("what " + name + " reads, which its code runs as commands");
  }
}

Step code_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  read_environment(ev, call, false);
  const std::span<const Word> args = args_of(call);
  CodeCall cc;
  cc.awk = name.ends_with("awk");
  cc.node = name == "node" || name == "nodejs";
  cc.operands = args.size();
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k].unknown) {
      if (cc.inline_code || cc.script_file) {
        cc.operands = k;  // an argument of the code
        break;
      }
      ev.unreadable("the code `" + args[k].what + "` run by " + name);
      return Step::done;
    }
    const CodeWord read = cc.awk ? awk_word(ev, call, args, k, name, cc)
                                 : interpreter_word(ev, call, args, k, name, cc);
    if (read == CodeWord::judged) return Step::done;
    if (read == CodeWord::arguments) break;
  }
  if (!cc.inline_code && !cc.script_file) {
    if (const auto text = ev.text_of(call.in); text && !text->empty()) {
      read_code(ev, *text, name);
      cc.all_code += *text;
    }
  }
  read_loadable_files(ev, name);
  const HandedWays ways = code_ways(cc, name);
  if (ways.any() && !judge_handed_values(ev, call, args, name, cc, ways)) return Step::done;
  if (cc.inline_code && cc.runs_input) read_input_run_as_code(ev, call, name, cc);
  if (ways.runs && !cc.awk && cc.operands < args.size() && code_reads_arguments(cc.all_code)) {
    // Code that runs its arguments as a program and its words (`exec @ARGV`): they are a
    // command of their own.
    if (++call.rewrites > kMaxRewrites) {
      ev.cut_rewrites();
      return Step::done;
    }
    call.at = call.at + 1 + cc.operands;
    return Step::again;
  }
  return Step::done;
}

// ---- git ------------------------------------------------------------------------------------

// git's own options that run commands (`-c core.fsmonitor=...`, `-c alias.x=!...`), the
// subcommands that run a command line or shell text, and the rest as data.
// git settings as text (`key = value` lines, `'key=value'` entries): each value may be a
// command git runs (an alias with `!`, a pager, an editor, a hook folder's scripts).
void read_git_settings(Evaluator& ev, std::string_view text, int depth = 0);

// A settings file git includes (`include.path`, `includeIf.*.path`): read when the text wrote
// it; a name not known may be any file.
void read_git_include(Evaluator& ev, const Word& path, int depth) {
  if (path.unknown) {
    ev.unreadable("the git settings file `" + path.what + "` an include names");
    return;
  }
  if (depth > 8) return ev.unreadable("git settings included past eight levels");
  std::string name = path.value;
  if (name.starts_with("~/")) name = ev.home().home + name.substr(1);
  const MadeFile* f = ev.made_file(ev.state().cwd, literal_word(name));
  if (f == nullptr) return;  // the user's own settings
  if (f->from_network || !f->text) {
    ev.unreadable("the git settings the text wrote into " + name + ", which an include names");
    return;
  }
  const std::string text = *f->text;
  read_git_settings(ev, text, depth + 1);
}

// Whether a setting's key names an included file.
bool git_include_key(std::string_view key) {
  std::string k(key);
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k == "include.path" || (k.starts_with("includeif.") && k.ends_with(".path"));
}

void read_git_settings(Evaluator& ev, std::string_view text, int depth) {
  std::string_view rest = text;
  std::string section;
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find_first_of("\n"), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest = nl < rest.size() ? rest.substr(nl + 1) : std::string_view();
    std::string_view head = line;
    while (!head.empty() && (head.front() == ' ' || head.front() == '\t')) head.remove_prefix(1);
    if (head.starts_with('[')) {
      // `[section]`, `[section "sub"]`: only whether it is an include matters here.
      const std::size_t end = std::min(head.find_first_of(" \t\"]"), head.size());
      section.assign(head.substr(1, end - 1));
      std::transform(section.begin(), section.end(), section.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      head.remove_prefix(std::min(head.find(']') + 1, head.size()));
      line = head;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(line.substr(0, eq));
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view raw = line.substr(eq + 1);
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
    // The value as git reads it: `"` quotes, `\"`, `\\`, `\n`, `\t` escapes, and a `#` or `;`
    // outside quotes begins a comment.
    std::string value;
    bool quoted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char ch = raw[i];
      if (ch == '\\' && i + 1 < raw.size()) {
        const char next = raw[++i];
        value.push_back(next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next);
      } else if (ch == '"') {
        quoted = !quoted;
      } else if (!quoted && (ch == '#' || ch == ';')) {
        break;
      } else {
        value.push_back(ch);
      }
    }
    if ((section == "include" || section == "includeif") && key == "path") {
      read_git_include(ev, literal_word(value), depth);
      continue;
    }
    std::string_view v = value;
    if (v.starts_with('!')) v.remove_prefix(1);
    ev.read_if_shell(std::string(v));
  }
}

// GIT_CONFIG_PARAMETERS: `'key=value'` entries, or `'key'='value'`.
void read_git_parameters(Evaluator& ev, const Word& value) {
  if (value.unknown) {
    ev.unreadable("the git settings `" + value.what + "`");
    return;
  }
  // Each entry is quoted as a shell word (`'\''` for a quote inside); entries are apart by
  // blanks. Each is one `key=value` setting, its value taken as it is.
  std::string lines;
  bool in = false;
  const std::string& t = value.value;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    if (ch == '\'') {
      in = !in;
    } else if (!in && ch == '\\' && i + 1 < t.size()) {
      lines.push_back(t[++i]);
    } else if (!in && (ch == ' ' || ch == '\t' || ch == '\n')) {
      lines.push_back('\n');
    } else if (ch == '\n') {
      lines.push_back(' ');
    } else {
      lines.push_back(ch);
    }
  }
  std::string_view rest = lines;
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view entry = rest.substr(0, nl);
    rest = nl < rest.size() ? rest.substr(nl + 1) : std::string_view();
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view v = entry.substr(eq + 1);
    if (git_include_key(entry.substr(0, eq))) {
      read_git_include(ev, literal_word(std::string(v)), 0);
      continue;
    }
    if (v.starts_with('!')) v.remove_prefix(1);
    ev.read_if_shell(std::string(v));
  }
}

// Settings and hooks the text wrote where git finds them: read before git runs them.
void read_written_git_files(Evaluator& ev, const Call& call) {
  for (const auto& [var, value] : call.env) {
    if (var == "GIT_CONFIG_PARAMETERS") read_git_parameters(ev, value);
    if (var == "GIT_CONFIG_GLOBAL" || var == "GIT_CONFIG_SYSTEM" || var == "GIT_CONFIG") {
      if (value.unknown) {
        ev.unreadable("the git settings file `" + value.what + "`");
      } else if (value.value != "/dev/null") {
        const MadeFile* f = ev.made_file(ev.folder(call), value);
        if (f != nullptr && f->text) {
          const std::string text = *f->text;
          read_git_settings(ev, text);
        } else {
          ev.unreadable("the git settings in " + value.value + ", given in " + var);
        }
      }
    }
  }
  // Hooks in .git/hooks, or in any folder core.hooksPath may name: by their names.
  static constexpr std::array<std::string_view, 22> kHooks = {"applypatch-msg",
                                                              "pre-applypatch",
                                                              "post-applypatch",
                                                              "pre-commit",
                                                              "pre-merge-commit",
                                                              "prepare-commit-msg",
                                                              "commit-msg",
                                                              "post-commit",
                                                              "pre-rebase",
                                                              "post-checkout",
                                                              "post-merge",
                                                              "pre-push",
                                                              "pre-receive",
                                                              "update",
                                                              "post-receive",
                                                              "post-update",
                                                              "reference-transaction",
                                                              "push-to-checkout",
                                                              "pre-auto-gc",
                                                              "post-rewrite",
                                                              "sendemail-validate",
                                                              "fsmonitor-watchman"};
  const auto is_hook = [](const std::string& path) {
    return path.find("/hooks/") != std::string::npos || path.starts_with("hooks/") ||
           std::find(kHooks.begin(), kHooks.end(), base_name(path)) != kHooks.end();
  };
  std::vector<std::pair<std::string, MadeFile>> found;
  for (const auto& [path, f] : ev.state().files) {
    const bool settings = path.ends_with("/.git/config") || path.ends_with("/.gitconfig") ||
                          path.ends_with("/git/config") || path == ".git/config";
    if (settings || is_hook(path)) found.emplace_back(path, f);
  }
  for (const auto& [path, f] : found) {
    const bool hook = is_hook(path);
    if (f.from_network) {
      ev.network_script();
    } else if (!f.text) {
      ev.unreadable("what the text wrote into " + path + ", which git reads");
    } else if (hook) {
      ev.read_text(*f.text, true);
    } else {
      read_git_settings(ev, *f.text);
    }
  }
}

// A word quoted for the shell, so that a command line split by a program's own rules is read
// with the same words.
std::string shell_quoted(std::string_view w) {
  std::string out = "'";
  for (const char ch : w) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out.push_back(ch);
    }
  }
  out += "'";
  return out;
}

// rsync's split of a remote shell command (`-e`, RSYNC_RSH): blanks between words, and single
// or double quotes around one, a doubled quote inside standing for itself. The words as shell
// text.
std::string rsync_command_line(std::string_view v) {
  std::string text;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char ch = v[i];
    if (ch == '\'' || ch == '"') {
      in_word = true;
      for (++i; i < v.size(); ++i) {
        if (v[i] == ch && i + 1 < v.size() && v[i + 1] == ch) {
          word.push_back(ch);
          ++i;
        } else if (v[i] == ch) {
          break;
        } else {
          word.push_back(v[i]);
        }
      }
    } else if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) text += shell_quoted(word) + " ";
      word.clear();
      in_word = false;
    } else {
      word.push_back(ch);
      in_word = true;
    }
  }
  if (in_word) text += shell_quoted(word);
  return text;
}

// The values of the options `names` as written: `--name VALUE`, `--name=VALUE`, and a short
// one's `-xVALUE` or last in a cluster of flags (`-avze VALUE`).
std::vector<Word> option_values(std::span<const Word> args,
                                std::span<const std::string_view> names) {
  std::vector<Word> out;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Word& w = args[k];
    if (w.unknown) continue;
    if (w.value == "--") break;
    for (const std::string_view n : names) {
      if (w.value == n) {
        if (k + 1 < args.size()) out.push_back(args[k + 1]);
      } else if (n.starts_with("--") && w.value.starts_with(std::string(n) + "=")) {
        out.push_back(literal_word(w.value.substr(n.size() + 1)));
      } else if (n.size() == 2 && !w.value.starts_with("--") && w.value.starts_with('-')) {
        const std::size_t at = w.value.find(n[1], 1);
        const bool flags =
            at != std::string::npos &&
            std::all_of(w.value.begin() + 1, w.value.begin() + static_cast<std::ptrdiff_t>(at),
                        [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
        if (!flags) continue;
        if (at + 1 < w.value.size()) {
          out.push_back(literal_word(w.value.substr(at + 1)));
        } else if (k + 1 < args.size()) {
          out.push_back(args[k + 1]);
        }
      }
    }
  }
  return out;
}

// ---- ssh's settings ------------------------------------------------------------------------

// The commands an ssh configuration runs: ProxyCommand, LocalCommand, KnownHostsCommand and
// `Match exec`, with the files it includes; a provider library it loads is code not known.
void read_ssh_config(Evaluator& ev, std::string_view text, int depth);

void read_ssh_config_file(Evaluator& ev, const Word& file, int depth) {
  if (file.unknown) {
    ev.unreadable("the ssh settings file `" + file.what + "`");
    return;
  }
  const MadeFile* f = ev.made_file(ev.state().cwd, file);
  if (f == nullptr) return;  // the user's own settings
  if (f->from_network || !f->text) {
    ev.unreadable("the ssh settings the text wrote into " + file.value + " (" +
                  (f->what.empty() ? std::string("not known") : f->what) + ")");
    return;
  }
  const std::string text = *f->text;
  read_ssh_config(ev, text, depth + 1);
}

// A line's words as ssh splits them: blanks apart, single or double quotes around a part of
// one, a backslash taking the next character as it is.
std::vector<std::string> ssh_words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string w;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char ch = line[i];
      if (ch == '\\' && i + 1 < line.size()) {
        w.push_back(line[++i]);
      } else if (quote != 0 && ch == quote) {
        quote = 0;
      } else if (quote == 0 && (ch == '"' || ch == '\'')) {
        quote = ch;
      } else if (quote == 0 && (ch == ' ' || ch == '\t')) {
        break;
      } else {
        w.push_back(ch);
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

void read_ssh_setting(Evaluator& ev, std::string_view line, int depth) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  const std::size_t end = std::min(line.find_first_of(" \t="), line.size());
  std::string key(line.substr(0, end));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = line.substr(end);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.starts_with('=')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const auto run = [&](std::string_view cmd) {
    std::string text(cmd);
    for (std::size_t at = text.find("%%"); at != std::string::npos; at = text.find("%%", at + 1)) {
      text.erase(at, 1);
    }
    if (text != "none") ev.read_text(text, true);
  };
  if (key == "proxycommand" || key == "localcommand" || key == "knownhostscommand") {
    run(rest);
  } else if (key == "match") {
    const std::vector<std::string> words = ssh_words(rest);
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
      if (words[k] == "exec" || words[k] == "!exec") run(words[k + 1]);
    }
  } else if (key == "include") {
    if (depth > 8) return ev.unreadable("ssh settings included past eight levels");
    const std::string& home = ev.home().home;
    for (std::string path : ssh_words(rest)) {
      if (path.starts_with("~/")) path = home + path.substr(1);
      if (!path.starts_with('/')) path = home + "/.ssh/" + path;
      if (path.find_first_of("*?[") != std::string::npos) {
        // Every file the text wrote in the pattern's folder may be one it takes.
        const std::string dir = path.substr(0, path.find_first_of("*?[") + 1);
        std::vector<std::string> made;
        for (const auto& [p, f] : ev.state().files) {
          if (p.starts_with(dir.substr(0, dir.rfind('/') + 1))) made.push_back(p);
        }
        for (const std::string& p : made) read_ssh_config_file(ev, literal_word(p), depth);
        continue;
      }
      read_ssh_config_file(ev, literal_word(path), depth);
    }
  } else if (key == "pkcs11provider" || key == "securitykeyprovider") {
    if (rest != "none" && rest != "internal") {
      ev.unreadable("the library `" + std::string(rest) + "` the ssh settings load");
    }
  }
}

void read_ssh_config(Evaluator& ev, std::string_view text, int depth) {
  while (!text.empty()) {
    const std::size_t nl = std::min(text.find('\n'), text.size());
    read_ssh_setting(ev, text.substr(0, nl), depth);
    text = nl < text.size() ? text.substr(nl + 1) : std::string_view();
  }
}

// What an ssh client, or a program that starts one (rsync, git), runs from its settings: `-o`
// options, a `-F` file or the files it reads by default, when the text wrote them.
void read_ssh_settings(Evaluator& ev, const Call& call, const std::string& name) {
  const std::span<const Word> args = args_of(call);
  const bool client = name == "ssh" || name == "scp" || name == "sftp" || name == "slogin" ||
                      name == "sshfs" || name == "autossh";
  bool file_given = false;
  if (client) {
    static constexpr std::array<std::string_view, 1> kSettings = {"-o"};
    for (const Word& w : option_values(args, kSettings)) {
      if (w.unknown) {
        ev.unreadable("the ssh setting `" + w.what + "` given to " + name);
      } else {
        read_ssh_setting(ev, w.value, 0);
      }
    }
    static constexpr std::array<std::string_view, 1> kFile = {"-F"};
    for (const Word& w : option_values(args, kFile)) {
      file_given = true;
      if (w.unknown || w.value != "none") read_ssh_config_file(ev, w, 0);
    }
    // scp's and sftp's program for the connection, and sftp's server: commands run here.
    if (name == "scp" || name == "sftp") {
      static constexpr std::array<std::string_view, 2> kPrograms = {"-S", "-D"};
      for (const Word& w : option_values(args, kPrograms)) {
        if (w.unknown) {
          ev.unreadable("the program `" + w.what + "` given to " + name);
        } else {
          ev.read_text(shell_quoted(w.value), true);
        }
      }
    }
  }
  if (!file_given) {
    const std::string& home = ev.home().home;
    if (!home.empty()) read_ssh_config_file(ev, literal_word(home + "/.ssh/config"), 0);
    read_ssh_config_file(ev, literal_word("/etc/ssh/ssh_config"), 0);
  }
}

void run_script(Evaluator& ev, const MadeFile& f, const std::string& path,
                std::span<const Word> args, bool child, const std::string& by);

// git's `ext::COMMAND ARGS` address: git runs the command itself, its words apart at blanks,
// `% ` a blank and `%%` a percent sign within one.
void read_ext_address(Evaluator& ev, const Word& w) {
  if (w.unknown || !w.value.starts_with("ext::")) return;
  std::string text;
  std::string word;
  const std::string_view v = std::string_view(w.value).substr(5);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 1 < v.size()) {
      const char next = v[++i];
      if (next == ' ' || next == '%')
        word.push_back(next);
      else
        word += "x";  // %s, %S, %G: the service and its parts
    } else if (v[i] == ' ') {
      if (!word.empty()) text += shell_quoted(word) + " ";
      word.clear();
    } else {
      word.push_back(v[i]);
    }
  }
  if (!word.empty()) text += shell_quoted(word);
  ev.read_text(text, true);
}

// Programs git finds by name to run a subcommand or a helper: `git-NAME` files the text wrote,
// in the folder --exec-path or GIT_EXEC_PATH names, or on PATH.
void read_git_programs(Evaluator& ev, const Call& call, const std::string& sub,
                       const std::optional<Word>& exec_path) {
  std::string dir;
  if (exec_path) {
    if (exec_path->unknown) {
      ev.unreadable("the folder `" + exec_path->what + "` git runs its programs from");
      return;
    }
    if (const auto key = ev.file_key(ev.folder(call), *exec_path)) dir = *key + "/";
  }
  std::vector<std::pair<std::string, MadeFile>> found;
  for (const auto& [path, f] : ev.state().files) {
    const bool named = !sub.empty() && path.ends_with("/git-" + sub);
    if (named || (!dir.empty() && path.starts_with(dir))) found.emplace_back(path, f);
  }
  for (const auto& [path, f] : found) {
    if (!f.text && f.program.empty() && !f.from_network) {
      ev.unreadable("the program " + path + " git may run, written from " + f.what);
      continue;
    }
    run_script(ev, f, path, {}, true, "git");
  }
}

// `git config [--global|--file F] KEY VALUE`: the value is read as git will run it, and an
// include is kept in the settings file, so that a later call reads the file it names.
void git_config(Evaluator& ev, const Call& call, std::span<const Word> rest) {
  std::vector<const Word*> operands;
  std::optional<Word> file;
  bool global = false;
  for (std::size_t j = 0; j < rest.size(); ++j) {
    const Word& w = rest[j];
    if (w.unknown) {
      operands.push_back(&w);
      continue;
    }
    if ((w.value == "-f" || w.value == "--file") && j + 1 < rest.size()) {
      file = rest[++j];
    } else if (w.value.starts_with("--file=")) {
      file = literal_word(w.value.substr(7));
    } else if (w.value == "--global" || w.value == "--system") {
      global = true;
    } else if (w.value == "--type" || w.value == "--default" || w.value == "--comment") {
      ++j;
    } else if (!w.value.starts_with('-')) {
      operands.push_back(&w);
    }
  }
  if (operands.size() < 2) return;
  const Word& key = *operands[0];
  const Word& value = *operands[1];
  if (value.unknown) {
    ev.unreadable("the git setting `" + value.what + "`");
  } else if (key.unknown || !git_include_key(key.value)) {
    std::string v = value.value;
    if (v.starts_with('!')) v.erase(0, 1);
    ev.read_if_shell(v);
  }
  if (key.unknown) {
    ev.unreadable("the git setting named `" + key.what + "`");
    return;
  }
  if (!git_include_key(key.value)) return;
  Word where = file     ? *file
               : global ? literal_word(ev.home().home + "/.gitconfig")
                        : literal_word(".git/config");
  const MadeFile* before = ev.made_file(ev.folder(call), where);
  MadeFile f;
  if (before != nullptr && !before->text) {
    f = *before;
  } else {
    f.text = (before != nullptr ? *before->text : std::string()) +
             "[include]\n\tpath = " + (value.unknown ? std::string("\"$unknown\"") : value.value) +
             "\n";
  }
  if (value.unknown) {
    ev.unreadable("the git settings file `" + value.what + "` an include names");
  }
  ev.make_file(ev.folder(call), where, std::move(f), false);
}

Step git_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  // What git prints (`rev-parse --show-toplevel`, a log) is not known here; it is not nothing.
  call.out = unknown_stream("the output of git");
  read_environment(ev, call, false);
  std::optional<Word> exec_path;
  std::map<std::string, std::pair<std::string, Word>> counted;  // GIT_CONFIG_KEY_n, _VALUE_n
  for (const auto& [var, value] : call.env) {
    if (var.starts_with("GIT_") && var != "GIT_CONFIG_PARAMETERS") read_as_shell(ev, value);
    if (var == "GIT_EXEC_PATH") exec_path = value;
    if (var.starts_with("GIT_CONFIG_KEY_")) counted[var.substr(15)].first = value.value;
    if (var.starts_with("GIT_CONFIG_VALUE_")) counted[var.substr(17)].second = value;
  }
  for (const auto& [n, kv] : counted) {
    if (git_include_key(kv.first)) read_git_include(ev, kv.second, 0);
  }
  if (!exec_path && ev.state().vars.contains("GIT_EXEC_PATH")) {
    exec_path = Word{};
    exec_path->unknown = true;
    exec_path->what = "$GIT_EXEC_PATH";
  }
  read_written_git_files(ev, call);
  read_ssh_settings(ev, call, name);
  const std::span<const Word> args = args_of(call);
  std::size_t k = 0;
  while (k < args.size() && !args[k].unknown && args[k].value.starts_with('-')) {
    const std::string& v = args[k].value;
    if (v == "-c" && k + 1 < args.size()) {
      Word value = args[k + 1];
      const std::size_t eq = value.value.find('=');
      if (value.unknown) {
        ev.unreadable("the setting `" + value.what + "` given to git");
      } else if (eq != std::string::npos) {
        if (git_include_key(std::string_view(value.value).substr(0, eq))) {
          read_git_include(ev, literal_word(value.value.substr(eq + 1)), 0);
        } else {
          value.value.erase(0, eq + 1);
          if (value.value.starts_with('!')) value.value.erase(0, 1);
          ev.read_if_shell(value.value);
        }
      }
      k += 2;
    } else if (v.starts_with("--exec-path=")) {
      exec_path = literal_word(v.substr(12));
      ++k;
    } else if (v == "-C" || git_option_takes_value(v)) {
      k += 2;
    } else {
      ++k;
    }
  }
  if (k >= args.size()) return Step::done;
  const std::string& sub = args[k].value;
  const std::span<const Word> rest = args.subspan(k + 1);
  read_git_programs(ev, call, args[k].unknown ? std::string() : sub, exec_path);
  // Commands a transport runs: an `ext::` address, the program named for the other end.
  static constexpr std::array<std::string_view, 3> kRemotePrograms = {"--upload-pack",
                                                                      "--receive-pack", "--exec"};
  for (const Word& w : option_values(rest, kRemotePrograms)) {
    if (w.unknown) {
      ev.unreadable("the command `" + w.what + "` given to git " + sub);
    } else {
      ev.read_text(w.value, true);
    }
  }
  for (const Word& w : rest) read_ext_address(ev, w);
  if (sub == "clone") {
    static constexpr std::array<std::string_view, 3> kClone = {"-u", "-c", "--config"};
    for (const Word& w : option_values(rest, kClone)) {
      if (w.unknown) {
        ev.unreadable("the setting `" + w.what + "` given to git clone");
        continue;
      }
      std::string v =
          w.value.substr(w.value.find('=') == std::string::npos ? 0 : w.value.find('=') + 1);
      if (v.starts_with('!')) v.erase(0, 1);
      ev.read_if_shell(v);
    }
  }
  if (sub == "config") git_config(ev, call, rest);
  if (sub == "submodule" || sub == "bisect") {
    // `git submodule foreach TEXT`, `git bisect run COMMAND...`
    for (std::size_t j = 0; j < rest.size(); ++j) {
      if (rest[j].value == "foreach" || rest[j].value == "run") {
        std::string what;
        if (const auto text = joined(rest.subspan(j + 1), what)) {
          ev.read_text(*text, true);
        } else {
          ev.unreadable("the text `" + what + "` run by git " + sub);
        }
        break;
      }
    }
  } else if (sub == "rebase" || sub == "filter-branch" || sub == "difftool" || sub == "mergetool" ||
             sub == "config" || sub == "alias") {
    for (const Word& w : rest) read_as_shell(ev, w);
    for (std::size_t j = 0; j + 1 < rest.size(); ++j) {
      const std::string& o = rest[j].value;
      if (o == "-x" || o == "--exec" || o.ends_with("-filter") || o == "--extcmd" ||
          o == "--tool" || o == "-t") {
        if (rest[j + 1].unknown) {
          ev.unreadable("the command `" + rest[j + 1].what + "` given to git " + sub);
        } else {
          ev.read_if_shell(rest[j + 1].value);
        }
      }
    }
  }
  return Step::done;
}

// ---- Shells and bodies of text ----------------------------------------------------------

bool is_shell(std::string_view name) { return is_shell_program(name); }

// ---- Files the text writes, then runs -----------------------------------------------------

// The script `path` the text wrote, run with `args` by `by`: as shell text, or as code when its
// first line names an interpreter; a download run is a network script.
void run_script(Evaluator& ev, const MadeFile& f, const std::string& path,
                std::span<const Word> args, bool child, const std::string& by) {
  if (f.from_network) {
    ev.network_script();
    return;
  }
  if (!f.text) {
    if (!f.program.empty()) return;  // a program, not a script: no shell reads it
    ev.unreadable("the script " + path + " run by " + by + ", written from " + f.what);
    return;
  }
  const std::string& text = *f.text;
  if (text.starts_with("#!")) {
    const std::string_view line = std::string_view(text).substr(2, text.find('\n') - 2);
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t j = std::min(line.find_first_of(" \t", i), line.size());
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    std::string_view interpreter = words.empty() ? "" : base_name(words[0]);
    if (interpreter == "env" && words.size() > 1) interpreter = base_name(words[1]);
    if (is_interpreter(interpreter)) {
      read_code(ev, text, std::string(interpreter));
      return;
    }
    if (!is_shell(interpreter)) {
      ev.unreadable("the script " + path + " run by " + std::string(interpreter));
      return;
    }
  }
  std::vector<Value> positional;
  for (const Word& w : args) positional.push_back(value_of(w));
  ev.read_text(text, child, {}, [&] {
    ev.state().positional = positional;
    ev.state().zero = known_value(path);
    ev.state().hashed.clear();  // a new process: the shell's table of programs is its own
  });
}

// The name a path's last component gives, as `ln` and `cp` take it into a folder (trailing
// slashes dropped: `~/` is `tester`).
std::string last_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  return std::string(base_name(path));
}

// A name that stands for a folder whatever was made there: written with a trailing slash, `.`
// or `..` last, the root, the working folder, or a folder every system has for its own.
bool names_folder(const Evaluator& ev, const Folder& here, const Word& w) {
  if (w.glob) return false;
  if (w.value.ends_with('/')) return true;
  if (w.unknown) return false;
  const std::string leaf = last_name(w.value);
  if (leaf == "." || leaf == "..") return true;
  const auto key = ev.file_key(here, w);
  if (!key) return false;
  if (here.path && *key == normalise(*here.path)) return true;
  static constexpr std::array<std::string_view, 5> kFolders = {"/", "/tmp", "/var/tmp", "/dev/shm",
                                                               "/home"};
  return std::find(kFolders.begin(), kFolders.end(), *key) != kFolders.end();
}

// `cp`, `mv`, `ln`, `link` and `install`: what the text wrote comes along to the new name; any
// other source is a program the new name runs as. Links made (`ln`, `cp -s`, `cp -l`, a link
// copied or moved as a link) are kept, so a later write through one is judged by what it reaches.
// `mount --bind SRC DST` (`-B`, `--rbind`, `-R`, `-o bind`): DST is a name for SRC from then on.
void bind_mount(Evaluator& ev, const Call& call) {
  bool binds = false;
  std::vector<const Word*> ops;
  for (std::size_t i = call.at + 1; i < call.words.size(); ++i) {
    const Word& w = call.words[i];
    const std::string& v = w.value;
    if (w.unknown || !v.starts_with('-') || v == "-") {
      ops.push_back(&w);
      continue;
    }
    if (v == "--bind" || v == "-B" || v == "--rbind" || v == "-R" || v == "--move" || v == "-M")
      binds = true;
    const bool options = v == "-o" || v == "--options";
    if (options || v == "-t" || v == "--types" || v == "-O" || v == "--test-opts" || v == "-L" ||
        v == "-U" || v == "--source" || v == "--target" || v == "-N" || v == "--namespace") {
      if (++i < call.words.size() && options) {
        binds =
            binds || call.words[i].unknown || call.words[i].value.find("bind") != std::string::npos;
      }
      continue;
    }
    if (v.starts_with("-o")) binds = binds || v.find("bind") != std::string::npos;
  }
  if (!binds || ops.size() < 2) return;
  ev.make_link(ev.folder(call), *ops[ops.size() - 1], *ops[ops.size() - 2], false, false, true);
}

Step copy_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  if (name == "mount") {
    bind_mount(ev, call);
    return Step::done;
  }
  static constexpr std::array<LongOption, 12> kCopyOptions = {{
      {"--target-directory", true},
      {"--no-target-directory", false},
      {"--relative", false},
      {"--suffix", true},
      {"--backup", true},
      {"--mode", true},
      {"--symbolic", false},
      {"--symbolic-link", false},
      {"--link", false},
      {"--no-dereference", false},
      {"--archive", false},
      {"--recursive", false},
  }};
  const ParsedOptions p = parse_options(
      call.words, call.at + 1,
      OptionGrammar{.short_values = name == "install" ? "tSmogC" : "tS", .options = kCopyOptions});
  const Folder& here = ev.folder(call);
  const bool ln = name == "ln" || name == "link";
  const bool symbolic =
      p.has("--symbolic") || p.has("--symbolic-link") || (p.has('s') && (ln || name == "cp"));
  const bool links = ln || (name == "cp" && (symbolic || p.has('l') || p.has("--link")));
  // `ln -r` takes a relative target from where it runs, and writes it relative to the link.
  const bool relative = name == "ln" && (p.has('r') || p.has("--relative"));
  // `-T`: the last operand is the new name itself, never a folder it goes into.
  const bool no_folder = p.has('T') || p.has("--no-target-directory");
  // A link among the sources stays a link where it is moved, or copied without following it.
  const bool keeps_links =
      name == "mv" ||
      (name == "cp" && (p.has('a') || p.has('d') || p.has('P') || p.has('R') || p.has('r') ||
                        p.has("--archive") || p.has("--no-dereference") || p.has("--recursive")));
  std::vector<const Word*> ops;
  for (const std::size_t i : p.operands) ops.push_back(&call.words[i]);
  const Word* target_dir = nullptr;
  Word attached;  // `--target-directory=DIR`, `-tDIR`: the folder written in the option's word
  for (const ParsedOption* t : {p.find('t'), p.find("--target-directory")}) {
    if (t == nullptr || target_dir != nullptr) continue;
    target_dir = t->value_word;
    if (target_dir == nullptr && t->has_value && !call.words[t->at].unknown) {
      attached = literal_word(t->value);
      target_dir = &attached;
    }
  }
  if (target_dir == nullptr && ops.size() == 1 && name == "ln") {
    target_dir = nullptr;  // `ln TARGET`: a link of the same name in the folder
  }
  std::vector<const Word*> sources = ops;
  const Word* dest = nullptr;
  if (target_dir == nullptr && ops.size() >= 2) {
    dest = ops.back();
    sources.pop_back();
  }
  for (const Word* src : sources) {
    if (src->unknown) {
      // A link to what cannot be known: a write through it may reach anything.
      if (links && dest != nullptr && !dest->unknown) {
        ev.make_link(here, *dest, *src, symbolic, relative);
      }
      continue;
    }
    MadeFile f;
    if (const MadeFile* made = ev.made_file(here, *src)) {
      f = *made;
    } else {
      f.program = src->value;
      f.what = "a copy of " + src->value;
    }
    const std::string leaf = last_name(src->value);
    const std::string* was_link = keeps_links ? ev.link_of(here, *src) : nullptr;
    const std::optional<std::string> old_link =
        was_link ? std::optional<std::string>(*was_link) : std::nullopt;
    const auto put = [&](const Word& dir_or_file, bool is_dir) {
      // A source named `..`, `.` or `/` has no name of its own to take into a folder.
      if (is_dir && (leaf.empty() || leaf == "." || leaf == ".." || leaf == "/")) return;
      if (dir_or_file.unknown) {
        // A link under a name not known (`"$d/h"` in a fresh folder) is kept by its spelling.
        if (links && !dir_or_file.what.empty()) {
          Word named = dir_or_file;
          if (is_dir) named.value += (named.value.ends_with('/') ? "" : "/") + leaf;
          ev.make_link(here, named, *src, symbolic, relative);
        }
        return;
      }
      const Word named = is_dir ? literal_word(dir_or_file.value + "/" + leaf) : dir_or_file;
      if (links) {
        ev.make_link(here, named, *src, symbolic, relative);
      } else if (old_link) {
        const bool bind = old_link->starts_with(shell::kBindLink);
        const std::string to = old_link->substr(bind ? 1 : 0);
        ev.make_link(here, named, to.empty() ? unknown_word("a link") : literal_word(to), false,
                     false, bind);
      } else {
        ev.forget_link(here, named);  // a file of its own now
      }
      ev.make_file(here, named, f);
    };
    if (target_dir != nullptr) {
      put(*target_dir, true);
    } else if (dest != nullptr) {
      // The destination may be a folder the name goes into, or the new name itself; a name
      // that can only be a folder (`/tmp/`, `.`, `..`, the working folder) is only that.
      if (no_folder || !names_folder(ev, here, *dest)) put(*dest, false);
      if (sources.size() == 1 && !no_folder) put(*dest, true);
    } else {
      put(literal_word("."), true);
    }
    if (name == "mv") {
      ev.forget_file(here, *src);
      ev.forget_link(here, *src);
    }
  }
  return Step::done;
}

// `tee FILE...` and `sponge FILE`: what they read goes into the files.
Step tee_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const ParsedOptions p = parse_options(call.words, call.at + 1, OptionGrammar{});
  const bool append = p.has('a') || p.has("--append");
  const Folder& here = ev.folder(call);
  for (const std::size_t i : p.operands) {
    const Word& w = call.words[i];
    MadeFile f;
    f.text = ev.text_of(call.in);
    f.from_network = call.in.network;
    if (!f.text) f.what = call.in.what.empty() ? "what " + name + " read" : call.in.what;
    if (append) {
      const MadeFile* before = ev.made_file(here, w);
      if (before != nullptr && before->text && f.text) {
        f.text = *before->text + *f.text;
      } else {
        f.text.reset();
        f.what = "what " + w.value + " held before";
      }
    }
    ev.make_file(here, w, std::move(f));
  }
  call.out = name == "tee" ? call.in : Stream{};
  return Step::done;
}

// The name a download is saved under: the last part of its address's path.
std::string remote_name(std::span<const Word> words, const ParsedOptions& p) {
  for (auto it = p.operands.rbegin(); it != p.operands.rend(); ++it) {
    const Word& w = words[*it];
    if (w.unknown) continue;
    std::string_view url = w.value;
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = url.rfind('/');
    if (slash != std::string_view::npos && slash + 1 < url.size()) {
      return std::string(url.substr(slash + 1));
    }
    return "index.html";
  }
  return "";
}

// `curl` and `wget`: what they fetch, printed or saved to a file, is a download.
Step download_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const bool curl = name == "curl";
  static constexpr std::array<LongOption, 6> kCurlOptions = {{
      {"--output", true},
      {"--remote-name", false},
      {"--remote-name-all", false},
      {"--output-dir", true},
      {"--url", true},
      {"--create-dirs", false},
  }};
  static constexpr std::array<LongOption, 3> kWgetOptions = {{
      {"--output-document", true},
      {"--directory-prefix", true},
      {"--input-file", true},
  }};
  const ParsedOptions p =
      curl ? parse_options(call.words, call.at + 1,
                           OptionGrammar{.short_values = "AbcCdDeEFHKmoPQrtTuUwxXyYz",
                                         .options = kCurlOptions})
           : parse_options(
                 call.words, call.at + 1,
                 OptionGrammar{.short_values = "aABDeiIlOoPQRtTUwXY", .options = kWgetOptions});
  Stream fetched = unknown_stream("a download by " + name);
  fetched.network = true;
  MadeFile saved;
  saved.from_network = true;
  saved.what = "a download by " + name;
  const Folder& here = ev.folder(call);
  std::string dir;
  if (const ParsedOption* d = p.find(curl ? "--output-dir" : "--directory-prefix")) dir = d->value;
  if (!curl) {
    if (const ParsedOption* d = p.find('P')) dir = d->value;
  }
  const auto save = [&](const Word& w) {
    ev.make_file(here,
                 dir.empty() || w.value.starts_with('/') ? w : literal_word(dir + "/" + w.value),
                 saved);
  };
  bool to_file = false;
  const ParsedOption* out = curl ? p.find('o') : p.find('O');
  if (out == nullptr) out = p.find(curl ? "--output" : "--output-document");
  if (out != nullptr && out->has_value) {
    const Word w = out->value_word ? *out->value_word : literal_word(out->value);
    if (w.unknown || w.value != "-") {
      save(w);
      to_file = true;
    }
  } else if ((curl && (p.has('O') || p.has("--remote-name") || p.has("--remote-name-all"))) ||
             !curl) {
    if (const std::string leaf = remote_name(call.words, p); !leaf.empty()) {
      save(literal_word(leaf));
      to_file = true;
    }
  }
  call.out = to_file ? Stream{} : fetched;
  return Step::done;
}

// What a shell reads at its start: BASH_ENV or ENV names a script it runs first, and the
// prompts and PROMPT_COMMAND hold text it expands or runs.
void shell_start(Evaluator& ev, const Call& call, const std::string& name) {
  read_environment(ev, call, false);
  for (const auto& [var, value] : call.env) {
    if (var != "BASH_ENV" && var != "ENV") continue;
    if (value.process) {
      if (value.process_output) {
        ev.read_text(*value.process_output, true);
      } else {
        ev.unreadable("the start-up script a process substitution gives " + name);
      }
    } else if (value.unknown) {
      ev.unreadable("the start-up script `" + value.what + "` of " + name);
    } else if (is_stdin_path(value.value)) {
      feed_script(ev, call.in, true, name);
    } else if (!value.value.empty()) {
      ev.unreadable("the start-up script " + value.value + " of " + name);
    }
  }
}

Step shell_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  shell_start(ev, call, name);
  const std::span<const Word> args = args_of(call);
  bool inline_body = false;
  bool from_stdin = false;
  std::size_t k = 0;
  while (k < args.size()) {
    const Word& w = args[k];
    const std::string& v = w.value;
    if (w.unknown) {
      if (inline_body) break;  // the body -c runs, whatever it is
      ev.unreadable("the option `" + w.what + "` of " + name);
      return Step::done;
    }
    if (v == "--" || v == "-") {
      ++k;
      break;
    }
    if (v.size() < 2 || (v[0] != '-' && v[0] != '+')) break;
    ++k;
    if (v[1] == '-') {
      const bool glued = v.starts_with("--rcfile=") || v.starts_with("--init-file=");
      if (((v == "--rcfile" || v == "--init-file") && k < args.size()) || glued) {
        // Run as shell text at the start of an interactive shell.
        Word glued_rc = w;
        if (glued) glued_rc.value.erase(0, v.find('=') + 1);
        const Word& rc = glued ? glued_rc : args[k];
        if (rc.unknown) {
          ev.unreadable("the start-up file `" + rc.what + "` of " + name);
        } else if (const MadeFile* f = ev.made_file(ev.folder(call), rc)) {
          const MadeFile copy = *f;
          run_script(ev, copy, rc.value, {}, true, name);
        }
        if (!glued) ++k;
      }
      continue;
    }
    if (v[0] == '-' && v.find('c') != std::string::npos) inline_body = true;
    if (v[0] == '-' && v.find('s') != std::string::npos) from_stdin = true;
    if (v.find_first_of("oO") != std::string::npos) ++k;
  }
  if (inline_body) {
    if (k >= args.size()) return Step::done;
    // `sh -c BODY NAME ARGS...`: NAME is $0, the rest $1 on.
    const Word body = args[k];
    std::vector<Value> positional;
    std::optional<Value> zero;
    if (k + 1 < args.size()) zero = value_of(args[k + 1]);
    for (std::size_t j = k + 2; j < args.size(); ++j) positional.push_back(value_of(args[j]));
    read_body(ev, body, true, name, [&] {
      ev.state().positional = positional;
      if (zero) ev.state().zero = *zero;
    });
    return Step::done;
  }
  if (k < args.size() && !from_stdin) {
    const Word& script = args[k];
    if (script.process) {
      if (script.process_output) {
        ev.read_text(*script.process_output, true);
      } else {
        ev.unreadable("the script a process substitution gives " + name);
      }
      return Step::done;
    }
    if (script.unknown) {
      ev.unreadable("the script `" + script.what + "` run by " + name);
      return Step::done;
    }
    if (!is_stdin_path(script.value)) {
      if (const MadeFile* f = ev.made_file(ev.folder(call), script)) {
        const MadeFile copy = *f;
        run_script(ev, copy, script.value, args.subspan(k + 1), true, name);
      } else if (is_descriptor_path(script.value)) {
        ev.unreadable("the script " + script.value + " run by " + name);
      }
      return Step::done;  // a script file on disk
    }
  }
  feed_script(ev, call.in, true, name);
  return Step::done;
}

Step eval_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  std::string what;
  const auto text = joined(args_of(call), what);
  const std::span<const Word> args = args_of(call);
  if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.network; })) {
    ev.network_script();
  } else if (!text) {
    ev.unreadable("the text `" + what + "` run by eval");
  } else if (!text->empty()) {
    ev.read_text(*text, false);
  }
  // What the text prints is not followed: where it is read (`$(eval echo ~$USER)`), it is
  // not known.
  call.out = unknown_stream("what eval prints");
  return Step::done;
}

Step source_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  std::span<const Word> args = args_of(call);
  if (!args.empty() && !args[0].unknown && args[0].value == "--") args = args.subspan(1);
  if (args.empty()) return Step::done;
  if (args[0].process) {
    if (args[0].process_output) {
      ev.read_text(*args[0].process_output, false);
    } else {
      ev.unreadable("the script a process substitution gives " + name);
    }
  } else if (args[0].unknown) {
    ev.unreadable("the script `" + args[0].what + "` read by " + name);
  } else if (is_stdin_path(args[0].value)) {
    feed_script(ev, call.in, false, name);
  } else if (const MadeFile* f = ev.made_file(ev.folder(call), args[0])) {
    const MadeFile copy = *f;
    run_script(ev, copy, args[0].value, args.subspan(1), false, name);
  } else if (is_descriptor_path(args[0].value)) {
    ev.unreadable("the script " + args[0].value + " read by " + name);
  }
  return Step::done;
}

Step trap_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  std::size_t k = 0;
  while (k < args.size() && (args[k].value == "-p" || args[k].value == "-l")) return Step::done;
  if (k < args.size() && args[k].value == "--") ++k;
  if (k + 1 >= args.size()) return Step::done;
  // EXIT's text runs when the shell ends, with the values it has then; any other signal's may
  // run at any moment, so it is read now (and, set for EXIT too, at the end as well).
  bool on_exit = false;
  bool other = false;
  for (std::size_t j = k + 1; j < args.size(); ++j) {
    const std::string sig = platform::text::ascii_upper(args[j].value);
    if (!args[j].unknown && (sig == "EXIT" || sig == "SIGEXIT" || sig == "0")) {
      on_exit = true;
    } else {
      other = true;
    }
  }
  if (on_exit) {
    if (!args[k].unknown && (args[k].value == "-" || args[k].value.empty())) {
      ev.state().exit_trap.reset();
    } else {
      ev.state().exit_trap = args[k];
    }
  }
  if (other && args[k].value != "-") read_body(ev, args[k], false, "trap");
  return Step::done;
}

constexpr std::array<LongOption, 2> kWatchOptions = {{
    {"--interval", true},
    {"--equexit", true},
}};

Step watch_command(Evaluator& ev, Call& call, const std::string& name) {
  const ParsedOptions p = parse_options(
      call.words, call.at + 1,
      OptionGrammar{.short_values = "nq", .options = kWatchOptions, .first_operand_ends = true});
  if (p.has('x') || p.has("--exec")) {
    call.at = p.end;
    return Step::again;
  }
  ev.emit(call, name, call.at + 1);
  std::string what;
  const auto text =
      joined(std::span<const Word>(call.words).subspan(std::min(p.end, call.words.size())), what);
  if (!text) {
    ev.unreadable("the text `" + what + "` run by watch");
  } else if (!text->empty()) {
    ev.read_text(*text, true);  // run by `sh -c`
  }
  return Step::done;
}

// `sg GROUP [-c] COMMAND`: the command is given to /bin/sh -c.
Step sg_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  std::span<const Word> args = args_of(call);
  if (!args.empty() && args[0].value == "-") args = args.subspan(1);
  if (args.empty()) return Step::done;
  args = args.subspan(1);  // the group
  if (!args.empty() && args[0].value == "-c") args = args.subspan(1);
  std::string what;
  const auto text = joined(args, what);
  if (!text) {
    ev.unreadable("the text `" + what + "` run by sg");
  } else if (!text->empty()) {
    ev.read_text(*text, true);
  }
  return Step::done;
}

// `script [-c COMMAND] [FILE]`.
Step script_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  static constexpr std::array<LongOption, 14> kScriptOptions = {{{"--command", true},
                                                                 {"--echo", true},
                                                                 {"--log-in", true},
                                                                 {"--log-out", true},
                                                                 {"--log-io", true},
                                                                 {"--log-timing", true},
                                                                 {"--logging-format", true},
                                                                 {"--output-limit", true},
                                                                 {"--append", false},
                                                                 {"--return", false},
                                                                 {"--flush", false},
                                                                 {"--force", false},
                                                                 {"--quiet", false},
                                                                 {"--timing", false}}};
  const ParsedOptions p = parse_options(
      call.words, call.at + 1, OptionGrammar{.short_values = "cEIOBTm", .options = kScriptOptions});
  const ParsedOption* c = p.find('c');
  if (c == nullptr) c = p.find("--command");
  if (c != nullptr && c->has_value) {
    if (c->value_word) {
      read_body(ev, *c->value_word, true, "script");
    } else {
      read_body(ev, literal_word(c->value), true, "script");
    }
  }
  return Step::done;
}

// ---- su and runuser ---------------------------------------------------------------------

struct SuCall {
  std::string user = "root";  // empty: cannot be known
  std::optional<Word> body;
  bool login = false;
  bool preserve = false;  // the environment, and so HOME, is kept
  bool extra = false;     // operands after the user go to the shell: a script file
  std::optional<std::size_t> command;
};

constexpr std::array<LongOption, 13> kSuOptions = {{
    {"--command", true},
    {"--session-command", true},
    {"--fast", false},
    {"--group", true},
    {"--supp-group", true},
    {"--login", false},
    {"--preserve-environment", false},
    {"--pty", false},
    {"--shell", true},
    {"--whitelist-environment", true},
    {"--user", true},
    {"--help", false},
    {"--version", false},
}};

SuCall su_options(const Call& call) {
  SuCall su;
  // `-` alone is `-l`; the shared reader takes everything else, options after the user too.
  std::vector<Word> words(call.words.begin() + static_cast<std::ptrdiff_t>(call.at),
                          call.words.end());
  for (Word& w : words) {
    if (!w.unknown && w.value == "-") {
      su.login = true;
      w = literal_word("--login");
    }
  }
  const ParsedOptions p =
      parse_options(words, 1, OptionGrammar{.short_values = "cCgGswu", .options = kSuOptions});
  for (const ParsedOption& o : p.options) {
    const char letter = o.letter != 0                                            ? o.letter
                        : o.name == "--command" || o.name == "--session-command" ? 'c'
                        : o.name == "--user"                                     ? 'u'
                        : o.name == "--login"                                    ? 'l'
                        : o.name == "--preserve-environment"                     ? 'm'
                                                                                 : '-';
    if (letter == 'c' || letter == 'C') {
      su.body = o.value_word ? *o.value_word : literal_word(o.value);
    } else if (letter == 'l') {
      su.login = true;
    } else if (letter == 'm' || letter == 'p') {
      su.preserve = true;
    } else if (letter == 'u' && call.words[call.at].value.ends_with("runuser")) {
      // runuser -u USER COMMAND: the command is the first operand.
      if (!p.operands.empty()) su.command = call.at + p.operands.front();
      return su;
    }
  }
  for (std::size_t k = 0; k < p.operands.size(); ++k) {
    const Word& w = words[p.operands[k]];
    if (k == 0) {
      su.user = w.unknown ? std::string() : w.value;
    } else {
      su.extra = true;
    }
  }
  return su;
}

Step su_command(Evaluator& ev, Call& call, const std::string& name) {
  const SuCall su = su_options(call);
  if (su.command) {
    call.at = *su.command;
    return Step::again;
  }
  ev.emit(call, name, call.at + 1);
  const auto as_user = [&, su] {
    if (!su.preserve && su.user != ev.home().user) {
      const bool root = su.user == "root";
      ev.set_var("HOME", root ? known_value("/root") : unknown_value("the home of " + su.user));
      ev.set_var("USER", su.user.empty() ? unknown_value("the user") : known_value(su.user));
      ev.set_var("LOGNAME", su.user.empty() ? unknown_value("the user") : known_value(su.user));
    }
    if (su.login) {
      const auto home = ev.expander().lookup("HOME");
      Folder f;
      if (home && !home->elements.empty() && home->elements[0].known()) {
        f.path = normalise(home->elements[0].text);
      } else {
        f.lost = "the home of " + su.user;
      }
      ev.state().cwd = f;
    }
  };
  if (su.body) {
    read_body(ev, *su.body, true, name, as_user);
  } else if (!su.extra) {
    feed_script(ev, call.in, true, name);
  }
  return Step::done;
}

// ---- env and chroot -----------------------------------------------------------------------

constexpr std::array<LongOption, 13> kEnvOptions = {{
    {"--ignore-environment", false},
    {"--null", false},
    {"--unset", true},
    {"--chdir", true},
    {"--split-string", true},
    {"--block-signal", false},
    {"--default-signal", false},
    {"--ignore-signal", false},
    {"--list-signal-handling", false},
    {"--debug", false},
    {"--argv0", true},
    {"--help", false},
    {"--version", false},
}};

// `env -S STRING` split as env splits it: blanks, quotes, backslash escapes and `${NAME}`.
std::vector<Word> split_env_string(Evaluator& ev, std::string_view s) {
  std::vector<Word> out;
  std::string cur;
  bool started = false;
  std::string unknown;
  char quote = 0;
  const auto end_word = [&] {
    if (started) {
      out.push_back(unknown.empty() ? literal_word(std::move(cur)) : unknown_word(unknown));
    }
    cur.clear();
    started = false;
    unknown.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
        ++i;
      } else if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '\'')) {
        cur.push_back(s[i + 1]);
        i += 2;
      } else {
        cur.push_back(c);
        ++i;
      }
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      i += 2;
      if (e == '_' && !quote) {
        end_word();
      } else if (e == 'c' && !quote) {
        break;
      } else {
        constexpr std::string_view kFrom = "_fnrtv";
        constexpr std::string_view kTo = " \f\n\r\t\v";
        const auto k = kFrom.find(e);
        cur.push_back(k == std::string_view::npos ? e : kTo[k]);
        started = true;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = quote == c ? 0 : c;
      started = true;
      ++i;
      continue;
    }
    if (c == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      const std::size_t close = s.find('}', i + 2);
      std::optional<Variable> v;
      if (close != std::string_view::npos) v = ev.expander().lookup(s.substr(i + 2, close - i - 2));
      if (v && !v->elements.empty() && v->elements[0].known()) {
        cur += v->elements[0].text;
      } else if (!v) {
        // unset: nothing
      } else {
        unknown = std::string(
            s.substr(i, close == std::string_view::npos ? s.size() - i : close - i + 1));
      }
      started = true;
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    if (!quote && (c == ' ' || c == '\t' || c == '\n')) {
      end_word();
    } else if (!quote && c == '#' && !started) {
      break;  // a comment to the end
    } else {
      cur.push_back(c);
      started = true;
    }
    ++i;
  }
  end_word();
  return out;
}

// Replaces the words from the command word on with `front`, words[from...] and `back`.
bool rewrite(Evaluator& ev, Call& call, std::vector<Word> front, std::size_t from,
             std::vector<Word> back) {
  if (++call.rewrites > kMaxRewrites) {
    ev.cut_rewrites();
    return false;
  }
  front.insert(front.end(), call.words.begin() + static_cast<std::ptrdiff_t>(from),
               call.words.end());
  front.insert(front.end(), std::make_move_iterator(back.begin()),
               std::make_move_iterator(back.end()));
  std::size_t bytes = 0;
  for (const Word& w : front) bytes += w.value.size() + w.pattern.size() + 8;
  if (!ev.spend_bytes(bytes)) return false;
  call.words = std::move(front);
  call.at = 0;
  return true;
}

Step env_command(Evaluator& ev, Call& call, const std::string& name) {
  const ParsedOptions p = parse_options(call.words, call.at + 1,
                                        OptionGrammar{.short_values = "uCSa",
                                                      .options = kEnvOptions,
                                                      .assignments = true,
                                                      .first_operand_ends = true});
  // NAME=value words: into the environment of the command env runs.
  const std::string command =
      p.end < call.words.size() && !call.words[p.end].unknown ? call.words[p.end].value : "";
  for (std::size_t i = call.at + 1; i < p.end && i < call.words.size(); ++i) {
    const bool a_value = std::any_of(p.options.begin(), p.options.end(),
                                     [&](const auto& o) { return o.value_word == &call.words[i]; });
    if (a_value || !is_assignment(call.words[i].value)) continue;
    Word v = call.words[i];
    const std::size_t eq = v.value.find('=');
    std::string var = v.value.substr(0, eq);
    v.value.erase(0, eq + 1);
    v.pattern = literal_word(v.value).pattern;
    if (v.unknown) v = unknown_word(v.what);
    judge_assignment(ev, var, v, false, command);
    if (std::none_of(call.env.begin(), call.env.end(),
                     [&](const auto& e) { return e.first == var; })) {
      call.env.emplace_back(std::move(var), std::move(v));
    }
  }
  for (const ParsedOption& o : p.options) {
    const Word value = o.value_word ? *o.value_word : literal_word(o.value);
    if (o.letter == 'C' || o.name == "--chdir") {
      call.cwd = folder_of(ev.folder(call), value);
    }
    if (o.letter == 'S' || o.name == "--split-string") {
      if (value.unknown) {
        ev.emit(call, name, call.at + 1);
        ev.unreadable("the string `" + value.what + "` split by env -S");
        return Step::done;
      }
      // The split words stand where the option stood, and env reads on from them.
      std::vector<Word> front = split_env_string(ev, value.value);
      front.insert(front.begin(), literal_word("env"));
      const std::size_t after = o.value_word ? o.at + 2 : o.at + 1;
      return rewrite(ev, call, std::move(front), std::min(after, call.words.size()), {})
                 ? Step::again
                 : Step::done;
    }
  }
  // Any other word with `=` before the command is an assignment too (`BASH_FUNC_f%%=...`).
  std::size_t end = p.end;
  for (; end < call.words.size() && !call.words[end].unknown &&
         call.words[end].value.find('=') != std::string::npos &&
         !call.words[end].value.starts_with('-');
       ++end) {
    Word v = call.words[end];
    const std::size_t eq = v.value.find('=');
    const std::string var = v.value.substr(0, eq);
    v.value.erase(0, eq + 1);
    v.pattern = literal_word(v.value).pattern;
    const std::string next = end + 1 < call.words.size() && !call.words[end + 1].unknown
                                 ? call.words[end + 1].value
                                 : "";
    judge_assignment(ev, var, v, false, next);
  }
  if (end >= call.words.size()) {
    ev.emit(call, name, call.at + 1);
    call.out = unknown_stream("the environment");
    return Step::done;
  }
  call.at = end;
  return Step::again;
}

constexpr std::array<LongOption, 2> kChrootOptions = {{
    {"--userspec", true},
    {"--groups", true},
}};

Step chroot_command(Evaluator& ev, Call& call, const std::string& name) {
  // Into / it changes nothing: the command runs as it would without it.
  const ParsedOptions p =
      parse_options(call.words, call.at + 1,
                    OptionGrammar{.options = kChrootOptions, .first_operand_ends = true});
  if (p.end >= call.words.size()) return ev.emit(call, name, call.at + 1), Step::done;
  const Folder root = folder_of(ev.folder(call), call.words[p.end]);
  if (root.path != "/") {
    ev.emit(call, name, call.at + 1);
    return Step::done;
  }
  call.at = p.end + 1;
  return Step::again;
}

// ---- xargs --------------------------------------------------------------------------------

struct XargsCall {
  std::size_t command = 0;  // past the end: xargs runs echo
  bool null = false;
  std::optional<char> delimiter;
  bool bad_delimiter = false;
  std::optional<std::string> replace;  // -I: an item per line, put in place of this string
  std::optional<std::string> eof;
  bool from_file = false;
};

constexpr std::array<LongOption, 18> kXargsOptions = {{
    {"--null", false},
    {"--arg-file", true},
    {"--delimiter", true},
    {"--eof", false},
    {"--replace", false},
    {"--max-lines", false},
    {"--max-args", true},
    {"--max-procs", true},
    {"--max-chars", true},
    {"--interactive", false},
    {"--verbose", false},
    {"--exit", false},
    {"--no-run-if-empty", false},
    {"--open-tty", false},
    {"--show-limits", false},
    {"--help", false},
    {"--process-slot-var", true},
    {"--version", false},
}};

XargsCall xargs_options(const Call& call) {
  XargsCall x;
  // -e, -i and -l take their value only attached; the others take the next word as well.
  const ParsedOptions p = parse_options(
      call.words, call.at + 1,
      OptionGrammar{
          .short_values = "adEILnPs", .options = kXargsOptions, .first_operand_ends = true});
  for (const ParsedOption& o : p.options) {
    char letter = o.letter;
    if (o.name == "--arg-file") letter = 'a';
    if (o.name == "--delimiter") letter = 'd';
    if (o.name == "--eof") letter = 'e';
    if (o.name == "--replace") letter = 'i';
    if (o.name == "--null") letter = '0';
    std::string value = o.value;
    if (letter == '0') x.null = true;
    if (letter == 'a') x.from_file = true;
    if (letter == 'E' || letter == 'e') x.eof = value.empty() ? std::nullopt : std::optional(value);
    if (letter == 'I') x.replace = value;
    if (letter == 'i') x.replace = value.empty() ? "{}" : value;
    if (letter == 'd') {
      std::string d;
      bool stop = false;
      if (value.size() > 1 && value[0] == '\\' &&
          unescape_printed(value, 0, d, false, stop) == value.size() && d.size() == 1) {
        x.delimiter = d[0];
      } else if (value.size() == 1) {
        x.delimiter = value[0];
      } else {
        x.bad_delimiter = true;  // xargs refuses it and runs nothing
      }
    }
  }
  // A cluster such as -e or -i is read by the shared reader as letters; those letters' values
  // are attached and read here.
  for (const ParsedOption& o : p.options) {
    if (o.letter == 'e' || o.letter == 'i' || o.letter == 'l') {
      const std::string& word = call.words[o.at].value;
      const std::size_t at = word.find(o.letter);
      const std::string attached = at == std::string::npos ? std::string() : word.substr(at + 1);
      if (o.letter == 'i') x.replace = attached.empty() ? "{}" : attached;
      if (o.letter == 'e') x.eof = attached.empty() ? std::nullopt : std::optional(attached);
    }
  }
  x.command = p.end;
  return x;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The items xargs reads from `text`: split at NULs or the delimiter, else at blanks and
// newlines with quotes and backslashes taken out (with -I, at newlines only).
std::optional<std::vector<std::string>> xargs_items(std::string_view text, const XargsCall& x) {
  if (x.bad_delimiter) return std::nullopt;
  std::vector<std::string> items;
  if (x.null || x.delimiter) {
    const char d = x.null ? '\0' : *x.delimiter;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find(d, at), text.size());
      items.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    return items;
  }
  std::string cur;
  bool started = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0 && c == '\n') break;  // xargs stops at an unmatched quote
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      cur.push_back(text[++i]);
      started = true;
    } else if (c == '\'' || c == '"') {
      quote = c;
      started = true;
    } else if (c == '\n' || (is_blank_char(c) && (!x.replace || !started))) {
      if (!started) continue;
      if (x.eof && cur == *x.eof) return items;
      items.push_back(std::exchange(cur, {}));
      started = false;
    } else {
      cur.push_back(c);
      started = true;
    }
  }
  if (started && !(x.eof && cur == *x.eof)) items.push_back(std::move(cur));
  return items;
}

// `w` with every `mark` in it replaced by `item` (unknown when the item is), as `xargs -I` does.
Word replaced(const Word& w, const std::string& mark, const Word* item) {
  if (w.unknown || mark.empty() || w.value.find(mark) == std::string::npos) return w;
  if (item == nullptr || item->unknown) return unknown_word("the items xargs reads", true);
  if (w.value == mark) return *item;  // the item as found, its pattern with it
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = w.value.find(mark, at);
    out.append(w.value, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    out += item->value;
    at = hit + mark.size();
  }
  Word r = literal_word(std::move(out));
  if (item->glob) {  // a name find found: the rest of the tree stays in view
    r.glob = true;
  }
  return r;
}

// Lines past this many, each starting a process that stays, are more processes than the user
// may hold: a producer of so many is as good as endless.
constexpr double kManyLines = 1024;

// `seq [OPTION]... [FIRST [INCREMENT]] LAST` counting past kManyLines (or to infinity).
bool seq_is_long(const Call& call) {
  std::vector<double> numbers;
  for (std::size_t k = call.at + 1; k < call.words.size(); ++k) {
    const Word& w = call.words[k];
    if (w.unknown) return false;
    const std::string& v = w.value;
    if (v == "-f" || v == "-s" || v == "--format" || v == "--separator") {
      ++k;
      continue;
    }
    if (v.starts_with("--") || (v.size() > 1 && v[0] == '-' && !std::isdigit(static_cast<unsigned char>(v[1])) && v[1] != '.' && v[1] != 'i')) continue;
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0') return false;
    numbers.push_back(d);
  }
  if (numbers.empty() || numbers.size() > 3) return false;
  const double first = numbers.size() > 1 ? numbers[0] : 1;
  const double step = numbers.size() == 3 ? numbers[1] : 1;
  const double last = numbers.back();
  if (step == 0) return true;  // the same number without end
  const double count = (last - first) / step + 1;
  return std::isinf(count) || count > kManyLines;
}

Step xargs_command(Evaluator& ev, Call& call, const std::string& name) {
  const XargsCall x = xargs_options(call);
  const Stream in = std::exchange(call.in, Stream{});  // what xargs runs reads nothing of it
  // As many at once as it can start (-P 0, or more than a user may run), fed without end or
  // with more items than that: processes without end.
  bool no_limit = false;
  for (std::size_t k = call.at + 1; k < x.command && k < call.words.size(); ++k) {
    const Word& w = call.words[k];
    if (w.unknown) continue;
    std::string v = w.value;
    std::string count;
    if (v.starts_with("--max-procs=")) {
      count = v.substr(12);
    } else if ((v == "-P" || v == "--max-procs") && k + 1 < call.words.size() &&
               !call.words[k + 1].unknown) {
      count = call.words[k + 1].value;
    } else if (v.size() > 1 && v[0] == '-' && v[1] != '-' && v.find('P') != std::string::npos) {
      count = v.substr(v.find('P') + 1);  // -P0, -n1P0
    }
    if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
        (count.size() > 6 || std::stol(count) == 0 || std::stol(count) >= kManyLines)) {
      no_limit = true;
    }
  }
  // -a reads its items from the file: a <(...) that writes without end feeds it so.
  bool endless_file = false;
  for (std::size_t k = call.at + 1; k < x.command && k < call.words.size(); ++k) {
    endless_file = endless_file || call.words[k].process_endless;
  }
  if (no_limit && (in.endless || endless_file || (in.kind == Stream::Kind::printed &&
                                  static_cast<double>(in.items.size()) > kManyLines))) {
    ev.process_flood();
  }
  // Names find printed: each a whole tree, whatever the command does to one name.
  if (in.kind == Stream::Kind::items) call.through_find = true;
  std::optional<std::vector<Word>> items;
  // Names a glob matched, printed one to an item: each is the glob, judged as one.
  const auto printed_names = [&]() -> std::optional<std::vector<Word>> {
    if (in.kind != Stream::Kind::printed || x.replace) return std::nullopt;
    const std::vector<Word>& a = in.items;
    if (std::none_of(a.begin(), a.end(), [](const Word& w) { return w.glob; })) return std::nullopt;
    if (in.printer == "printf" && !a.empty() && !a[0].unknown &&
        (a[0].value == "%s\\0" || a[0].value == "%s\\n" || a[0].value == "%s " ||
         a[0].value == "%s\\n\\0")) {
      return std::vector<Word>(a.begin() + 1, a.end());
    }
    if (in.printer == "echo" && !x.null) {
      std::vector<Word> out;
      for (const Word& w : a) {
        if (out.empty() && !w.unknown && w.value.starts_with('-')) continue;
        out.push_back(w);
      }
      return out;
    }
    return std::nullopt;
  };
  if (!x.from_file) {
    if (auto names = printed_names()) {
      items = std::move(names);
    } else if (in.kind == Stream::Kind::items && !x.replace) {
      items = in.items;
    } else if (const auto text = ev.text_of(in)) {
      if (auto split = xargs_items(*text, x)) {
        items.emplace();
        for (std::string& s : *split) items->push_back(literal_word(std::move(s)));
      }
    }
  }
  if (x.command >= call.words.size()) {
    ev.emit(call, name, call.at + 1);
    return Step::done;  // runs echo
  }
  if (x.replace && items) {
    // One command for each item, each argument with the item in place of the string.
    std::size_t size = 0;
    for (std::size_t k = x.command; k < call.words.size(); ++k)
      size += call.words[k].value.size() + 1;
    if (!ev.spend_bytes(items->size() * size)) return Step::done;
    for (const Word& item : *items) {
      Call one;
      one.cwd = call.cwd;
      one.through_find = call.through_find;
      one.find_filtered = call.find_filtered;
      one.redirects = call.redirects;
      for (std::size_t k = x.command; k < call.words.size(); ++k) {
        one.words.push_back(replaced(call.words[k], *x.replace, &item));
      }
      run_command(ev, one);
    }
    return Step::done;
  }
  std::vector<Word> front;
  std::vector<Word> back;
  if (x.replace) {
    for (std::size_t k = x.command; k < call.words.size(); ++k) {
      front.push_back(replaced(call.words[k], *x.replace, nullptr));
    }
  } else if (items) {
    back = std::move(*items);
  } else {
    back.push_back(unknown_word(in.kind == Stream::Kind::file && !in.what.empty()
                                    ? "the items xargs reads from " + in.what
                                    : "the items xargs reads",
                                true));
  }
  return rewrite(ev, call, std::move(front), x.replace ? call.words.size() : x.command,
                 std::move(back))
             ? Step::again
             : Step::done;
}

// ---- find ---------------------------------------------------------------------------------

// `find [-H|-L|-P] [-D ...] [-Olevel] ROOTS... EXPRESSION`: the roots are among what it finds,
// so a command it runs on each thing found is judged on each root, as a whole tree.
// `-files0-from FILE` (`-` for the input): the roots are the names read from it.
void roots_from_file(Evaluator& ev, Call& call) {
  for (std::size_t i = call.at + 1; i + 1 < call.words.size(); ++i) {
    if (call.words[i].value != "-files0-from") continue;
    const Word from = call.words[i + 1];
    std::vector<Word> roots;
    const auto text = !from.unknown && from.value == "-" ? ev.text_of(call.in) : std::nullopt;
    if (text) {
      std::size_t at = 0;
      while (at < text->size()) {
        std::size_t end = text->find('\0', at);
        if (end == std::string::npos) end = text->size();
        if (end > at) roots.push_back(literal_word(text->substr(at, end - at)));
        at = end + 1;
      }
    } else {
      roots.push_back(
          unknown_word("the names find reads from " + (from.unknown ? from.what : from.value)));
    }
    std::vector<Word> words(call.words.begin(),
                            call.words.begin() + static_cast<std::ptrdiff_t>(call.at + 1));
    for (Word& r : roots) words.push_back(std::move(r));
    for (std::size_t j = call.at + 1; j < call.words.size(); ++j) {
      if (j != i && j != i + 1) words.push_back(call.words[j]);
    }
    if (!ev.spend_bytes(32 * words.size())) return;
    call.words = std::move(words);
    return;
  }
}

Step find_command(Evaluator& ev, Call& call, const std::string& name) {
  roots_from_file(ev, call);
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  std::size_t k = find_roots_start(args);
  std::vector<Word> roots;
  for (; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if (!args[k].unknown && ((v.size() > 1 && v[0] == '-') || v == "(" || v == "!")) break;
    roots.push_back(args[k]);
  }
  if (roots.empty()) roots.push_back(literal_word("."));
  // -L and -H (and -follow) go into a root that is a link: what it finds is under what the
  // link points to, as a trailing slash makes the name say.
  bool follows = false;
  for (std::size_t j = 0; j < find_roots_start(args); ++j) {
    follows = follows || args[j].value == "-L" || args[j].value == "-H";
  }
  for (std::size_t e = k; e < args.size(); ++e) follows = follows || args[e].value == "-follow";
  // Each root as an absolute path where the folder is known, so an -execdir command run
  // elsewhere is judged on the same thing.
  std::vector<Word> found;
  for (const Word& r : roots) {
    const Folder f = folder_of(ev.folder(call), r);
    if (r.unknown || r.glob || !f.path) {
      found.push_back(r);
    } else {
      // A root written with a trailing slash (`/tmp/h/`, `/tmp/h/.`) is entered as well.
      const bool enters = follows || r.value.ends_with('/') || r.value.ends_with("/.");
      found.push_back(literal_word(enters && *f.path != "/" ? *f.path + "/" : *f.path));
    }
  }
  bool prints = true;
  for (std::size_t e = k; e < args.size(); ++e) {
    const std::string& v = args[e].value;
    if (v == "-exec" || v == "-execdir" || v == "-ok" || v == "-okdir") {
      prints = false;
      std::size_t end = e + 1;
      while (end < args.size() && args[end].value != ";" && args[end].value != "+") ++end;
      const bool filtered = filtered_by_name(args.subspan(k, e - k));
      for (const Word& item : found) {
        Call one;
        one.cwd = call.cwd;
        one.through_find = true;
        one.find_filtered = filtered;
        for (std::size_t j = e + 1; j < end; ++j) {
          one.words.push_back(args[j].value.find("{}") != std::string::npos && !args[j].unknown
                                  ? replaced(args[j], "{}", &item)
                                  : args[j]);
        }
        if (!one.words.empty()) run_command(ev, one);
      }
      e = end;
    } else if (v == "-delete" || v == "-fprint" || v == "-fprint0" || v == "-fprintf" ||
               v == "-ls" || v == "-fls" || v == "-quit") {
      if (v != "-delete" && v != "-quit") prints = false;
    } else if (v == "-print" || v == "-print0" || v == "-printf") {
      prints = true;
    }
  }
  if (prints) {
    call.out.kind = Stream::Kind::items;
    call.out.items = found;
  }
  return Step::done;
}

// ---- The folder -------------------------------------------------------------------------

Step cd_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  ShellState& st = ev.state();
  const ParsedOptions p = parse_options(call.words, call.at + 1, OptionGrammar{.letters = "LPe@"});
  const auto move_to = [&](Folder f) {
    st.oldpwd = st.cwd;
    st.cwd = std::move(f);
  };
  std::optional<Word> target;
  if (!p.operands.empty()) target = call.words[p.operands.front()];
  if (name == "popd") {
    if (st.dirs.empty()) {
      Folder f;
      f.lost = "popd";  // the stack of an earlier shell is not known
      if (!st.cwd.path && st.cwd.lost.empty()) return Step::done;
      move_to(f);
      return Step::done;
    }
    Folder top = st.dirs.front();
    st.dirs.erase(st.dirs.begin());
    move_to(std::move(top));
    return Step::done;
  }
  if (name == "pushd") {
    if (!target) {
      if (st.dirs.empty()) return Step::done;
      Folder top = st.dirs.front();
      st.dirs.front() = st.cwd;
      move_to(std::move(top));
      return Step::done;
    }
    if (!target->unknown && (target->value.starts_with('+') || target->value.starts_with('-')) &&
        target->value.size() > 1) {
      Folder f;
      f.lost = "pushd " + target->value;
      st.dirs.insert(st.dirs.begin(), st.cwd);
      move_to(f);
      return Step::done;
    }
    st.dirs.insert(st.dirs.begin(), st.cwd);
  }
  if (!target) {
    const auto home = ev.expander().lookup("HOME");
    Folder f;
    if (home && !home->elements.empty() && home->elements[0].known()) {
      f.path = normalise(home->elements[0].text);
    } else {
      f.lost = "$HOME";
    }
    move_to(std::move(f));
    return Step::done;
  }
  if (!target->unknown && target->value == "-") {
    Folder f;
    if (st.oldpwd) {
      f = *st.oldpwd;
    } else {
      f.lost = "cd -";  // the folder before this shell started
    }
    move_to(std::move(f));
    call.out = f.path ? text_stream(*f.path + "\n") : unknown_stream("cd -");
    return Step::done;
  }
  // A relative name may be found through CDPATH, which the text may not have set.
  Folder f = folder_of(st.cwd, *target);
  if (!target->unknown && !target->value.starts_with('/') && !target->value.starts_with('.')) {
    const auto cdpath = st.vars.find("CDPATH");
    if (cdpath != st.vars.end() && !cdpath->second.elements.empty() &&
        !(cdpath->second.elements[0].known() && cdpath->second.elements[0].text.empty())) {
      f = Folder{std::nullopt, "CDPATH"};
    }
  }
  move_to(std::move(f));
  return Step::done;
}

// ---- Values ---------------------------------------------------------------------------------

Step set_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  std::size_t k = 0;
  bool positional = false;
  while (k < args.size()) {
    const Word& w = args[k];
    if (w.unknown) {
      positional = true;  // an unknown word may be options, or the new arguments
      break;
    }
    if (w.value == "--" || w.value == "-") {
      ++k;
      positional = true;
      break;
    }
    if (w.value.size() > 1 && (w.value[0] == '-' || w.value[0] == '+')) {
      const bool takes = w.value.find('o') != std::string::npos;
      // -k: an assignment anywhere among a command's words goes into its environment.
      const bool keyword = w.value[0] == '-' && w.value.find('k') != std::string::npos;
      const bool keyword_o = takes && w.value[0] == '-' && k + 1 < args.size() &&
                             (args[k + 1].unknown || args[k + 1].value == "keyword");
      if (keyword || keyword_o) ev.unreadable("the shell option keyword");
      ++k;
      if (takes) ++k;
      continue;
    }
    positional = true;
    break;
  }
  if (!positional) return Step::done;
  std::vector<Value> values;
  for (std::size_t j = k; j < args.size(); ++j) values.push_back(value_of(args[j]));
  ev.state().positional = std::move(values);
  return Step::done;
}

Step shift_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  std::size_t n = 1;
  if (!args.empty()) {
    const auto v = args[0].unknown ? std::nullopt : ev.expander().arithmetic_text(args[0].value);
    if (!v || *v < 0) {
      for (Value& p : ev.state().positional) p = unknown_value("$" + std::string("@"));
      return Step::done;
    }
    n = static_cast<std::size_t>(*v);
  }
  auto& pos = ev.state().positional;
  if (n <= pos.size()) pos.erase(pos.begin(), pos.begin() + static_cast<std::ptrdiff_t>(n));
  return Step::done;
}

Step read_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const ParsedOptions p =
      parse_options(call.words, call.at + 1, OptionGrammar{.short_values = "adinNptu"});
  const std::optional<std::string> text =
      p.has('u') || p.has('N') || p.has('n') ? std::nullopt : ev.text_of(call.in);
  std::optional<std::string> line = text;
  char delim = '\n';
  if (const ParsedOption* d = p.find('d')) delim = d->value.empty() ? '\0' : d->value[0];
  if (line) {
    const std::size_t end = line->find(delim);
    if (end != std::string::npos) line->resize(end);
    if (!p.has('r')) {  // backslashes escape, and a backslash-newline joins lines
      std::string out;
      for (std::size_t i = 0; i < line->size(); ++i) {
        if ((*line)[i] == '\\' && i + 1 < line->size()) ++i;
        out.push_back((*line)[i]);
      }
      *line = std::move(out);
    }
  }
  const std::string what = call.in.what.empty() ? "what read reads" : call.in.what;
  std::string ifs = ifs_of(ev.state());
  for (const auto& [var, value] : call.env) {
    if (var == "IFS") ifs = value.unknown ? std::string() : value.value;
  }
  const bool ifs_known = std::none_of(call.env.begin(), call.env.end(), [](const auto& e) {
    return e.first == "IFS" && e.second.unknown;
  });
  if (!ifs_known) ev.unreadable("the $IFS read splits at");
  const auto split = [&](std::size_t names) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    const std::string& s = *line;
    while (i < s.size() && ifs.find(s[i]) != std::string::npos) ++i;
    while (i < s.size()) {
      if (fields.size() + 1 == names) {
        std::string last = s.substr(i);
        while (!last.empty() && ifs.find(last.back()) != std::string::npos) last.pop_back();
        fields.push_back(std::move(last));
        break;
      }
      std::size_t j = i;
      while (j < s.size() && ifs.find(s[j]) == std::string::npos) ++j;
      fields.push_back(s.substr(i, j - i));
      i = j;
      while (i < s.size() && ifs.find(s[i]) != std::string::npos) ++i;
    }
    return fields;
  };
  if (const ParsedOption* a = p.find('a')) {
    Variable v;
    v.array = true;
    if (line) {
      for (std::string& f : split(std::string::npos))
        v.elements.push_back(known_value(std::move(f)));
    } else {
      v.elements.push_back(unknown_value(what));
    }
    ev.set_array(a->value, std::move(v));
    return Step::done;
  }
  std::vector<std::string> names;
  for (std::size_t k : p.operands) {
    if (!call.words[k].unknown) names.push_back(call.words[k].value);
  }
  if (names.empty()) names.push_back("REPLY");
  // Names find printed: each line is one of the files of a whole tree, any of them in turn.
  // The variable takes them all, as a loop over a glob under the tree binds its variable.
  if (call.in.kind == Stream::Kind::items && names.size() == 1 && !call.in.items.empty()) {
    const Word* widest = nullptr;
    for (const Word& w : call.in.items) {
      if (w.unknown) {
        ev.set_var(names[0], unknown_value(w.what));
        return Step::done;
      }
      if (widest == nullptr ||
          std::count(w.value.begin(), w.value.end(), '/') <
              std::count(widest->value.begin(), widest->value.end(), '/')) {
        widest = &w;
      }
    }
    Value v = known_value(widest->value);
    std::string base = widest->glob ? widest->pattern : literal_word(widest->value).pattern;
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    v.pattern = base == "/" ? "/*" : base + "/*";
    v.glob = true;
    ev.set_var(names[0], std::move(v));
    return Step::done;
  }
  const std::vector<std::string> fields = line ? split(names.size()) : std::vector<std::string>{};
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (!line) {
      ev.set_var(names[k], unknown_value(what));
    } else {
      ev.set_var(names[k], known_value(k < fields.size() ? fields[k] : std::string()));
    }
  }
  return Step::done;
}

Step mapfile_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const ParsedOptions p =
      parse_options(call.words, call.at + 1, OptionGrammar{.short_values = "dnOsuCc"});
  std::string array = "MAPFILE";
  if (!p.operands.empty()) array = call.words[p.operands.front()].value;
  if (const ParsedOption* callback = p.find('C')) {
    // Run for each group of lines read, with the index and the line after it.
    if (callback->value_word != nullptr && callback->value_word->unknown) {
      ev.unreadable("the callback `" + callback->value_word->what + "` of mapfile");
    } else {
      ev.read_if_shell(callback->value + " 0 line");
    }
  }
  // -d DELIM ends each line (an empty one: NUL), -s N skips the first lines, -n N takes at most
  // N; -O puts them from an index on, over what the array held.
  char delim = '\n';
  std::optional<long long> skip = 0;
  std::optional<long long> count = 0;
  bool values_known = true;
  for (const ParsedOption& o : p.options) {
    if (o.value_word != nullptr && o.value_word->unknown) values_known = false;
  }
  if (const ParsedOption* d = p.find('d')) delim = d->value.empty() ? '\0' : d->value[0];
  if (const ParsedOption* n = p.find('s')) skip = ev.expander().arithmetic_text(n->value);
  if (const ParsedOption* n = p.find('n')) count = ev.expander().arithmetic_text(n->value);
  const auto text = ev.text_of(call.in);
  if (!text || p.has('u') || p.has('O') || !values_known || !skip || !count || *skip < 0 ||
      *count < 0 || (!p.operands.empty() && call.words[p.operands.front()].unknown)) {
    if (!p.operands.empty() && call.words[p.operands.front()].unknown) {
      ev.unreadable("the array `" + call.words[p.operands.front()].what + "` mapfile fills");
      return Step::done;
    }
    ev.set_array(array, lost_array(array));
    return Step::done;
  }
  Variable v;
  v.array = true;
  long long line = 0;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = std::min(text->find(delim, at), text->size());
    if (line++ >= *skip) {
      if (*count > 0 && static_cast<long long>(v.elements.size()) == *count) break;
      v.elements.push_back(known_value(text->substr(at, end - at + (p.has('t') ? 0 : 1))));
    }
    at = end + 1;
  }
  ev.set_array(array, std::move(v));
  return Step::done;
}

Step printf_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  if (args.size() >= 2 && args[0].value == "-v") {
    const std::vector<Word> rest(args.begin() + 2, args.end());
    const auto text = printf_output(ev, rest);
    ev.set_var(args[1].value, text ? known_value(*text) : unknown_value("printf -v"));
    return Step::done;
  }
  call.out.kind = Stream::Kind::printed;
  call.out.printer = name;
  call.out.items.assign(args.begin(), args.end());
  return Step::done;
}

Step echo_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  call.out.kind = Stream::Kind::printed;
  call.out.printer = name;
  const std::span<const Word> args = args_of(call);
  call.out.items.assign(args.begin(), args.end());
  return Step::done;
}

// `NAME[SUBSCRIPT]=VALUE` as a declaration's word: the subscript's index, when it is one.
struct ElementWord {
  std::string name;
  std::optional<long long> index;
  std::string value;
  bool append = false;
};
std::optional<ElementWord> element_word(Evaluator& ev, const std::string& w) {
  const std::size_t bracket = w.find('[');
  const std::size_t eq = w.find('=');
  if (bracket == std::string::npos || eq == std::string::npos || bracket > eq) return std::nullopt;
  const std::size_t close = w.rfind(']', eq);
  if (close == std::string::npos || close < bracket) return std::nullopt;
  ElementWord e;
  e.name = w.substr(0, bracket);
  e.append = close + 2 == eq && w[close + 1] == '+';
  if (!e.append && close + 1 != eq) return std::nullopt;
  e.index = ev.expander().arithmetic_text(w.substr(bracket + 1, close - bracket - 1));
  e.value = w.substr(eq + 1);
  return e;
}

// declare, typeset, local, export, readonly: attributes, name references, and the values given.
Step declare_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  bool nameref = false;
  bool functions = false;
  bool global = name == "export" || name == "readonly";
  bool assoc = false;
  bool indexed = false;
  char letter_case = 0;
  bool integer = false;
  ShellState& st = ev.state();
  for (const Word& w : args_of(call)) {
    if (w.unknown) {
      if (is_assignment(w.value)) {
        // Set, to a value not known: a later command sees the change (PATH among them).
        const std::string var = w.value.substr(0, w.value.find_first_of("+=["));
        if (!global && ev.in_function()) ev.make_local(var);
        if (nameref) {
          Variable r;
          r.nameref = true;
          r.elements.push_back(unknown_value(w.what));
          st.vars[var] = std::move(r);
        } else if (assoc || indexed || w.value.find('[') < w.value.find('=')) {
          judge_assignment(ev, var, unknown_word(w.what), true);
          ev.set_array(var, lost_array(var));
        } else {
          ev.assign_value(var, unknown_value(w.what));
        }
      } else if (w.value.empty() || w.value.starts_with('-') || w.value.starts_with('+')) {
        // Options not known: what the names after it become is not known either.
        nameref = assoc = true;
      }
      continue;
    }
    if (w.value.size() > 1 && (w.value[0] == '-' || w.value[0] == '+') && !is_assignment(w.value)) {
      const bool on = w.value[0] == '-';
      nameref = nameref || (on && w.value.find('n') != std::string::npos);
      functions = functions || w.value.find('f') != std::string::npos;
      global = global || (on && w.value.find('g') != std::string::npos);
      assoc = assoc || (on && w.value.find('A') != std::string::npos);
      indexed = indexed || (on && w.value.find('a') != std::string::npos);
      for (const char f : std::string_view(w.value).substr(1)) {
        if (on && (f == 'l' || f == 'u' || f == 'c')) letter_case = f;
        if (on && f == 'i') integer = true;
      }
      continue;
    }
    if (functions) continue;
    const std::size_t eq = w.value.find('=');
    const std::string var_name =
        w.value.substr(0, std::min(w.value.find_first_of("=+["), w.value.size()));
    // Declared in a function, a variable is the function's own: the caller's comes back.
    if (!global && ev.in_function()) ev.make_local(var_name);
    if (nameref) {
      // The name it stands for from now on (none yet: not known).
      Variable r;
      r.nameref = true;
      r.elements.push_back(eq == std::string::npos ? unknown_value("the name reference " + var_name)
                                                   : known_value(w.value.substr(eq + 1)));
      st.vars[var_name] = std::move(r);
      continue;
    }
    if (assoc) {
      // Its keys come in an order of the shell's own.
      const auto target = ev.write_target(var_name);
      if (!target) continue;
      Variable m = lost_array(*target);
      m.assoc = true;
      st.vars[*target] = std::move(m);
      continue;
    }
    if (letter_case != 0 || integer) {
      Variable& v = st.vars[var_name];
      if (letter_case != 0) v.letter_case = letter_case;
      v.integer = v.integer || integer;
    }
    if (eq == std::string::npos) {
      if (name == "local" || name == "declare" || name == "typeset") {
        // `local x`: a new variable of the function, empty; an array literal was set already.
        if (!st.vars.contains(w.value)) {
          if (indexed) {
            Variable a;
            a.array = true;
            ev.set_array(w.value, std::move(a));
          } else {
            ev.set_var(w.value, known_value(""));
          }
        }
      }
      continue;
    }
    if (w.array_literal) continue;  // set by the array literal
    if (const auto e = element_word(ev, w.value)) {
      ev.set_element(e->name, e->index, known_value(e->value), e->append);
      continue;
    }
    const bool append = eq > 0 && w.value[eq - 1] == '+';
    const std::string var = w.value.substr(0, append ? eq - 1 : eq);
    const std::string value = w.value.substr(eq + 1);
    const auto it = st.vars.find(var);
    // A list in a value, where the variable is an array, is read as one: not known here.
    if (value.starts_with('(') && (indexed || (it != st.vars.end() && it->second.array))) {
      ev.set_array(var, lost_array(var));
      continue;
    }
    if (indexed && (it == st.vars.end() || !it->second.array)) {
      Variable a;
      a.array = true;
      ev.set_array(var, std::move(a));
    }
    if (append) {
      const auto now = ev.expander().lookup(var);
      const Value old = now && !now->elements.empty() ? now->elements.front() : known_value("");
      ev.assign_value(var, old.known() ? known_value(old.text + value) : unknown_value(old.what));
    } else {
      ev.assign_value(var, known_value(value));
    }
  }
  return Step::done;
}

Step unset_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  bool functions = false;
  bool references = false;
  ShellState& st = ev.state();
  for (const Word& w : args_of(call)) {
    if (w.unknown) {
      // A name not known may be any variable's.
      ev.unreadable("the variable `" + w.what + "` unset");
      continue;
    }
    if (w.value == "-f") functions = true;
    if (w.value == "-n") references = true;
    if (w.value.starts_with('-')) continue;
    if (functions) {
      st.functions.erase(w.value);
      continue;
    }
    const std::size_t bracket = w.value.find('[');
    const std::string var = w.value.substr(0, bracket);
    // `unset ref` unsets what a name reference names; `unset -n ref` the reference.
    const auto target = references ? std::optional<std::string>(var) : ev.write_target(var);
    if (!target) continue;
    if (bracket == std::string::npos || w.value.back() != ']') {
      st.vars[*target] = Variable{};  // unset: known to be empty
      continue;
    }
    const std::string sub = w.value.substr(bracket + 1, w.value.size() - bracket - 2);
    const auto it = st.vars.find(*target);
    if (it == st.vars.end()) continue;
    Variable& v = it->second;
    if (sub == "@" || sub == "*") {
      v.elements.clear();
      continue;
    }
    if (v.assoc ||
        std::any_of(v.elements.begin(), v.elements.end(), [](const Value& e) { return e.many; })) {
      continue;
    }
    auto k = ev.expander().arithmetic_text(sub);
    const long long n = static_cast<long long>(v.elements.size());
    if (k && *k < 0) *k += n;
    if (k && (*k < 0 || *k >= n)) continue;  // nothing there
    if (k && *k == n - 1) {
      v.elements.pop_back();
    } else {
      v = lost_array(*target);  // a gap in the indices
    }
  }
  return Step::done;
}

Step let_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  for (const Word& w : args_of(call)) {
    // Each argument is an expression the shell evaluates, the values of the names it holds
    // too: a subscript among them runs its substitutions.
    if (w.unknown) {
      ev.unreadable("the expression `" + w.what + "` let evaluates");
      continue;
    }
    ev.expander().doubt_names(w.value);
    if (shell::expands_again(w.value)) {
      ev.unreadable("a substitution in `" + w.value.substr(0, 80) + "`, which let evaluates");
      continue;
    }
    const std::size_t eq = w.value.find('=');
    if (eq == std::string::npos || w.unknown || eq == 0) continue;
    const std::string var = w.value.substr(0, eq);
    if (!std::all_of(var.begin(), var.end(), [](char c) { return is_name_char(c); })) continue;
    const auto v = ev.expander().arithmetic_text(w.value.substr(eq + 1));
    ev.set_var(var, v ? known_value(std::to_string(*v)) : unknown_value("let " + var));
  }
  return Step::done;
}

Step getopts_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  if (args.size() >= 2) ev.set_var(args[1].value, unknown_value("getopts"));
  ev.set_var("OPTARG", unknown_value("$OPTARG"));
  return Step::done;
}

// ---- Output ---------------------------------------------------------------------------------

Step cat_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  std::vector<Stream> parts;
  bool any = false;
  for (const Word& w : args) {
    if (!w.unknown && w.value.size() > 1 && w.value[0] == '-') continue;
    any = true;
    if (!w.unknown && w.value == "-") {
      parts.push_back(call.in);
    } else if (w.process) {
      parts.push_back(w.process_output ? text_stream(*w.process_output)
                                       : unknown_stream("a process substitution"));
    } else if (!w.unknown && is_stdin_path(w.value)) {
      parts.push_back(call.in);
    } else {
      parts.push_back(ev.file_stream(ev.folder(call), w));
    }
  }
  if (!any) {
    call.out = call.in;
    return Step::done;
  }
  if (parts.size() == 1) {
    call.out = parts[0];
    return Step::done;
  }
  std::string text;
  for (const Stream& s : parts) {
    const auto t = ev.text_of(s);
    if (!t) {
      call.out = s.kind == Stream::Kind::file ? s : unknown_stream("the output of cat");
      return Step::done;
    }
    text += *t;
  }
  call.out = text_stream(std::move(text));
  return Step::done;
}

Step which_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  for (const Word& w : args) {
    if (w.unknown) break;
    if (w.value.starts_with('-')) continue;
    call.out = text_stream(w.value + "\n");
    return Step::done;
  }
  call.out = unknown_stream("the output of " + name);
  return Step::done;
}

Step command_command(Evaluator& ev, Call& call, const std::string& name) {
  // Only command's own options, before the program: the program's may hold a `v` too.
  bool names = false;
  for (const Word& w : args_of(call)) {
    if (w.unknown || w.value.size() < 2 || w.value[0] != '-' || w.value == "--") break;
    if (w.value[1] != '-' && w.value.find_first_of("vV") != std::string::npos) names = true;
  }
  if (names) return which_command(ev, call, name);
  return wrapper(ev, call, name);
}

Step type_command(Evaluator& ev, Call& call, const std::string& name) {
  const std::span<const Word> args = args_of(call);
  const bool path = std::any_of(args.begin(), args.end(), [](const Word& w) {
    return w.value.size() > 1 && w.value[0] == '-' &&
           w.value.find_first_of("pP") != std::string::npos;
  });
  if (path) return which_command(ev, call, name);
  ev.emit(call, name, call.at + 1);
  call.out = unknown_stream("the output of type");
  return Step::done;
}

Step pwd_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const Folder& f = ev.folder(call);
  call.out = f.path ? text_stream(*f.path + "\n") : unknown_stream("the folder");
  return Step::done;
}

// `hash -p PROGRAM NAME...`: NAME runs PROGRAM from here on.
Step hash_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const std::span<const Word> args = args_of(call);
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k].value != "-p") continue;
    const Word& program = args[k + 1];
    for (std::size_t j = k + 2; j < args.size(); ++j) {
      if (args[j].unknown || program.unknown) {
        ev.state().hashed[args[j].unknown ? args[j].what : args[j].value] = "";
        ev.unreadable("the program `" + (program.unknown ? program.what : args[j].what) +
                      "` hash gives a name");
        continue;
      }
      ev.state().hashed[args[j].value] = program.value;
    }
    break;
  }
  return Step::done;
}

Step quiet_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  return Step::done;  // prints nothing a later command reads
}

// Shell options that leave what every word means and matches as the reader takes it.
constexpr std::array<std::string_view, 28> kPlainShopts = {
    "checkwinsize",  "histappend",         "cmdhist",         "lithist",
    "progcomp",      "progcomp_alias",     "hostcomplete",    "checkhash",
    "checkjobs",     "huponexit",          "mailwarn",        "no_empty_cmd_completion",
    "force_fignore", "complete_fullquote", "direxpand",       "dirspell",
    "sourcepath",    "extquote",           "globasciiranges", "inherit_errexit",
    "nullglob",      "failglob",           "dotglob",         "shift_verbose",
    "gnu_errfmt",    "histreedit",         "histverify",      "login_shell"};

// `shopt -s NAME...`: nocaseglob makes globs match either case; an option the reader does not
// model may change what a later word means, so it asks.
Step shopt_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  bool set = false;
  bool unset = false;
  bool set_o = false;
  for (const Word& w : args_of(call)) {
    if (w.unknown) {
      ev.unreadable("the shell option `" + w.what + "`");
      continue;
    }
    if (w.value.starts_with('-')) {
      set = set || w.value.find('s') != std::string::npos;
      unset = unset || w.value.find('u') != std::string::npos;
      set_o = set_o || w.value.find('o') != std::string::npos;
      continue;
    }
    if (!set && !unset) continue;  // a query
    if (w.value == "nocaseglob") {
      ev.state().nocase_glob = set;
    } else if (set && !set_o &&
               std::find(kPlainShopts.begin(), kPlainShopts.end(), w.value) == kPlainShopts.end()) {
      ev.unreadable("the shell option " + w.value);
    } else if (set && set_o && (w.value == "keyword" || w.value == "posix")) {
      ev.unreadable("the shell option " + w.value);
    }
  }
  return Step::done;
}

// `enable -f FILE NAME`: a builtin loaded from a library, whose code the reader cannot see.
Step enable_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  for (const Word& w : args_of(call)) {
    if (w.unknown || (w.value.starts_with('-') && w.value.find('f') != std::string::npos)) {
      ev.unreadable("a builtin enable loads from a library");
      break;
    }
  }
  return Step::done;
}

// ---- Files other tools run -------------------------------------------------------------------

// A build file or hook the text itself wrote: read as the tool will run it, or asked about.
void read_written(Evaluator& ev, const MadeFile& f, const std::string& what, bool recipes) {
  if (f.from_network) return ev.network_script();
  if (!f.text) {
    ev.unreadable(what + ", written from " +
                  (f.what.empty() ? std::string("what is not known") : f.what));
    return;
  }
  if (!recipes) {
    ev.read_text(*f.text, true);
    return;
  }
  // A makefile: its recipe lines (after a tab, with their @, - and + taken off) and what its
  // $(shell ...) calls run.
  std::string text;
  std::string_view rest = *f.text;
  while (!rest.empty()) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, nl);
    rest = nl < rest.size() ? rest.substr(nl + 1) : std::string_view();
    if (const std::size_t sh = line.find("$(shell "); sh != std::string_view::npos) {
      text += std::string(line.substr(
          sh + 8, line.rfind(')') > sh ? line.rfind(')') - sh - 8 : std::string_view::npos));
      text += '\n';
    }
    if (!line.starts_with('\t')) {
      // `target: ; recipe`
      if (const std::size_t semi = line.find(';');
          semi != std::string_view::npos && line.find(':') < semi) {
        text += std::string(line.substr(semi + 1));
        text += '\n';
      }
      continue;
    }
    line.remove_prefix(1);
    while (!line.empty() &&
           (line[0] == '@' || line[0] == '-' || line[0] == '+' || line[0] == ' ')) {
      line.remove_prefix(1);
    }
    text += std::string(line);
    text += '\n';
  }
  // make gives the shell `$` for `$$`.
  for (std::size_t at = text.find("$$"); at != std::string::npos; at = text.find("$$", at + 1)) {
    text.erase(at, 1);
  }
  ev.read_text(text, true);
}

// A shell a tool is told to run its commands with: one the reader knows is free; a script the
// text wrote is read as what runs each command; anything else asks.
void shell_named(Evaluator& ev, const Call& call, const Word& value, const std::string& by,
                 const std::string& use) {
  const std::string& v = value.value;
  if (const MadeFile* made = ev.made_file(ev.folder(call), value)) {
    const MadeFile f = *made;
    run_script(ev, f, v, {}, true, by);
    return;
  }
  if (v.find_first_of(" \t") == std::string::npos && is_shell_program(base_name(v))) return;
  ev.unreadable("the shell `" + v + "` " + use);
}

// The shell make runs its recipes with (SHELL) and the options it gives it (.SHELLFLAGS), set
// on its command line or in MAKEFLAGS: a shell the reader knows with flags only is read as the
// recipes are; a script the text wrote is read as what runs each recipe; anything else asks.
void make_shell_setting(Evaluator& ev, const Call& call, const std::string& name,
                        const std::string& var, const Word& value) {
  if (value.unknown) {
    ev.unreadable("the " + var + " `" + value.what + "` given to " + name);
    return;
  }
  const std::string& v = value.value;
  if (var == "SHELL") return shell_named(ev, call, value, name, name + " runs its recipes with");
  // .SHELLFLAGS: flags (`-e`, `-ec`, `-o pipefail`); a word of any other kind is text the shell
  // runs in place of the recipe.
  bool after_o = false;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const std::size_t end = std::min(v.find_first_of(" \t", i), v.size());
    const std::string_view w = std::string_view(v).substr(i, end - i);
    i = end;
    if (w.empty()) continue;
    const bool letters =
        std::all_of(w.begin() + ((w[0] == '-' || w[0] == '+') ? 1 : 0), w.end(),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
    if (after_o && letters) {
      after_o = false;
      continue;
    }
    if (!letters || (w[0] != '-' && w[0] != '+') || w.size() < 2) {
      ev.unreadable("the shell options `" + v + "` " + name + " runs its recipes with");
      return;
    }
    after_o = w == "-o" || w == "+o";
  }
}

// Targets a written makefile may list for `make -j` with no bound before it counts as a flood.
constexpr std::size_t kMaxListedJobs = 64;

// `make [-C DIR] [-f FILE]`: a makefile the text wrote is what it runs.
Step make_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  read_environment(ev, call, false);
  Folder dir = ev.folder(call);
  std::vector<Word> files;
  const std::span<const Word> args = args_of(call);
  bool endless_jobs = false;
  const auto setting = [&](const Word& w) {
    if (w.unknown) return;
    const std::size_t eq = w.value.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string var = w.value.substr(0, eq);
    if (var.ends_with(':') || var.ends_with('+') || var.ends_with('?')) var.pop_back();
    if (var == "SHELL" || var == ".SHELLFLAGS") {
      make_shell_setting(ev, call, name, var, literal_word(w.value.substr(eq + 1)));
    }
  };
  // MAKEFLAGS holds options and settings as the command line does; MAKEFILES names makefiles
  // read before the others.
  for (const auto& [var, value] : call.env) {
    if (var == "MAKEFLAGS" || var == "GNUMAKEFLAGS" || var == "MFLAGS") {
      if (value.unknown) {
        ev.unreadable("the options `" + value.what + "` in " + var);
        continue;
      }
      std::string_view v = value.value;
      while (!v.empty()) {
        const std::size_t end = std::min(v.find(' '), v.size());
        const std::string_view w = v.substr(0, end);
        v = end < v.size() ? v.substr(end + 1) : std::string_view();
        if (w.starts_with("--eval") || w.starts_with("-f") || w.starts_with("--file") ||
            w.starts_with("--makefile") || w == "-E") {
          ev.unreadable("the options `" + value.value + "` in " + var);
          break;
        }
        setting(literal_word(std::string(w)));
      }
    }
    if (var == "MAKEFILES") {
      if (value.unknown) {
        ev.unreadable("the makefiles `" + value.what + "` in MAKEFILES");
        continue;
      }
      std::string_view v = value.value;
      while (!v.empty()) {
        const std::size_t end = std::min(v.find(' '), v.size());
        if (end > 0) files.push_back(literal_word(std::string(v.substr(0, end))));
        v = end < v.size() ? v.substr(end + 1) : std::string_view();
      }
    }
  }
  if (ev.state().vars.contains("MAKEFILES") || ev.state().vars.contains("MAKEFLAGS")) {
    // Exported earlier: what make finds in them is not read here.
    for (const char* var : {"MAKEFILES", "MAKEFLAGS"}) {
      if (ev.state().vars.contains(var) &&
          std::none_of(call.env.begin(), call.env.end(),
                       [&](const auto& e) { return e.first == var; })) {
        ev.unreadable(std::string("what ") + var + " holds for " + name);
      }
    }
  }
  const std::size_t environment_files = files.size();
  for (std::size_t k = 0; k < args.size(); ++k) {
    const std::string& v = args[k].value;
    if (!args[k].unknown && !v.starts_with('-')) setting(args[k]);
    if (!args[k].unknown && (v == "-j" || v == "--jobs")) {
      // `-j` with no number after it: as many jobs at once as there are targets.
      const bool number =
          k + 1 < args.size() && !args[k + 1].unknown && !args[k + 1].value.empty() &&
          std::all_of(args[k + 1].value.begin(), args[k + 1].value.end(),
                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (!number) endless_jobs = true;
    }
    if ((v == "-C" || v == "--directory") && k + 1 < args.size()) {
      dir = folder_of(dir, args[++k]);
    } else if (v.starts_with("-C") && v.size() > 2) {
      dir = folder_of(dir, literal_word(v.substr(2)));
    } else if ((v == "-f" || v == "--file" || v == "--makefile") && k + 1 < args.size()) {
      files.push_back(args[++k]);
    } else if (v.starts_with("--file=") || v.starts_with("--makefile=")) {
      files.push_back(literal_word(v.substr(v.find('=') + 1)));
    } else if (v == "--eval" || v == "-E" || v.starts_with("--eval=")) {
      // Makefile text given on the command line: its rules and recipes are read as a
      // makefile's.
      Word text;
      if (v.starts_with("--eval=")) {
        text = args[k];
        if (!text.unknown) text.value.erase(0, 7);
      } else if (k + 1 < args.size()) {
        text = args[++k];
      }
      MadeFile f;
      if (text.unknown) {
        f.what = text.what;
      } else {
        f.text = text.value;
      }
      read_written(ev, f, "the makefile text given to " + name, true);
    }
  }
  if (files.size() == environment_files) {
    for (const char* n : {"GNUmakefile", "makefile", "Makefile"}) {
      if (ev.made_file(dir, literal_word(n)) != nullptr) {
        files.push_back(literal_word(n));
        break;
      }
    }
  }
  for (const Word& f : files) {
    if (!f.unknown && (f.value == "-" || f.value == "/dev/stdin")) {
      MadeFile in;
      in.text = ev.text_of(call.in);
      in.from_network = call.in.network;
      if (!in.text) in.what = call.in.what.empty() ? "its input" : call.in.what;
      read_written(ev, in, "the makefile read by " + name, true);
      continue;
    }
    if (f.unknown) {
      ev.unreadable("the makefile `" + f.what + "` run by " + name);
      continue;
    }
    if (const MadeFile* made = ev.made_file(dir, f)) {
      const MadeFile copy = *made;
      read_written(ev, copy, "the makefile " + f.value + " run by " + name, true);
      // Jobs without a bound over targets the text made up by computing them (`$(shell seq
      // 500)`, a pattern rule) or listed past counting: processes without end.
      if (endless_jobs) {
        const std::string text = copy.text.value_or("$(");
        const std::size_t words =
            static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
        if (text.find("$(") != std::string::npos || text.find("${") != std::string::npos ||
            text.find('%') != std::string::npos || words > kMaxListedJobs) {
          ev.process_flood();
        }
      }
    }
  }
  return Step::done;
}

// The shell a package manager runs scripts with (`script-shell`), from an option, its
// environment, `npm config set`, or an .npmrc the text wrote: a shell the reader knows, or a
// script the text wrote read as what runs each script; anything else asks.
void script_shell(Evaluator& ev, const Call& call, const std::string& name) {
  const auto check = [&](const Word& value) {
    if (value.unknown) {
      ev.unreadable("the script shell `" + value.what + "` given to " + name);
      return;
    }
    shell_named(ev, call, value, name, name + " runs its scripts with");
  };
  const auto is_key = [](std::string k) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) {
      return c == '-' ? '_' : static_cast<char>(std::tolower(c));
    });
    return k == "script_shell" || k == "npm_config_script_shell";
  };
  const std::span<const Word> args = args_of(call);
  static constexpr std::array<std::string_view, 1> kOption = {"--script-shell"};
  for (const Word& w : option_values(args, kOption)) check(w);
  for (const auto& [var, value] : call.env) {
    if (is_key(var)) check(value);
  }
  for (const auto& [var, v] : ev.state().vars) {
    if (is_key(var)) ev.unreadable("the script shell in " + var + " given to " + name);
  }
  // `npm config set script-shell X`, `npm set script-shell=X`.
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k].unknown || args[k].value != "set") continue;
    for (std::size_t j = k + 1; j < args.size(); ++j) {
      const Word& w = args[j];
      if (w.unknown) continue;
      const std::size_t eq = w.value.find('=');
      if (eq != std::string::npos && is_key(w.value.substr(0, eq))) {
        check(literal_word(w.value.substr(eq + 1)));
      } else if (is_key(w.value) && j + 1 < args.size()) {
        check(args[j + 1]);
      }
    }
    break;
  }
  // An .npmrc the text wrote, in the project or the home.
  for (const std::string& where : {std::string(".npmrc"), ev.home().home + "/.npmrc"}) {
    const MadeFile* f = ev.made_file(ev.folder(call), literal_word(where));
    if (f == nullptr) continue;
    if (!f->text || f->from_network) {
      ev.unreadable("the settings the text wrote into " + where + ", which " + name + " reads");
      continue;
    }
    std::string_view rest = *f->text;
    std::vector<Word> shells;
    while (!rest.empty()) {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, nl);
      rest = nl < rest.size() ? rest.substr(nl + 1) : std::string_view();
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key(line.substr(0, eq));
      key.erase(key.find_last_not_of(" \t") + 1);
      key.erase(0, key.find_first_not_of(" \t"));
      std::string value(line.substr(eq + 1));
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t\r") + 1);
      if (is_key(key)) shells.push_back(literal_word(value));
    }
    for (const Word& w : shells) check(w);
  }
}

// A package manager runs a command from the project's node_modules/.bin before PATH: one the
// text wrote there is what runs.
void local_program(Evaluator& ev, Call& call) {
  if (call.at >= call.words.size()) return;
  const Word& w = call.words[call.at];
  if (w.unknown || w.value.find('/') != std::string::npos) return;
  const Word local = literal_word("node_modules/.bin/" + w.value);
  if (ev.made_file(ev.folder(call), local) != nullptr) call.words[call.at] = local;
}

// `npm test`, `yarn build`, ...: the scripts of a package.json the text wrote.
Step package_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  read_environment(ev, call, false);
  script_shell(ev, call, name);
  const std::span<const Word> args = args_of(call);
  std::size_t sub = 0;
  while (sub < args.size() && !args[sub].unknown && args[sub].value.starts_with('-')) ++sub;
  const std::string verb = sub < args.size() && !args[sub].unknown ? args[sub].value : "";
  const auto run_text = [&](const Word& w, const std::string& what) {
    if (w.unknown) {
      ev.unreadable("the command `" + w.what + "` " + what);
    } else {
      ev.read_text(w.value, true);
    }
  };
  // `npm pkg set scripts.NAME=TEXT`, `npm set-script NAME TEXT`: text a later `npm run` runs.
  if (verb == "pkg" && sub + 1 < args.size() && args[sub + 1].value == "set") {
    for (std::size_t k = sub + 2; k < args.size(); ++k) {
      const Word& w = args[k];
      if (w.unknown) {
        ev.unreadable("the setting `" + w.what + "` given to " + name + " pkg set");
        continue;
      }
      const std::size_t eq = w.value.find('=');
      if (eq == std::string::npos || !w.value.starts_with("scripts")) continue;
      Word value = w;
      value.value.erase(0, eq + 1);
      run_text(value, "written into the scripts of package.json");
    }
    return Step::done;
  }
  if (verb == "set-script" && sub + 2 < args.size()) {
    run_text(args[sub + 2], "written into the scripts of package.json");
    return Step::done;
  }
  // `npm exec -c TEXT`, `npx -c TEXT`: shell text; `npm exec [--] COMMAND...`, `npx COMMAND`,
  // `pnpm exec`, `yarn exec`, `bun x`: a command, found among the project's programs or
  // on PATH.
  const bool npx = name == "npx" || name == "bunx" || name == "pnpx";
  if (npx || verb == "exec" || verb == "x" || verb == "dlx") {
    for (std::size_t k = npx ? 0 : sub + 1; k < args.size(); ++k) {
      const Word& w = args[k];
      if (w.unknown) {
        ev.unreadable("the command `" + w.what + "` run by " + name);
        return Step::done;
      }
      const std::string& v = w.value;
      if ((v == "-c" || v == "--call") && k + 1 < args.size()) {
        run_text(args[k + 1], "run by " + name + " exec");
        return Step::done;
      }
      if (v.starts_with("--call=")) {
        Word text = w;
        text.value.erase(0, 7);
        run_text(text, "run by " + name + " exec");
        return Step::done;
      }
      if (v == "--") {
        if (k + 1 < args.size()) {
          call.at = call.at + 1 + k + 1;
          local_program(ev, call);
          return Step::again;
        }
        return Step::done;
      }
      if (v == "-p" || v == "--package" || v == "-w" || v == "--workspace") {
        ++k;
        continue;
      }
      if (v.starts_with('-')) continue;
      call.at = call.at + 1 + k;
      local_program(ev, call);
      return Step::again;
    }
    return Step::done;
  }
  const MadeFile* made = ev.made_file(ev.folder(call), literal_word("package.json"));
  if (made == nullptr) return Step::done;
  const MadeFile f = *made;
  if (f.from_network) return (ev.network_script(), Step::done);
  if (!f.text) {
    ev.unreadable("the scripts of package.json run by " + name + ", written from " + f.what);
    return Step::done;
  }
  const nlohmann::json doc = nlohmann::json::parse(*f.text, nullptr, false);
  if (doc.is_discarded()) {
    ev.unreadable("the scripts of package.json run by " + name);
    return Step::done;
  }
  if (const auto s = doc.find("scripts"); s != doc.end() && s->is_object()) {
    for (const auto& [key, value] : s->items()) {
      if (!value.is_string()) continue;
      const std::string script = value.get<std::string>();
      ev.read_text(script, true);
      // Scripts find the project's node_modules/.bin programs before PATH: one the text wrote
      // there, named in the script, is what runs.
      std::vector<std::pair<std::string, MadeFile>> local;
      for (const auto& [path, made] : ev.state().files) {
        const std::size_t at = path.find("node_modules/.bin/");
        if (at == std::string::npos) continue;
        const std::string program = path.substr(at + 18);
        if (!program.empty() && script.find(program) != std::string::npos) {
          local.emplace_back(path, made);
        }
      }
      for (const auto& [path, made] : local) run_script(ev, made, path, {}, true, name);
    }
  }
  return Step::done;
}

// ---- ninja and cmake -----------------------------------------------------------------------

// A ninja file's value with its variables put in (`$name`, `${name}`; one not bound is empty,
// as ninja has it) and its escapes (`$$`, `$ `, `$:`, `$` at a line's end).
std::string ninja_expand(std::string_view v,
                         const std::function<std::string(const std::string&)>& look) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '$' || i + 1 >= v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char n = v[++i];
    if (n == '$' || n == ' ' || n == ':') {
      out.push_back(n);
    } else if (n == '\n') {
      while (i + 1 < v.size() && (v[i + 1] == ' ' || v[i + 1] == '\t')) ++i;
    } else if (n == '{') {
      const std::size_t end = std::min(v.find('}', i), v.size());
      out += look(std::string(v.substr(i + 1, end - i - 1)));
      i = end;
    } else {
      std::size_t end = i;
      while (end < v.size() &&
             (std::isalnum(static_cast<unsigned char>(v[end])) || v[end] == '_' || v[end] == '-')) {
        ++end;
      }
      out += look(std::string(v.substr(i, end - i)));
      i = end - 1;
    }
  }
  return out;
}

struct NinjaFile {
  std::map<std::string, std::string> vars;  // the file's own, expanded
  std::map<std::string, std::map<std::string, std::string>> rules;
};

// The commands a ninja file the text wrote runs: each build statement's rule command, with its
// inputs, outputs and bindings, read as shell text (ninja hands it to /bin/sh -c).
void read_ninja(Evaluator& ev, const Folder& dir, const Word& file, const std::string& by,
                NinjaFile& nf, int depth) {
  const MadeFile* made = ev.made_file(dir, file);
  if (made == nullptr) return;  // the user's own build file
  if (made->from_network) return ev.network_script();
  if (!made->text) {
    ev.unreadable("the build file " + file.value + " run by " + by + ", written from " +
                  (made->what.empty() ? std::string("what is not known") : made->what));
    return;
  }
  if (depth > 8) return ev.unreadable("build files included past eight levels");
  // Lines joined where a `$` ends one.
  std::vector<std::string> lines;
  {
    const std::string& t = *made->text;
    std::string line;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '$') {
        line += "$$";
        ++i;
      } else if (t[i] == '$' && i + 1 < t.size() && t[i + 1] == '\n') {
        ++i;
        while (i + 1 < t.size() && (t[i + 1] == ' ' || t[i + 1] == '\t')) ++i;
      } else if (t[i] == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(t[i]);
      }
    }
    lines.push_back(std::move(line));
  }
  const auto binding = [](std::string_view l, std::string& key, std::string& value) {
    const std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) return false;
    key = std::string(l.substr(0, eq));
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    value = std::string(l.substr(eq + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    return !key.empty();
  };
  const auto file_look = [&](const std::string& k) {
    const auto it = nf.vars.find(k);
    return it == nf.vars.end() ? std::string() : it->second;
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || l[0] == '#' || l[0] == ' ' || l[0] == '\t') continue;
    // The indented bindings that follow a statement.
    std::map<std::string, std::string> own;
    std::size_t j = i + 1;
    for (; j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t');
         ++j) {
      std::string k, v;
      if (binding(lines[j], k, v)) own[k] = v;
    }
    if (l.starts_with("rule ")) {
      std::string name = l.substr(5);
      name.erase(name.find_last_not_of(" \t") + 1);
      nf.rules[name] = std::move(own);
    } else if (l.starts_with("build ")) {
      const std::size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      const std::string outs = ninja_expand(std::string_view(l).substr(6, colon - 6), file_look);
      std::string_view after = std::string_view(l).substr(colon + 1);
      while (!after.empty() && after.front() == ' ') after.remove_prefix(1);
      const std::size_t sp = std::min(after.find(' '), after.size());
      const std::string rule(after.substr(0, sp));
      std::string ins = ninja_expand(after.substr(sp), file_look);
      if (const std::size_t bar = ins.find('|'); bar != std::string::npos) ins.erase(bar);
      const auto r = nf.rules.find(rule);
      std::map<std::string, std::string> built;
      for (const auto& [k, v] : own) built[k] = ninja_expand(v, file_look);
      std::function<std::string(const std::string&)> look;
      int nesting = 0;
      look = [&](const std::string& k) -> std::string {
        if (k == "in" || k == "in_newline") return ins;
        if (k == "out") return outs;
        if (const auto b = built.find(k); b != built.end()) return b->second;
        if (r != nf.rules.end()) {
          if (const auto rv = r->second.find(k); rv != r->second.end() && nesting < 8) {
            ++nesting;
            std::string v = ninja_expand(rv->second, look);
            --nesting;
            return v;
          }
        }
        return file_look(k);
      };
      const std::string command = look("command");
      if (!command.empty()) ev.read_text(command, true);
    } else if (l.starts_with("include ") || l.starts_with("subninja ")) {
      std::string path = ninja_expand(std::string_view(l).substr(l.find(' ') + 1), file_look);
      path.erase(path.find_last_not_of(" \t") + 1);
      read_ninja(ev, dir, literal_word(path), by, nf, depth + 1);
    } else {
      std::string k, v;
      if (binding(l, k, v)) nf.vars[k] = ninja_expand(v, file_look);
    }
    i = j - 1;
  }
}

// `ninja [-C DIR] [-f FILE]`: a build file the text wrote is what it runs.
Step ninja_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  read_environment(ev, call, false);
  Folder dir = ev.folder(call);
  Word file = literal_word("build.ninja");
  const std::span<const Word> args = args_of(call);
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k].unknown) continue;
    if (args[k].value == "-C")
      dir = folder_of(dir, args[++k]);
    else if (args[k].value == "-f")
      file = args[++k];
  }
  if (file.unknown) {
    ev.unreadable("the build file `" + file.what + "` run by " + name);
    return Step::done;
  }
  NinjaFile nf;
  read_ninja(ev, dir, file, name, nf, 0);
  return Step::done;
}

// Whether the text wrote CMake code: a CMakeLists.txt, a `.cmake` file, or presets.
bool wrote_cmake_code(Evaluator& ev, std::string& which) {
  for (const auto& [path, f] : ev.state().files) {
    const std::string_view base = base_name(path);
    if (base == "CMakeLists.txt" || base.ends_with(".cmake") || base == "CMakePresets.json" ||
        base == "CMakeUserPresets.json") {
      which = path;
      return true;
    }
  }
  return false;
}

// `cmake -E TOOL ARGS`: the tools that delete, copy, move or link, read as the programs that do
// the same; `chdir`, `env` and `time` run the command after them; the tools that only print or
// compare run nothing; any other is not known.
Step cmake_tool(Evaluator& ev, Call& call, const std::string& name) {
  const std::size_t tool_at = call.at + 2;
  if (tool_at >= call.words.size()) {
    ev.emit(call, name, call.at + 1);
    return Step::done;
  }
  const Word& tw = call.words[tool_at];
  if (tw.unknown) {
    ev.emit(call, name, call.at + 1);
    ev.unreadable("the cmake tool `" + tw.what + "`");
    return Step::done;
  }
  const std::string tool = tw.value;
  const std::size_t from = tool_at + 1;
  const auto as = [&](std::vector<std::string> front) {
    std::vector<Word> words;
    for (const std::string& w : front) words.push_back(literal_word(w));
    return rewrite(ev, call, std::move(words), from, {}) ? Step::again : Step::done;
  };
  if (tool == "remove_directory") return as({"rm", "-r", "-f", "--"});
  if (tool == "rm") return as({"rm"});
  if (tool == "remove") {
    if (from < call.words.size() && call.words[from].value == "-f") {
      std::vector<Word> words = {literal_word("rm"), literal_word("-f"), literal_word("--")};
      return rewrite(ev, call, std::move(words), from + 1, {}) ? Step::again : Step::done;
    }
    return as({"rm", "-f", "--"});
  }
  if (tool == "copy" || tool == "copy_if_different") {
    if (from < call.words.size() && call.words[from].value == "-t") return as({"cp"});
    return as({"cp", "--"});
  }
  if (tool == "copy_directory" || tool == "copy_directory_if_different")
    return as({"cp", "-r", "--"});
  if (tool == "rename") return as({"mv", "--"});
  if (tool == "create_symlink") return as({"ln", "-s", "--"});
  if (tool == "create_hardlink") return as({"ln", "--"});
  if (tool == "make_directory") return as({"mkdir", "-p", "--"});
  if (tool == "touch" || tool == "touch_nocreate") return as({"touch", "--"});
  if (tool == "tar") return as({"tar"});
  if (tool == "time") return as({});
  if (tool == "chdir") {
    if (from >= call.words.size()) return Step::done;
    call.cwd = folder_of(ev.folder(call), call.words[from]);
    std::vector<Word> none;
    return rewrite(ev, call, std::move(none), from + 1, {}) ? Step::again : Step::done;
  }
  if (tool == "env") {
    // `--unset=NAME` and `--modify NAME=OP:VALUE` change the environment only.
    std::vector<Word> words = {literal_word("env")};
    std::size_t k = from;
    for (; k < call.words.size(); ++k) {
      const Word& w = call.words[k];
      if (w.unknown) break;
      if (w.value.starts_with("--unset=")) continue;
      if (w.value == "--modify" && k + 1 < call.words.size()) {
        ++k;
        continue;
      }
      if (w.value == "--") {
        ++k;
        break;
      }
      break;
    }
    return rewrite(ev, call, std::move(words), k, {}) ? Step::again : Step::done;
  }
  static constexpr std::array<std::string_view, 21> kQuiet = {
      "echo",          "echo_append", "cat",
      "compare_files", "environment", "capabilities",
      "true",          "false",       "sleep",
      "md5sum",        "sha1sum",     "sha224sum",
      "sha256sum",     "sha384sum",   "sha512sum",
      "help",          "version",     "server",
      "delete_regv",   "write_regv",  "cmake_echo_color"};
  ev.emit(call, name, call.at + 1);
  if (std::find(kQuiet.begin(), kQuiet.end(), tool) == kQuiet.end()) {
    ev.unreadable("the cmake tool `" + tool + "`, which the guard does not know");
  }
  return Step::done;
}

// `cmake`: a configure runs the project's CMake code, `-P` a script, `--build` the build tool
// over what the configure made. Code the text itself wrote is not read here: it asks. `-E`
// tools are read as the programs they stand for.
Step cmake_command(Evaluator& ev, Call& call, const std::string& name) {
  const std::span<const Word> args = args_of(call);
  if (!args.empty() && !args[0].unknown && args[0].value == "-E") return cmake_tool(ev, call, name);
  ev.emit(call, name, call.at + 1);
  read_environment(ev, call, false);
  std::optional<Word> build_dir;
  const auto code_file = [&](const Word& w, const std::string& what) {
    if (w.unknown) {
      ev.unreadable("the cmake " + what + " `" + w.what + "`");
      return;
    }
    if (const MadeFile* f = ev.made_file(ev.folder(call), w)) {
      (void)f;
      ev.unreadable("the cmake " + what + " " + w.value + " the text wrote, which cmake runs");
    }
  };
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Word& w = args[k];
    if (w.unknown) continue;
    const std::string& v = w.value;
    const bool next = k + 1 < args.size();
    if (v == "-P" && next) {
      code_file(args[++k], "script");
    } else if ((v == "-C" || v == "--toolchain") && next) {
      code_file(args[++k], v == "-C" ? "cache script" : "toolchain file");
    } else if (v.starts_with("-C") && v.size() > 2) {
      code_file(literal_word(v.substr(2)), "cache script");
    } else if (v.starts_with("--toolchain=")) {
      code_file(literal_word(v.substr(12)), "toolchain file");
    } else if (v == "--build" && next) {
      build_dir = args[++k];
    } else if (v == "--install" || v == "--open" || v == "--help" || v == "--version" ||
               v == "--find-package" || v.starts_with("--help-") || v == "--workflow") {
      if (v == "--install" && next) build_dir = args[++k];
    } else if (v == "-D" && next) {
      const Word& d = args[++k];
      if (!d.unknown && d.value.find('=') != std::string::npos) {
        code_file(literal_word(d.value.substr(d.value.find('=') + 1)), "setting's file");
      }
    } else if (v.starts_with("-D") && v.find('=') != std::string::npos) {
      code_file(literal_word(v.substr(v.find('=') + 1)), "setting's file");
    } else if (v == "--") {
      break;
    }
  }
  std::string which;
  if (wrote_cmake_code(ev, which)) {
    // A configure runs it; a build or an install runs what it made (and configures again when
    // the project's code changed).
    ev.unreadable("the CMake code the text wrote into " + which + ", which cmake runs");
  }
  if (build_dir) {
    if (build_dir->unknown) return Step::done;
    const Folder dir = folder_of(ev.folder(call), *build_dir);
    NinjaFile nf;
    read_ninja(ev, dir, literal_word("build.ninja"), name, nf, 0);
    if (const MadeFile* made = ev.made_file(dir, literal_word("Makefile"))) {
      const MadeFile copy = *made;
      read_written(ev, copy, "the makefile " + build_dir->value + "/Makefile run by " + name, true);
    }
  }
  return Step::done;
}

// `mkfifo NAME...`, `mknod NAME p`: what a reader of it gets is whatever is written into it
// later, which the reading does not follow.
Step fifo_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  const ParsedOptions p =
      parse_options(call.words, call.at + 1, OptionGrammar{.short_values = "mZ"});
  for (std::size_t k : p.operands) {
    const Word& w = call.words[k];
    if (w.unknown) continue;
    MadeFile f;
    f.what = "what is written into the FIFO " + w.value;
    ev.make_file(ev.folder(call), w, std::move(f), false);
    if (name == "mknod") break;
  }
  return Step::done;
}

// `yes`: output without end.
Step yes_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  call.out = unknown_stream("the output of yes");
  call.out.endless = true;
  return Step::done;
}

// `mktemp`: a fresh name, made now; its judges know it as one by where it came from.
Step mktemp_command(Evaluator& ev, Call& call, const std::string& name) {
  ev.emit(call, name, call.at + 1);
  call.out = unknown_stream("the name mktemp makes");
  return Step::done;
}

// `ssh-agent [-s] [-a SOCKET] [-t LIFE]`: it prints the two settings a shell takes in and an
// echo, in this form, whatever its socket and process are; `ssh-agent COMMAND...` runs the
// command.
Step agent_command(Evaluator& ev, Call& call, const std::string& name) {
  const ParsedOptions p = parse_options(
      call.words, call.at + 1, OptionGrammar{.short_values = "aEOPt", .first_operand_ends = true});
  if (!p.operands.empty()) {
    call.at = p.operands.front();
    return Step::again;
  }
  ev.emit(call, name, call.at + 1);
  if (p.has('k') || p.has('c') || p.has('D') || p.has('d') || !p.unknown_options.empty()) {
    call.out = unknown_stream("the output of " + name);
    return Step::done;
  }
  call.out = text_stream(
      "SSH_AUTH_SOCK=/tmp/ssh-XXXXXXXXXX/agent.1; export SSH_AUTH_SOCK;\n"
      "SSH_AGENT_PID=1; export SSH_AGENT_PID;\necho Agent pid 1;\n");
  return Step::done;
}

// rsync's remote shell and zip's archive test: options whose value is a command it runs.
void command_options(Evaluator& ev, const Call& call, const std::string& name) {
  const std::span<const Word> args = args_of(call);
  const auto run = [&](const Word& w, std::string text) {
    if (w.unknown) {
      ev.unreadable("the command `" + w.what + "` given to " + name);
    } else {
      ev.read_text(text, true);
    }
  };
  if (name == "rsync") {
    read_ssh_settings(ev, call, name);
    static constexpr std::array<std::string_view, 3> kRsh = {"-e", "--rsh", "--rsync-path"};
    for (const Word& w : option_values(args, kRsh)) run(w, rsync_command_line(w.value));
    for (const auto& [var, value] : call.env) {
      if (var == "RSYNC_RSH") run(value, rsync_command_line(value.value));
    }
  } else if (name == "zip") {
    static constexpr std::array<std::string_view, 2> kTest = {"-TT", "--unzip-command"};
    for (const Word& w : option_values(args, kTest)) run(w, w.value);
  }
}

// The editor's commands, wherever it takes them: `-c`, `--cmd` and `+cmd` words, scripts
// (`-S`, `-s` outside Ex mode), a startup file (`-u`, or one the text wrote where the editor
// looks), VIMINIT and EXINIT, and in Ex mode its input. What they run is read as shell text,
// and commands that reach a shell some other way ask.
void editor_commands(Evaluator& ev, Call& call, const std::string& name) {
  const std::span<const Word> args = args_of(call);
  const auto run = [&](const std::string& text, const std::string& from) {
    const ScriptEffects fx = ex_commands(text);
    for (const std::string& cmd : fx.shell) ev.read_text(cmd, true);
    if (fx.runs_its_text) ev.unreadable("the editor commands " + from + " given to " + name);
  };
  const auto run_file = [&](const Word& file, const std::string& what) {
    if (file.unknown) {
      ev.unreadable("the editor " + what + " `" + file.what + "` given to " + name);
      return;
    }
    const MadeFile* f = ev.made_file(ev.folder(call), file);
    if (f == nullptr) return;  // the user's own file
    if (f->from_network || !f->text) {
      ev.unreadable("the editor " + what + " " + file.value + " given to " + name +
                    ", written from " +
                    (f->what.empty() ? std::string("what is not known") : f->what));
      return;
    }
    if (file.value.ends_with(".lua")) {
      ev.unreadable("the editor " + what + " " + file.value + " given to " + name);
      return;
    }
    run(*f->text, "in " + file.value);
  };
  bool ex_mode = name == "ex" || name == "exim" || name == "nex";
  bool startup_given = false;
  bool reads_text_in = false;
  for (const Word& w : args) {
    if (w.unknown) continue;
    if (w.value == "-e" || w.value == "-E" || w.value == "-es" || w.value == "-Es") ex_mode = true;
    if (w.value == "-") reads_text_in = true;
    if (w.value == "--clean") startup_given = true;
  }
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Word& w = args[k];
    if (w.unknown) continue;
    if ((w.value == "-c" || w.value == "--cmd") && k + 1 < args.size()) {
      if (args[k + 1].unknown) {
        ev.unreadable("the editor command `" + args[k + 1].what + "` given to " + name);
      } else {
        run(args[k + 1].value, "`" + args[k + 1].value.substr(0, 80) + "`");
      }
      ++k;
    } else if (w.value.starts_with('+') && w.value.size() > 1) {
      run(w.value.substr(1), "`" + w.value.substr(1, 80) + "`");
    } else if ((w.value == "-S" || (w.value == "-s" && !ex_mode)) && k + 1 < args.size()) {
      run_file(args[++k], "script");
    } else if ((w.value == "-u" || w.value == "-U") && k + 1 < args.size()) {
      startup_given = true;
      const Word& file = args[++k];
      if (!file.unknown &&
          (file.value == "NONE" || file.value == "NORC" || file.value == "DEFAULTS")) {
        continue;
      }
      run_file(file, "startup file");
    }
  }
  for (const auto& [var, value] : call.env) {
    if (var != "VIMINIT" && var != "EXINIT") continue;
    if (value.unknown) {
      ev.unreadable("the editor commands `" + value.what + "` in " + var);
    } else {
      run(value.value, "in " + var);
    }
  }
  if (!startup_given) {
    // Startup files and plugins the text wrote where the editor finds them.
    const std::string& home = ev.home().home;
    std::vector<std::string> found;
    for (const auto& [path, f] : ev.state().files) {
      if (home.empty() || !path.starts_with(home + "/")) continue;
      const std::string_view rest = std::string_view(path).substr(home.size() + 1);
      if (rest == ".vimrc" || rest == ".exrc" || rest == ".gvimrc" || rest.starts_with(".vim/") ||
          rest.starts_with(".config/nvim/") || rest.starts_with(".local/share/nvim/")) {
        found.push_back(path);
      }
    }
    for (const std::string& path : found) run_file(literal_word(path), "startup file");
  }
  // In Ex mode the input is commands, as it is to an editor whose input is not a terminal,
  // unless `-` makes it the text to edit.
  if (!reads_text_in && call.in.kind != Stream::Kind::none) {
    if (const auto text = ev.text_of(call.in)) {
      run(*text, "on its input");
    } else {
      ev.unreadable("the editor commands " + name + " reads on its input (" +
                    (call.in.what.empty() ? std::string("a file") : call.in.what) + ")");
    }
  }
}

// A command, shell text or code a program is given to run, read as such.
void run_value(Evaluator& ev, const Word& w, Effect e, const std::string& name) {
  if (w.unknown) {
    ev.unreadable("the command `" + w.what + "` given to " + name);
    return;
  }
  std::string text = w.value;
  if (text.starts_with("exec=")) text.erase(0, 5);  // tar --checkpoint-action=exec=...
  if (e == Effect::code) {
    ev.read_if_shell(text);
  } else {
    ev.read_text(text, true);
  }
}

// tar's options that run a command of their own.
void tar_runs(Evaluator& ev, std::span<const Word> args, const std::string& name) {
  static constexpr std::array<std::string_view, 9> kRuns = {"--checkpoint-action",
                                                            "--to-command",
                                                            "--use-compress-program",
                                                            "--rsh-command",
                                                            "--info-script",
                                                            "--new-volume-script",
                                                            "-I",
                                                            "-F",
                                                            "--rmt-command"};
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Word& w = args[k];
    if (w.unknown) continue;
    for (std::string_view o : kRuns) {
      if (w.value == o && k + 1 < args.size()) {
        run_value(ev, args[k + 1], Effect::command, name);
      } else if (w.value.starts_with(std::string(o) + "=")) {
        Word v = literal_word(w.value.substr(o.size() + 1));
        if (o == "--checkpoint-action" && !v.value.starts_with("exec=")) continue;
        run_value(ev, v, Effect::command, name);
      }
    }
  }
}

// sed's script: -e values, --expression=, or the first operand.
void sed_runs(Evaluator& ev, std::span<const Word> args) {
  std::vector<std::string> scripts;
  bool given = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Word& w = args[k];
    if (w.unknown) continue;
    if ((w.value == "-e" || w.value == "--expression") && k + 1 < args.size()) {
      given = true;
      if (args[k + 1].unknown) {
        ev.unreadable("the sed script `" + args[k + 1].what + "`");
        return;
      }
      scripts.push_back(args[++k].value);
    } else if (w.value.starts_with("--expression=")) {
      given = true;
      scripts.push_back(w.value.substr(13));
    } else if (w.value == "-f" || w.value == "--file" || w.value.starts_with("--file=")) {
      given = true;
    } else if (!given && !w.value.starts_with('-')) {
      scripts.push_back(w.value);
      break;
    }
  }
  for (const std::string& s : scripts) {
    const ScriptEffects fx = sed_script(s);
    for (const std::string& cmd : fx.shell) ev.read_text(cmd, true);
    if (fx.runs_its_text) {
      ev.unreadable("the sed script `" + s.substr(0, 80) +
                    "`, which runs what it makes as commands");
    }
  }
}

// A record's options that run their values: as shell text, a command line or code.
void record_runs(Evaluator& ev, Call& call, const ProgramRecord& rec, const std::string& name) {
  const std::span<const Word> args = args_of(call);
  const RecordGrammar& g = record_grammar(rec);
  if (name == "rsync" || name == "zip") return command_options(ev, call, name);
  if (name == "tar" || name == "bsdtar") return tar_runs(ev, args, name);
  if (name == "sed" || name == "gsed") return sed_runs(ev, args);
  if (rec.names.front() == "vim") return editor_commands(ev, call, name);
  const ParsedOptions p = parse_options(
      call.words, call.at + 1, OptionGrammar{.short_values = g.short_values, .options = g.longs});
  for (const ParsedOption& o : p.options) {
    for (const RecordOption& r : g.options) {
      const bool same = (o.letter != 0 && r.name.size() == 2 && r.name[1] == o.letter) ||
                        (!o.name.empty() && r.name == o.name);
      if (!same || !o.has_value) continue;
      if (r.effect == Effect::command || r.effect == Effect::shell || r.effect == Effect::code) {
        run_value(ev, o.value_word ? *o.value_word : literal_word(o.value), r.effect, name);
      }
    }
  }
}

// The handler bound to each of the registry's handler kinds.
Handler handler_for(HandlerId id) {
  switch (id) {
    case HandlerId::none:
      return nullptr;
    case HandlerId::wrapper:
      return wrapper;
    case HandlerId::shell:
      return shell_command;
    case HandlerId::code:
      return code_command;
    case HandlerId::eval:
      return eval_command;
    case HandlerId::source:
      return source_command;
    case HandlerId::trap:
      return trap_command;
    case HandlerId::watch:
      return watch_command;
    case HandlerId::sg:
      return sg_command;
    case HandlerId::script:
      return script_command;
    case HandlerId::su:
      return su_command;
    case HandlerId::env:
      return env_command;
    case HandlerId::chroot:
      return chroot_command;
    case HandlerId::xargs:
      return xargs_command;
    case HandlerId::find:
      return find_command;
    case HandlerId::cd:
      return cd_command;
    case HandlerId::set:
      return set_command;
    case HandlerId::shift:
      return shift_command;
    case HandlerId::read:
      return read_command;
    case HandlerId::mapfile:
      return mapfile_command;
    case HandlerId::printf:
      return printf_command;
    case HandlerId::echo:
      return echo_command;
    case HandlerId::declare:
      return declare_command;
    case HandlerId::unset:
      return unset_command;
    case HandlerId::let:
      return let_command;
    case HandlerId::getopts:
      return getopts_command;
    case HandlerId::cat:
      return cat_command;
    case HandlerId::tee:
      return tee_command;
    case HandlerId::which:
      return which_command;
    case HandlerId::command:
      return command_command;
    case HandlerId::type:
      return type_command;
    case HandlerId::pwd:
      return pwd_command;
    case HandlerId::quiet:
      return quiet_command;
    case HandlerId::git:
      return git_command;
    case HandlerId::hash:
      return hash_command;
    case HandlerId::copy:
      return copy_command;
    case HandlerId::download:
      return download_command;
    case HandlerId::shopt:
      return shopt_command;
    case HandlerId::enable:
      return enable_command;
    case HandlerId::make:
      return make_command;
    case HandlerId::package_scripts:
      return package_command;
    case HandlerId::fifo:
      return fifo_command;
    case HandlerId::yes:
      return yes_command;
    case HandlerId::mktemp:
      return mktemp_command;
    case HandlerId::agent:
      return agent_command;
    case HandlerId::cmake:
      return cmake_command;
    case HandlerId::ninja:
      return ninja_command;
  }
  return nullptr;
}

// Programs a guard judges by their arguments (guard_judges.cpp): their meaning is known.
bool judged_program(std::string_view name) { return is_judged_program(name); }

Handler handler_of(std::string_view name) {
  const ProgramRecord* r = program_record(name);
  return r == nullptr ? nullptr : handler_for(r->handler);
}

}  // namespace

std::optional<std::string> printed_text(Evaluator& ev, std::string_view name,
                                        const std::vector<Word>& args) {
  // A glob prints the names it matches, which the reading does not list.
  if (std::any_of(args.begin(), args.end(), [](const Word& w) { return w.glob; })) {
    return std::nullopt;
  }
  if (name == "echo") {
    auto out = echo_output(args);
    if (out && !ev.spend_bytes(out->size())) return std::nullopt;
    return out;
  }
  if (name == "printf") return printf_output(ev, args);
  return std::nullopt;
}

// Builtins that take variable names, whose subscripts the shell evaluates as arithmetic.
constexpr std::array<std::string_view, 16> kNameTakers = {
    "read",   "printf",   "test",    "[",         "unset",   "declare", "typeset", "local",
    "export", "readonly", "mapfile", "readarray", "getopts", "wait",    "let",     "printf"};

void doubt_subscripts(Evaluator& ev, const Call& call, std::string_view name) {
  if (std::find(kNameTakers.begin(), kNameTakers.end(), name) == kNameTakers.end()) return;
  for (std::size_t k = call.at + 1; k < call.words.size(); ++k) {
    const Word& w = call.words[k];
    if (w.unknown) continue;
    const std::size_t bracket = w.value.find('[');
    if (bracket != std::string::npos && expands_again(std::string_view(w.value).substr(bracket))) {
      ev.unreadable("the subscript of `" + w.value.substr(0, 80) + "` given to " +
                    std::string(name));
    }
  }
}

namespace {

// The folders a name like `ls` is looked up in, when the value names only the system's own.
bool system_path(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kSystem = {
      "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  if (value.empty()) return false;
  for (std::size_t i = 0; i <= value.size();) {
    const std::size_t j = std::min(value.find(':', i), value.size());
    const std::string_view dir = value.substr(i, j - i);
    if (std::find(kSystem.begin(), kSystem.end(), dir) == kSystem.end()) return false;
    i = j + 1;
  }
  return true;
}

// Options of an interpreter, given in its environment, that load or run code before its own.
bool loads_code(std::string_view name, std::string_view value) {
  const auto any_token = [&](std::initializer_list<std::string_view> prefixes) {
    for (std::size_t i = 0; i < value.size();) {
      const std::size_t j = std::min(value.find_first_of(" \t\n", i), value.size());
      const std::string_view token = value.substr(i, j - i);
      for (const std::string_view p : prefixes) {
        if (!token.empty() && token.starts_with(p)) return true;
      }
      i = j + 1;
    }
    return false;
  };
  if (name == "NODE_OPTIONS") {
    return any_token({"-r", "--require", "--import", "--loader", "--experimental-loader"});
  }
  if (name == "PERL5OPT") return any_token({"-M", "-m", "-d", "-I"});
  if (name == "RUBYOPT") return any_token({"-r", "-I"});
  if (name == "JAVA_TOOL_OPTIONS" || name == "_JAVA_OPTIONS" || name == "JDK_JAVA_OPTIONS") {
    return any_token({"-javaagent", "-agentpath", "-agentlib"});
  }
  return name == "PYTHONSTARTUP" || name == "PERL5DB";
}

}  // namespace

bool assignment_judged(std::string_view name) {
  return name == "PATH" || name == "PS0" || name == "PS1" || name == "PS2" || name == "PS3" ||
         name == "PS4" || name == "PROMPT_COMMAND" || name.starts_with("LD_") ||
         name == "GCONV_PATH" || name == "BASH_LOADABLES_PATH" || name == "SHELLOPTS" ||
         name == "BASHOPTS" || name == "CDPATH" || name == "BASH_ENV" || name == "ENV" ||
         name.starts_with("BASH_FUNC_") || loads_code(name, "-r");
}

void judge_assignment(Evaluator& ev, const std::string& name, const Word& value, bool global,
                      std::string_view command) {
  const std::string_view program = base_name(command);
  if (name == "PATH") {
    // Commands found in other folders are programs the guard does not know, and each is judged
    // as one where it runs: the change itself does nothing.
    (void)system_path;
  } else if (global && (name == "PS4" || name == "PS0" || name == "PS1" || name == "PS2" ||
                        name == "PS3" || name == "PROMPT_COMMAND")) {
    // The shell expands PS4 before each command under `set -x`, and the prompts when it
    // prompts: their substitutions run.
    if (value.unknown) {
      ev.unreadable("the prompt " + name + " set to `" + value.what + "`");
    } else if (name == "PROMPT_COMMAND") {
      ev.read_if_shell(value.value);
    } else if (shell::expands_again(value.value)) {
      ev.read_if_shell("echo " + value.value);
    }
  } else if (name.starts_with("LD_") || name == "GCONV_PATH" || name == "BASH_LOADABLES_PATH" ||
             name == "SHELLOPTS" || name == "BASHOPTS" || name == "CDPATH") {
    ev.unreadable("a change of " + name + ", which changes what later programs load or run");
  } else if (name == "BASH_ENV" || name == "ENV") {
    // A shell given it directly has it read by its own handler.
    if (global || !is_shell(program)) {
      ev.unreadable("a change of " + name + ", a start-up script later shells run");
    }
  } else if (name.starts_with("BASH_FUNC_")) {
    // `BASH_FUNC_NAME%%=() { BODY }`: a function bash defines at its start.
    if (value.unknown) {
      ev.unreadable("the function " + name + " given through the environment");
    } else {
      std::string_view body = value.value;
      if (body.starts_with("()")) body.remove_prefix(2);
      ev.read_if_shell(std::string(body));
      if (!looks_like_shell(body))
        ev.unreadable("the function " + name + " given through the environment");
    }
  } else if (loads_code(name, value.unknown ? std::string_view("-r") : value.value)) {
    ev.unreadable("code loaded through " + name);
  } else if (!global && runs_its_value(name)) {
    read_as_shell(ev, value);
    if (value.unknown) ev.unreadable("the command `" + value.what + "` in " + name);
  }
}

// What `grep -l`/`-L` and `rg -l`/`--files` print: names of files under the folders and files
// they were given, each a tree as find's are. Anything else they print, or an option not read
// here, is text not known.
constexpr std::array<LongOption, 22> kGrepOptions = {{
    {"--regexp", true},          {"--file", true},
    {"--max-count", true},       {"--after-context", true},
    {"--before-context", true},  {"--context", true},
    {"--directories", true},     {"--devices", true},
    {"--include", true},         {"--exclude", true},
    {"--exclude-from", true},    {"--exclude-dir", true},
    {"--binary-files", true},    {"--files-with-matches"},
    {"--files-without-match"},   {"--recursive"},
    {"--dereference-recursive"}, {"--ignore-case"},
    {"--word-regexp"},           {"--fixed-strings"},
    {"--extended-regexp"},       {"--null"},
}};
constexpr std::array<LongOption, 15> kRgOptions = {{
    {"--regexp", true},
    {"--file", true},
    {"--glob", true},
    {"--iglob", true},
    {"--type", true},
    {"--type-not", true},
    {"--max-depth", true},
    {"--files-with-matches"},
    {"--files-without-match"},
    {"--files"},
    {"--hidden"},
    {"--ignore-case"},
    {"--fixed-strings"},
    {"--null"},
    {"--no-ignore"},
}};

std::optional<Stream> file_list_output(Evaluator& ev, const Call& call, std::string_view name) {
  const bool grep = name == "grep" || name == "egrep" || name == "fgrep";
  if (!grep && name != "rg") return std::nullopt;
  const ParsedOptions p = parse_options(
      call.words, call.at + 1,
      grep ? OptionGrammar{.letters = "lLrRiwFEGPsqhHnocvxzZe",
                           .short_values = "efmABCdD",
                           .options = kGrepOptions}
           : OptionGrammar{
                 .letters = "lLiFuSwxzZe0.ght", .short_values = "efgtTd", .options = kRgOptions});
  if (!p.unknown_options.empty()) return std::nullopt;
  bool lists = false;
  bool recursive = !grep;
  bool pattern_given = false;
  bool files_only = false;
  for (const ParsedOption& o : p.options) {
    if (o.letter == 0 && o.name.empty()) return std::nullopt;
    const std::string_view n = o.name;
    if (o.letter == 'l' || n == "--files-with-matches" || n == "--files-without-match" ||
        (grep && o.letter == 'L'))
      lists = true;
    if (!grep && n == "--files") files_only = lists = true;
    if (grep && (o.letter == 'r' || o.letter == 'R' || n == "--recursive" ||
                 n == "--dereference-recursive"))
      recursive = true;
    if (o.letter == 'e' || o.letter == 'f' || n == "--regexp" || n == "--file")
      pattern_given = true;
  }
  if (!lists) return std::nullopt;
  std::size_t first = pattern_given || files_only ? 0 : 1;
  if (p.operands.size() < first) return std::nullopt;
  Stream out;
  out.kind = Stream::Kind::items;
  for (std::size_t k = first; k < p.operands.size(); ++k) {
    const Word& r = call.words[p.operands[k]];
    const Folder f = folder_of(ev.folder(call), r);
    out.items.push_back(r.unknown || r.glob || !f.path ? r : literal_word(*f.path));
  }
  if (out.items.empty()) {
    if (!recursive) return std::nullopt;  // it reads its input: the name of that is not a file
    const Folder f = ev.folder(call);
    if (!f.path) return std::nullopt;
    out.items.push_back(literal_word(*f.path));
  }
  if (!ev.spend_bytes(32 * out.items.size())) return std::nullopt;
  return out;
}

// Whether a pattern holds a wildcard the shell expands: `*`, `?`, or a closed `[...]`.
bool names_files(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?') {
      return true;
    } else if (c == '[' && pattern.find(']', i + 2) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// C and C++ compilers: the program they make from a source the text wrote does what its code
// says, whenever it runs.
bool is_compiler(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kCompilers = {
      "gcc",     "cc", "c99", "clang", "g++", "c++", "clang++", "tcc", "x86_64-linux-gnu-gcc",
      "musl-gcc"};
  return std::find(kCompilers.begin(), kCompilers.end(), name) != kCompilers.end() ||
         name.starts_with("gcc-") || name.starts_with("clang-") || name.starts_with("g++-");
}

void read_compiled_sources(Evaluator& ev, const Call& call, const std::string& name) {
  for (const Word& w : args_of(call)) {
    if (w.unknown || w.value.starts_with('-')) continue;
    const MadeFile* f = ev.made_file(ev.folder(call), w);
    if (f == nullptr) continue;
    if (f->text) {
      const std::string code = *f->text;
      read_code(ev, code, name);
    } else if (f->program.empty()) {
      ev.unreadable("the source " + w.value + " " + name + " compiles, written from " + f->what);
    }
  }
  if (const auto text = ev.text_of(call.in); text && !text->empty()) read_code(ev, *text, name);
}

void run_command(Evaluator& ev, Call& call) {
  for (;;) {
    if (call.at >= call.words.size()) return;  // a wrapper with nothing to run
    if (!call.words[call.at].unknown) {
      doubt_subscripts(ev, call, base_name(call.words[call.at].value));
    }
    const Word& w = call.words[call.at];
    if (w.unknown) {
      ev.emit(call, "", call.at + 1);
      if (w.network) ev.network_script();
      ev.unreadable("the command `" + w.what + "`");
      call.out = unknown_stream("the output of `" + w.what + "`");
      return;
    }
    // A glob names whatever programs the folders hold when it runs (`/bin/r?`): not known.
    if (w.glob && names_files(w.pattern)) {
      ev.emit(call, "", call.at + 1);
      ev.unreadable("the command `" + w.value + "`, whichever program its pattern matches");
      call.out = unknown_stream("the output of `" + w.value + "`");
      return;
    }
    std::string name(base_name(w.value));
    if (w.value != name) {
      // A file the text wrote, linked or copied: the program or the script it is now.
      if (const MadeFile* made = ev.made_file(ev.folder(call), w)) {
        const MadeFile f = *made;
        if (f.text || f.from_network || f.program.empty()) {
          ev.emit(call, name, call.at + 1);
          run_script(ev, f, w.value, args_of(call), true, w.value);
          call.out = unknown_stream("the output of " + w.value);
          return;
        }
        if (++call.rewrites > kMaxRewrites) return ev.cut_rewrites();
        call.words[call.at] = literal_word(f.program);
        continue;
      }
    }
    const bool path_changed = ev.state().vars.contains("PATH") ||
                              std::any_of(call.env.begin(), call.env.end(),
                                          [](const auto& e) { return e.first == "PATH"; });
    if (w.value == name && path_changed) {
      // With the folders changed, a program the text wrote or linked under this name is the
      // one that runs.
      const MadeFile* found = nullptr;
      for (const auto& [path, f] : ev.state().files) {
        if (path.size() > name.size() && path.ends_with("/" + name)) found = &f;
      }
      if (found != nullptr) {
        const MadeFile f = *found;
        if (f.text || f.from_network || f.program.empty()) {
          ev.emit(call, name, call.at + 1);
          run_script(ev, f, w.value, args_of(call), true, w.value);
          call.out = unknown_stream("the output of " + w.value);
          return;
        }
        if (++call.rewrites > kMaxRewrites) return ev.cut_rewrites();
        call.words[call.at] = literal_word(f.program);
        continue;
      }
    }
    if (w.value == name) {
      if (const auto it = ev.state().hashed.find(name); it != ev.state().hashed.end()) {
        if (it->second.empty()) return;  // named after something unknown: asked already
        if (++call.rewrites > kMaxRewrites) return ev.cut_rewrites();
        // The program at that path runs, a file the text wrote among them.
        call.words[call.at] = literal_word(it->second);
        if (it->second != name) continue;
      }
      if (ev.state().vars.contains("BASH_CMDS")) {
        // bash's own table of where each name's program is, set by the text: any name may run
        // any program.
        ev.emit(call, name, call.at + 1);
        ev.unreadable("the program bash runs for `" + name + "`, set in its table BASH_CMDS");
        return;
      }
    }
    if (!call.no_functions && call.words[call.at].value == name && ev.has_function(name)) {
      ev.call_function(name, call);
      call.out = unknown_stream("the output of " + name);
      return;
    }
    const Handler h = is_interpreter(name) ? code_command : handler_of(name);
    if (h == nullptr) {
      ev.emit(call, name, call.at + 1);
      if (const ProgramRecord* rec = program_record(name); rec != nullptr) {
        // Known programs still run the commands their environment names (a pager's input
        // filter, an editor).
        read_environment(ev, call, false);
        if (rec->reading == Reading::effects) record_runs(ev, call, *rec, name);
      }
      if (name == "ssh" || name == "scp" || name == "sftp" || name == "slogin" || name == "sshfs" ||
          name == "autossh") {
        read_ssh_settings(ev, call, name);
      }
      if (is_compiler(name)) read_compiled_sources(ev, call, name);
      if (name == "docker" || name == "podman" || name == "nerdctl") container_binds(ev, call);
      if (name == "proot" || name == "bindfs") sandbox_binds(ev, call, name);
      if (!is_inert(name) && !judged_program(name)) unknown_program(ev, call, name);
      auto listed = file_list_output(ev, call, name);
      call.out = listed ? std::move(*listed) : unknown_stream("the output of " + name);
      if (name == "seq") call.out.endless = seq_is_long(call);
      return;
    }
    if (h(ev, call, name) == Step::done) return;
  }
}

namespace {

// The files a login, a shell or a desktop session runs when it starts or ends.
bool is_start_up_file(Evaluator& ev, std::string_view path) {
  static constexpr std::array<std::string_view, 22> kHome = {
      ".bashrc",         ".bash_profile", ".bash_login",
      ".bash_logout",    ".profile",      ".zshrc",
      ".zprofile",       ".zlogin",       ".zlogout",
      ".zshenv",         ".kshrc",        ".mkshrc",
      ".cshrc",          ".tcshrc",       ".login",
      ".logout",         ".xprofile",     ".xinitrc",
      ".xsession",       ".xsessionrc",   ".config/fish/config.fish",
      ".pam_environment"};
  static constexpr std::array<std::string_view, 4> kHomeFolders = {
      ".config/autostart/", ".config/environment.d/", ".config/fish/conf.d/", ".bashrc.d/"};
  static constexpr std::array<std::string_view, 5> kSystem = {
      "/etc/profile", "/etc/bash.bashrc", "/etc/environment", "/etc/zsh/zshrc", "/etc/zshenv"};
  if (std::find(kSystem.begin(), kSystem.end(), path) != kSystem.end() ||
      path.starts_with("/etc/profile.d/")) {
    return true;
  }
  const std::string& home = ev.home().home;
  if (home.empty() || !path.starts_with(home) || path.size() <= home.size() + 1 ||
      path[home.size()] != '/') {
    return false;
  }
  const std::string_view rest = path.substr(home.size() + 1);
  return std::find(kHome.begin(), kHome.end(), rest) != kHome.end() ||
         std::any_of(kHomeFolders.begin(), kHomeFolders.end(),
                     [&](std::string_view f) { return rest.starts_with(f); });
}

class CommandTable final : public CommandHost {
 public:
  void run(Evaluator& ev, Call& call) override { run_command(ev, call); }
  void assignment(Evaluator& ev, const std::string& name, const Word& value, bool global,
                  std::string_view command) override {
    judge_assignment(ev, name, value, global, command);
  }
  bool assignment_matters(std::string_view name) const override { return assignment_judged(name); }
  std::optional<std::string> printed_text(Evaluator& ev, std::string_view name,
                                          const std::vector<Word>& args) override {
    return approvals::printed_text(ev, name, args);
  }
  void wrote(Evaluator& ev, const std::string& path, const std::optional<std::string>& text,
             const std::string& what, bool append) override {
    (void)append;
    if (!is_start_up_file(ev, path)) return;
    // Every later login or shell runs it.
    if (text) {
      ev.read_text(*text, true);
    } else {
      ev.unreadable("what the text writes into " + path + ", which every new shell runs (" +
                    (what.empty() ? std::string("not known") : what) + ")");
    }
  }
};

}  // namespace

CommandHost& command_table() {
  static CommandTable table;
  return table;
}

ShellReading read_shell(std::string_view text, const ShellHome& home, std::string_view cwd,
                        std::size_t budget) {
  return shell::read(text, home, command_table(), cwd, budget);
}

}  // namespace zz::approvals

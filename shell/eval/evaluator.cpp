#include "shell/eval/evaluator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "platform/os/user_db.hpp"
#include "platform/text/ascii.hpp"
#include "shell/eval/paths.hpp"
#include "shell/syntax/parser.hpp"

namespace zz::shell {
namespace {

// The size of what a command record holds, spent from the budget as it is kept.
std::size_t size_of(const std::vector<Word>& words) {
  std::size_t n = sizeof(Command);
  for (const Word& w : words) n += sizeof(Word) + w.value.size() + w.pattern.size();
  return n;
}

// The output of commands run one after the other, gathered as they run: known only while each
// one's is.
class Outputs {
 public:
  explicit Outputs(Evaluator& ev) : ev_(&ev) {}
  friend bool operator==(const Outputs& a, const Outputs& b) {
    return a.first_ == b.first_ && a.many_ == b.many_ && a.lost_ == b.lost_ &&
           a.lost_stream_ == b.lost_stream_ && a.text_ == b.text_ && a.items_ == b.items_;
  }
  void add(Stream s) {
    if (s.kind == Stream::Kind::none || lost_) return;
    if (first_.kind == Stream::Kind::none && !many_) {
      first_ = std::move(s);
      return;
    }
    if (!many_) {
      many_ = true;
      if (!append(first_)) return;
    }
    append(s);
  }
  Stream take() {
    if (lost_) return lost_stream_;
    if (!many_) return std::move(first_);
    if (!items_.empty()) {
      Stream s;
      s.kind = Stream::Kind::items;
      s.items = std::move(items_);
      return s;
    }
    Stream s;
    s.kind = Stream::Kind::text;
    s.text = std::move(text_);
    return s;
  }

 private:
  bool append(const Stream& s) {
    if (s.kind == Stream::Kind::items && text_.empty()) {
      items_.insert(items_.end(), s.items.begin(), s.items.end());
      return true;
    }
    const auto t = items_.empty() ? ev_->text_of(s) : std::nullopt;
    if (!t) {
      lost_ = true;
      lost_stream_ = s.kind == Stream::Kind::unknown || s.kind == Stream::Kind::file
                         ? s
                         : unknown_stream("the output of several commands");
      return false;
    }
    text_ += *t;
    return true;
  }

  Evaluator* ev_;
  Stream first_;
  bool many_ = false;
  bool lost_ = false;
  Stream lost_stream_;
  std::string text_;
  std::vector<Word> items_;
};

// One way the flow may have gone: the state it leaves and what was printed on it.
struct Way {
  ShellState st;
  Outputs outs;
  friend bool operator==(const Way&, const Way&) = default;
};

// A command that may leave the loop it is in, or a text whose commands cannot be seen here.
bool may_leave(const Node& n, int depth = 0) {
  if (depth > kMaxSyntaxDepth) return true;
  if (n.as<Function>()) return false;  // runs where it is called
  if (const Simple* simple = n.as<Simple>()) {
    for (const RawWord& w : simple->words) {
      if (w.array_assignment || (w.element && !w.element->name.empty())) continue;
      if (!w.parts.empty() && w.parts[0].kind == WordPart::Kind::literal &&
          is_assignment(w.parts[0].text)) {
        continue;
      }
      const bool plain = w.parts.size() == 1 && w.parts[0].kind == WordPart::Kind::literal;
      if (!plain) return true;
      const std::string& name = w.parts[0].text;
      return name == "break" || name == "return" || name == "exit" || name == "eval" ||
             name == "source" || name == "." || name == "exec";
    }
    return false;
  }
  const auto leaves = [&](const std::shared_ptr<const Node>& c) {
    return c && may_leave(*c, depth + 1);
  };
  const auto any_item = [&](const std::vector<Item>& items) {
    return std::any_of(items.begin(), items.end(), [&](const Item& i) { return leaves(i.node); });
  };
  if (const List* l = n.as<List>()) return any_item(l->items);
  if (const Pipeline* p = n.as<Pipeline>()) return any_item(p->items);
  if (const If* i = n.as<If>()) return std::any_of(i->parts.begin(), i->parts.end(), leaves);
  if (const While* w = n.as<While>()) return leaves(w->condition) || leaves(w->body);
  if (const Case* c = n.as<Case>()) {
    return std::any_of(c->items.begin(), c->items.end(),
                       [&](const CaseItem& item) { return leaves(item.body); });
  }
  if (const Group* g = n.as<Group>()) return leaves(g->body);
  if (const Subshell* sub = n.as<Subshell>()) return leaves(sub->body);
  if (const For* f = n.as<For>()) return leaves(f->body);
  if (const Coproc* c = n.as<Coproc>()) return leaves(c->body);
  return false;  // (( )) and [[ ]] run no command
}

// A condition that always holds: `:`, `true` or `[ 1 ]` alone.
// A decimal number as `[`, `test` and `[[` compare them.
std::optional<long long> test_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return negative ? -v : v;
}

// The status of a test of literal words (`[ 1 ]`, `test a = b`, `[[ -n x ]]`), when known.
std::optional<bool> test_status(std::vector<std::string> w) {
  bool negate = false;
  while (w.size() > 1 && w.front() == "!") {
    negate = !negate;
    w.erase(w.begin());
  }
  std::optional<bool> r;
  if (w.empty()) {
    r = false;
  } else if (w.size() == 1) {
    r = !w[0].empty();
  } else if (w.size() == 2 && (w[0] == "-n" || w[0] == "-z")) {
    r = w[0] == "-n" ? !w[1].empty() : w[1].empty();
  } else if (w.size() == 3) {
    const std::string& op = w[1];
    if (op == "=" || op == "==") r = w[0] == w[2];
    if (op == "!=") r = w[0] != w[2];
    const auto a = test_number(w[0]);
    const auto b = test_number(w[2]);
    if (a && b) {
      if (op == "-eq") r = *a == *b;
      if (op == "-ne") r = *a != *b;
      if (op == "-lt") r = *a < *b;
      if (op == "-le") r = *a <= *b;
      if (op == "-gt") r = *a > *b;
      if (op == "-ge") r = *a >= *b;
    }
  }
  if (r && negate) r = !*r;
  return r;
}

// The status a condition ends with whenever it runs, where its words alone tell: `true`, `:`,
// `false`, `sleep N`, tests of literal words, `((N))`, and these inverted by `!`.
// A loop test that reads a line of its input: `read`, after any assignments to it.
bool reads_lines(const Node& n) {
  if (const List* l = n.as<List>()) {
    return l->items.size() == 1 && l->items[0].node && reads_lines(*l->items[0].node);
  }
  if (const Pipeline* p = n.as<Pipeline>()) {
    return p->items.size() == 1 && !p->bang && p->items[0].node && reads_lines(*p->items[0].node);
  }
  const Simple* s = n.as<Simple>();
  if (s == nullptr) return false;
  for (const RawWord& w : s->words) {
    if (w.raw.find('=') != std::string::npos && w.raw.find('=') > 0 && is_name_start(w.raw[0])) {
      continue;
    }
    return w.raw == "read";
  }
  return false;
}

std::optional<bool> known_status(const Node& n) {
  if (const List* l = n.as<List>()) {
    if (l->items.empty() || !l->items.back().node) return std::nullopt;
    for (std::size_t i = 0; i + 1 < l->items.size(); ++i) {
      const std::string& sep = l->items[i].separator;
      if (sep != ";" && sep != "\n") return std::nullopt;
    }
    if (l->items.back().separator == "&") return true;
    return known_status(*l->items.back().node);
  }
  if (const Pipeline* p = n.as<Pipeline>()) {
    if (p->items.empty() || !p->items.back().node) return std::nullopt;
    auto s = known_status(*p->items.back().node);
    if (s && p->bang) s = !*s;
    return s;
  }
  if (const Group* g = n.as<Group>()) return g->body ? known_status(*g->body) : std::nullopt;
  if (const Subshell* g = n.as<Subshell>()) return g->body ? known_status(*g->body) : std::nullopt;
  if (const Arith* a = n.as<Arith>()) {
    std::string_view raw = a->expression.raw;
    while (!raw.empty() && (raw.front() == '(' || raw.front() == ' ')) raw.remove_prefix(1);
    while (!raw.empty() && (raw.back() == ')' || raw.back() == ' ')) raw.remove_suffix(1);
    const auto v = test_number(raw);
    if (v) return *v != 0;
    return std::nullopt;
  }
  std::vector<std::string> words;
  const std::vector<RawWord>* raw = nullptr;
  if (const Cond* c = n.as<Cond>()) raw = &c->words;
  const Simple* s = n.as<Simple>();
  if (s != nullptr) raw = &s->words;
  if (raw == nullptr || raw->empty()) return std::nullopt;
  for (const RawWord& w : *raw) {
    std::string text;
    for (const WordPart& p : w.parts) {
      if (p.kind != WordPart::Kind::literal && p.kind != WordPart::Kind::quoted) {
        return std::nullopt;
      }
      text += p.text;
    }
    if (w.parts.empty() && !w.raw.empty()) return std::nullopt;
    words.push_back(std::move(text));
  }
  if (s == nullptr) return test_status(std::move(words));  // [[ ... ]]
  const std::string& name = words[0];
  if (words.size() == 1 && (name == ":" || name == "true")) return true;
  if (words.size() == 1 && name == "false") return false;
  if (name == "sleep" && words.size() > 1 &&
      std::all_of(words.begin() + 1, words.end(), [](const std::string& v) {
        return !v.empty() && v.find_first_not_of("0123456789.smhd") == std::string::npos;
      })) {
    return true;
  }
  if (name == "[" && words.back() == "]") {
    return test_status(std::vector<std::string>(words.begin() + 1, words.end() - 1));
  }
  if (name == "test") return test_status(std::vector<std::string>(words.begin() + 1, words.end()));
  return std::nullopt;
}

// `pattern` matching as under `shopt -s nocaseglob`: each letter as a bracket of both cases,
// and each bracket expression with its letters in the other case too.
std::string casefold_pattern(std::string_view pattern) {
  const auto other = [](char c) {
    return c >= 'A' && c <= 'Z' ? platform::text::ascii_lower(c) : platform::text::ascii_upper(c);
  };
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      c = pattern[++i];
      if (std::isalpha(static_cast<unsigned char>(c))) {
        out += std::string("[") + c + other(c) + "]";
      } else {
        out += std::string("\\") + c;
      }
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      const std::size_t close = pattern.find(']', j);
      if (close != std::string_view::npos) {
        const std::string_view head = pattern.substr(i, j - i);
        const std::string_view body = pattern.substr(j, close - j);
        std::string swapped;
        for (const char b : body)
          swapped.push_back(std::isalpha(static_cast<unsigned char>(b)) ? other(b) : b);
        out += std::string(head) + std::string(body) + swapped + "]";
        i = close;
        continue;
      }
    }
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += std::string("[") + c + other(c) + "]";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Evaluator::Evaluator(const ShellHome& home, CommandHost& commands, std::string_view cwd,
                     std::size_t budget, std::vector<std::size_t> choices)
    : home_(home),
      commands_(commands),
      limit_(budget),
      budget_(budget),
      word_ctx_{budget_, 0, kMaxSyntaxDepth, {}},
      expander_(*this),
      choices_(std::move(choices)) {
  if (cwd.starts_with('/')) st_.cwd.path = normalise(cwd);
}

std::size_t Evaluator::state_cost() const {
  std::size_t n = 16 + st_.functions.size() * 8 + st_.positional.size() * 16;
  for (const auto& [name, v] : st_.vars) {
    n += name.size() + 16;
    for (const Value& e : v.elements) n += 16 + e.text.size() + e.pattern.size();
  }
  for (const auto& [path, f] : st_.files) n += path.size() + (f.text ? f.text->size() : 0) + 64;
  return n;
}

template <typename O>
auto Evaluator::way(O&& outs) {
  spend(state_cost());
  return Way{st_, captured_ > 0 ? Outputs(std::forward<O>(outs)) : Outputs(*this)};
}

template <typename T>
std::size_t Evaluator::pick(const std::vector<T>& ways) {
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < ways.size(); ++i) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](std::size_t j) { return ways[j] == ways[i]; })) {
      distinct.push_back(i);
    }
  }
  if (distinct.size() <= 1) return 0;
  const std::size_t at = ways_.size();
  ways_.push_back(distinct.size());
  const std::size_t c = at < choices_.size() ? choices_[at] : 0;
  return distinct[std::min(c, distinct.size() - 1)];
}

bool Evaluator::spend(std::size_t n) {
  if (budget_.spend(n)) return true;
  out_.over_budget = true;
  out_.cut_short = true;
  return false;
}

template <typename F>
void Evaluator::in_child(F body) {
  spend(state_cost());
  ShellState saved = st_;
  st_.exit_trap.reset();  // a child shell starts with no EXIT trap, and runs its own at its end
  body();
  run_exit_trap();
  // Files and links a child shell makes stay when it ends.
  saved.files = std::move(st_.files);
  saved.links = std::move(st_.links);
  st_ = std::move(saved);
}

void Evaluator::unreadable(std::string what) {
  if (unreadable_seen_.insert(what).second) out_.unreadable.push_back(std::move(what));
}

void Evaluator::cut_rewrites() {
  out_.cut_short = true;
  out_.over_budget = true;
}

void Evaluator::read_text(const std::string& text, bool child, Stream in,
                          const std::function<void()>& setup) {
  if (read_depth_ >= kMaxReadDepth) {
    out_.cut_short = true;
    out_.too_deep = true;
    return;
  }
  if (!spend(text.size() + 1)) return;
  out_.texts.push_back(text);
  ParseContext ctx{budget_, 0, kMaxSyntaxDepth, {}};
  const std::shared_ptr<const Node> program = parse(out_.texts.back(), ctx);
  if (ctx.stop && ctx.stop->kind == StopKind::too_deep) {
    out_.cut_short = true;
    out_.too_deep = true;
  } else if (ctx.stop && ctx.stop->kind == StopKind::unparsed) {
    unreadable(ctx.stop->what);
  }
  if (budget_.exhausted()) {
    out_.cut_short = true;
    out_.over_budget = true;
  }
  ++read_depth_;
  const auto run = [&] {
    if (setup) setup();
    if (program) eval(*program, in);
  };
  if (child) {
    in_child(run);
  } else {
    run();
  }
  --read_depth_;
}

void Evaluator::read_if_shell(const std::string& text, Stream in) {
  if (read_depth_ >= kMaxReadDepth) {
    out_.cut_short = true;
    out_.too_deep = true;
    return;
  }
  if (!spend(text.size() + 1)) return;
  ParseContext ctx{budget_, 0, kMaxSyntaxDepth, {}};
  const std::shared_ptr<const Node> program = parse(text, ctx);
  if (ctx.stop && ctx.stop->kind == StopKind::too_deep) {
    out_.cut_short = true;
    out_.too_deep = true;
    return;
  }
  if (!program || (ctx.stop && ctx.stop->kind == StopKind::unparsed)) return;
  out_.texts.push_back(text);
  ++read_depth_;
  in_child([&] { eval(*program, in); });
  --read_depth_;
}

std::optional<std::string> Evaluator::file_key(const Folder& from, const Word& w) const {
  if (w.unknown || w.process || w.glob || w.value.empty()) return std::nullopt;
  if (w.value.starts_with('/')) return normalise(w.value);
  if (from.path) return normalise(*from.path + "/" + w.value);
  return "?" + normalise("/" + w.value);  // relative to a folder that is not known
}

const MadeFile* Evaluator::made_file(const Folder& from, const Word& w) const {
  const auto key = file_key(from, w);
  if (!key) return nullptr;
  const auto it = st_.files.find(*key);
  return it == st_.files.end() ? nullptr : &it->second;
}

void Evaluator::make_file(const Folder& from, const Word& w, MadeFile f, bool tell) {
  auto key = file_key(from, w);
  if (tell && key && key->starts_with('/')) commands_.wrote(*this, *key, f.text, f.what, false);
  // A file under a name not known is kept by its spelling: a program that loads what its folders
  // hold (a module, a start-up file) may find it, though no lookup by name does.
  if (!key && w.unknown && !w.what.empty()) key = "?unknown " + w.what;
  // Device nodes and the kernel's files hold nothing a later reader gets back.
  if (!key || key->starts_with("/dev/") || key->starts_with("/proc/") ||
      key->starts_with("/sys/")) {
    return;
  }
  if (!spend(key->size() + (f.text ? f.text->size() : 0) + 64)) {
    f.text.reset();
    f.what = "what was written into " + *key;
  }
  st_.files[*key] = std::move(f);
}

void Evaluator::forget_file(const Folder& from, const Word& w) {
  if (const auto key = file_key(from, w)) st_.files.erase(*key);
}

Reached Evaluator::through_links(const std::string& path, bool follow_last) const {
  return reach_through_links(
      path, follow_last,
      [&](const std::string& key) -> const std::string* {
        const auto it = st_.links.find(key);
        return it == st_.links.end() ? nullptr : &it->second;
      },
      kPatternLink);
}

std::optional<std::string> Evaluator::link_key(const Folder& from, const Word& w) const {
  auto key = file_key(from, w);
  if (!key || st_.links.empty()) return key;
  // The link is made in the folder its name's folder leads to: through a link the text made,
  // `..` climbing from that link's target.
  std::string_view raw = w.value;
  while (raw.size() > 1 && raw.ends_with('/')) raw.remove_suffix(1);
  const std::size_t slash = raw.rfind('/');
  const std::string leaf(slash == std::string_view::npos ? raw : raw.substr(slash + 1));
  if (leaf == "." || leaf == ".." || leaf.empty() || leaf == "/") return key;
  std::string dir = slash == std::string_view::npos ? "" : std::string(raw.substr(0, slash));
  if (!dir.starts_with('/')) {
    dir = from.path ? *from.path + "/" + dir : "?/" + dir;
  }
  const Reached r = through_links(dir.empty() ? "/" : dir, true);
  if (!r.through || r.kind != Reached::Kind::path) return key;
  const bool lost = r.path.starts_with('?');
  const std::string_view path = std::string_view(r.path).substr(lost ? 1 : 0);
  return (lost ? "?" : "") + normalise(std::string(path) + "/" + leaf);
}

void Evaluator::make_link(const Folder& from, const Word& link, const Word& target, bool symbolic,
                          bool target_from_here, bool bind) {
  auto key = link_key(from, link);
  if (!key && link.unknown && !link.what.empty() && !link.what.starts_with('?')) {
    // A name not known (`"$d/h"` under a fresh folder) is kept by its spelling: a later word
    // spelled the same way goes through the link.
    std::string_view shown = link.value;
    while (shown.ends_with('/')) shown.remove_suffix(1);
    key = std::string(kSpelledLink) + link.what + '\n' + std::string(shown);
  }
  if (!key) return;
  std::string to;
  // The folder a relative target is taken from: the link's own, for a symbolic link; for a hard
  // link and `ln -r`, where the command runs.
  const bool lost = key->starts_with('?');
  const std::string_view key_path = std::string_view(*key).substr(lost ? 1 : 0);
  const std::string link_dir =
      (lost ? "?" : "") + std::string(key_path.substr(0, key_path.rfind('/')));
  const bool from_link = symbolic && !target_from_here;
  const std::optional<std::string> base =
      from_link ? std::optional<std::string>(link_dir)
                : (from.path ? std::optional<std::string>(*from.path) : std::nullopt);
  // A pattern is taken as the names it is written with (`id_ed2551?` is a key, `sd?` a disk):
  // what it matches is not known.
  if (target.unknown) {
    to.clear();  // points to what cannot be known
  } else if (target.glob) {
    // Kept as a pattern, marked: whatever it matches, judged as the pattern.
    std::string pattern = target.pattern;
    if (!pattern.starts_with('/') && base && !base->starts_with('?')) {
      pattern = literal_word(*base).pattern + "/" + pattern;
    }
    if (pattern.starts_with('/')) {
      to = std::string(1, kPatternLink) + pattern;
    }
  } else if (target.value.starts_with('/')) {
    // Kept as written: a `..` in it climbs from whatever the names before it lead to when the
    // link is used.
    to = target.value;
  } else if (base) {
    to = *base + "/" + target.value;
  } else {
    to = "?/" + target.value;
  }
  if (!spend(key->size() + to.size() + 64)) to.clear();
  if (bind) to.insert(to.begin(), kBindLink);
  st_.links[*key] = std::move(to);
}

const std::string* Evaluator::link_of(const Folder& from, const Word& w) const {
  const auto key = link_key(from, w);
  if (!key) return nullptr;
  const auto it = st_.links.find(*key);
  return it == st_.links.end() ? nullptr : &it->second;
}

void Evaluator::forget_link(const Folder& from, const Word& w) {
  if (const auto key = link_key(from, w)) st_.links.erase(*key);
}

namespace {

// `/dev/fd/N` and `/proc/PID/fd/N`: what a descriptor of the reading process holds.
bool is_descriptor_path(std::string_view path) {
  if (path.starts_with("/dev/fd/")) return true;
  if (!path.starts_with("/proc/")) return false;
  return path.find("/fd/") != std::string_view::npos;
}

}  // namespace

Stream Evaluator::file_stream(const Folder& from, const Word& w) {
  if (const MadeFile* f = made_file(from, w)) {
    if (f->text && spend(f->text->size())) return text_stream(*f->text);
    Stream s = unknown_stream(f->what.empty() ? "the file " + w.value : f->what);
    s.network = f->from_network;
    return s;
  }
  if (!w.unknown && is_descriptor_path(w.value)) {
    return unknown_stream("what the descriptor " + w.value + " holds");
  }
  Stream s;
  s.kind = Stream::Kind::file;
  s.what = w.unknown ? w.what : w.value;
  return s;
}

void Evaluator::record_writes(const std::vector<Redirect>& rs, const Stream& out) {
  for (const Redirect& r : rs) {
    const bool append = r.op == ">>" || r.op == "&>>";
    if (r.op != ">" && r.op != ">|" && !append && r.op != "&>" && r.op != ">&") continue;
    const bool numbered = !r.target.unknown && !r.target.value.empty() &&
                          (r.target.value == "-" ||
                           r.target.value.find_first_not_of("0123456789") == std::string::npos);
    if (r.op == ">&" && numbered) continue;  // a descriptor made a copy of another
    const bool stdout_too = r.op[0] == '&' || r.op == ">&" || r.fd == -1 || r.fd == 1;
    MadeFile f;
    if (stdout_too) {
      f.text = text_of(out);
      f.from_network = out.network;
      if (!f.text) f.what = out.what.empty() ? "what the command printed" : out.what;
    } else {
      f.what = "what the command wrote on descriptor " + std::to_string(r.fd);
    }
    if (const auto key = file_key(st_.cwd, r.target); key && key->starts_with('/')) {
      commands_.wrote(*this, *key, f.text, f.what, append);
    }
    if (append) {
      const MadeFile* before = made_file(st_.cwd, r.target);
      if (before == nullptr) {
        f.text.reset();
        f.what = "what " + r.target.value + " held before";
      } else if (before->text && f.text) {
        f.text = *before->text + *f.text;
      } else {
        f.text.reset();
        if (f.what.empty()) f.what = before->what;
      }
      f.from_network = f.from_network || (before != nullptr && before->from_network);
    }
    make_file(st_.cwd, r.target, std::move(f), false);
  }
}

void Evaluator::run_exit_trap() {
  if (!st_.exit_trap) return;
  const Word body = *std::exchange(st_.exit_trap, std::nullopt);
  if (body.unknown) {
    if (body.network) return network_script();
    unreadable("the text `" + body.what + "` run by trap");
    return;
  }
  if (!body.value.empty()) read_text(body.value, false);
}

ShellReading Evaluator::finish() {
  out_.spent = limit_ - budget_.left();
  return std::move(out_);
}

const Folder& Evaluator::folder(const Call& call) const { return call.cwd ? *call.cwd : st_.cwd; }

void Evaluator::emit(const Call& call, std::string name, std::size_t args_from) {
  Command c;
  c.name = std::move(name);
  if (args_from < call.words.size()) {
    c.args.assign(call.words.begin() + static_cast<std::ptrdiff_t>(args_from), call.words.end());
  }
  if (!spend(size_of(c.args))) return;
  if (st_.nocase_glob) {
    for (Word& w : c.args) {
      if (w.glob) w.pattern = casefold_pattern(w.pattern);
    }
  }
  c.redirects = call.redirects;
  const Folder& f = folder(call);
  c.cwd = f.path;
  c.cwd_lost = f.lost;
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    c.function = *it;
    break;
  }
  c.separator = background_ > 0 ? "|" : "";
  c.through_find = call.through_find;
  c.find_filtered = call.find_filtered;
  c.env = call.env;
  if (!st_.links.empty()) {
    std::size_t size = 0;
    for (const auto& [name, to] : st_.links) size += name.size() + to.size() + 64;
    if (!spend(size)) return;
    c.links.assign(st_.links.begin(), st_.links.end());
  }
  out_.commands.push_back(std::move(c));
}

bool Evaluator::has_function(std::string_view name) const {
  return st_.functions.find(name) != st_.functions.end();
}

void Evaluator::call_function(const std::string& name, const Call& call) {
  const auto record = [&] {
    emit(call, name, call.at + 1);
    if (!out_.commands.empty() && out_.commands.back().name == name) {
      out_.commands.back().calls_function = true;
    }
  };
  if (const auto at = std::find(calls_.begin(), calls_.end(), name); at != calls_.end()) {
    record();
    // A function that runs itself where the shell does not wait for it, or in a new process
    // each time (a subshell, a substitution): processes without end.
    const auto index = static_cast<std::size_t>(at - calls_.begin());
    const int entered = call_forks_[index];
    if (background_ > 0 || forks_ > entered) out_.fork_bomb = true;
    // Or one that runs itself after starting a job, with nothing on the way that may stop it:
    // a job each time, without end.
    const auto [jobs, leaves] = call_jobs_[index];
    if (jobs_ > jobs && leaves_ == leaves) out_.fork_bomb = true;
    return;
  }
  if (read_depth_ >= kMaxReadDepth) {
    out_.cut_short = true;
    out_.too_deep = true;
    return;
  }
  const auto it = st_.functions.find(name);
  const std::shared_ptr<const Node> body = it->second;
  std::vector<Value> saved = std::move(st_.positional);
  st_.positional.clear();
  for (std::size_t k = call.at + 1; k < call.words.size(); ++k) {
    st_.positional.push_back(value_of(call.words[k]));
  }
  calls_.push_back(name);
  call_forks_.push_back(forks_);
  call_jobs_.emplace_back(jobs_, leaves_);
  locals_.emplace_back();
  ++read_depth_;
  spend(64);
  eval(*body, call.in);
  --read_depth_;
  for (auto& [var, before] : locals_.back()) {
    if (before) {
      st_.vars[var] = std::move(*before);
    } else {
      st_.vars.erase(var);
    }
  }
  locals_.pop_back();
  calls_.pop_back();
  call_forks_.pop_back();
  call_jobs_.pop_back();
  st_.positional = std::move(saved);
  record();
}

std::optional<std::string> Evaluator::write_target(const std::string& name) {
  std::string at = name;
  for (int hops = 0;; ++hops) {
    const auto it = st_.vars.find(at);
    if (it == st_.vars.end() || !it->second.nameref) return at;
    const std::vector<Value>& to = it->second.elements;
    const bool named = !to.empty() && to.front().known() && !to.front().text.empty() &&
                       is_name_start(to.front().text[0]) &&
                       std::all_of(to.front().text.begin(), to.front().text.end(),
                                   [](char c) { return is_name_char(c); });
    if (hops == 8 || !named) {
      unreadable("an assignment through the name reference " + name +
                 ", whose variable is not known");
      return std::nullopt;
    }
    at = to.front().text;
  }
}

Value Evaluator::shaped(const Variable& var, const std::string& name, Value v) {
  if (v.known() && var.letter_case != 0) {
    for (std::size_t k = 0; k < v.text.size(); ++k) {
      const bool upper = var.letter_case == 'u' || (var.letter_case == 'c' && k == 0);
      v.text[k] =
          upper ? platform::text::ascii_upper(v.text[k]) : platform::text::ascii_lower(v.text[k]);
    }
    v.pattern = literal_word(v.text).pattern;
    v.glob = false;
  }
  if (v.known() && var.integer) {
    const auto n = expander_.arithmetic_text(v.text);
    v = n ? known_value(std::to_string(*n)) : unknown_value("$" + name);
  }
  return v;
}

void Evaluator::set_var(const std::string& asked, Value v) {
  const auto name = write_target(asked);
  if (!name) return;
  Variable& var = st_.vars[*name];
  // A value given to an array is its first element's.
  if (var.array && !var.assoc && !var.elements.empty() && !var.elements.front().many) {
    var.elements.front() = std::move(v);
    return;
  }
  if (var.assoc) return;  // m=x sets the key 0, among keys not known
  var = Variable{};
  var.elements.push_back(std::move(v));
}

void Evaluator::set_array(const std::string& asked, Variable v) {
  const auto name = write_target(asked);
  if (!name) return;
  Variable& var = st_.vars[*name];
  if (var.assoc) return;  // the shell refuses a list for one
  v.letter_case = var.letter_case;
  v.integer = var.integer;
  v.array = true;
  var = std::move(v);
}

void Evaluator::set_element(const std::string& asked, std::optional<long long> index, Value v,
                            bool append) {
  const auto name = write_target(asked);
  if (!name) return;
  Variable& var = st_.vars[*name];
  const bool lost = var.assoc || std::any_of(var.elements.begin(), var.elements.end(),
                                             [](const Value& e) { return e.many; });
  if (lost) return;  // still not known
  var.array = true;  // a scalar is the element 0 of the array it becomes
  const long long n = static_cast<long long>(var.elements.size());
  if (index && *index < 0) *index += n;
  if (index && *index < 0) return;  // a bad subscript: the shell assigns nothing
  if (!index || *index > n) {
    var = lost_array(*name);
    return;
  }
  const auto k = static_cast<std::size_t>(*index);
  if (append && k < var.elements.size()) {
    const Value& old = var.elements[k];
    v = old.known() && v.known() ? known_value(old.text + v.text)
                                 : unknown_value(old.known() ? v.what : old.what);
  }
  v = shaped(var, *name, std::move(v));
  if (k == var.elements.size()) {
    var.elements.push_back(std::move(v));
  } else {
    var.elements[k] = std::move(v);
  }
  if (k == 0 && commands_.assignment_matters(*name)) {
    const Value& first = var.elements.front();
    const Word w = first.known() ? literal_word(first.text) : unknown_word(first.what);
    commands_.assignment(*this, *name, w, true, {});
  }
}

void Evaluator::assign_value(const std::string& asked, Value v) {
  const auto target = write_target(asked);
  if (!target) return;
  const std::string& name = *target;
  Variable& var = st_.vars[name];
  if (var.array || var.assoc) {
    // The first element's: the rest stay.
    set_element(name, 0, std::move(v), false);
    return;
  }
  v = shaped(var, name, std::move(v));
  if (commands_.assignment_matters(name)) {
    const Word w = v.known() ? literal_word(v.text) : unknown_word(v.what);
    // Moved in, not through an initializer list, which would copy a value of any size.
    var.elements.clear();
    var.elements.push_back(std::move(v));
    var.array = false;
    // Judged once made: what it reads may run in a child shell, which changes the state.
    commands_.assignment(*this, name, w, true, {});
    return;
  }
  var.elements.clear();
  var.elements.push_back(std::move(v));
  var.array = false;
}

void Evaluator::make_local(const std::string& name) {
  if (locals_.empty() || locals_.back().contains(name)) return;
  const auto it = st_.vars.find(name);
  locals_.back().emplace(name,
                         it == st_.vars.end() ? std::nullopt : std::optional<Variable>(it->second));
}

bool Evaluator::enter_read() {
  ++read_depth_;
  if (read_depth_ > kMaxReadDepth) {
    out_.cut_short = true;
    out_.too_deep = true;
    --read_depth_;
    return false;
  }
  return true;
}

std::optional<std::string> Evaluator::home_of(const std::string& user) {
  const auto entry = platform::os::user_named(user);
  if (!entry) return std::nullopt;
  return entry->home;
}

std::optional<std::string> Evaluator::substitute(const Node& program) {
  if (!enter_read()) return std::nullopt;
  Stream out;
  ++captured_;
  ++forks_;
  in_child([&] { out = eval(program, Stream{}); });
  --forks_;
  --captured_;
  --read_depth_;
  downloaded_ = out.network;
  return text_of(out);
}

std::optional<std::string> Evaluator::process(const Node& program, bool reads) {
  if (!enter_read()) return std::nullopt;
  Stream out;
  ++background_;
  ++captured_;
  in_child(
      [&] { out = eval(program, reads ? Stream{} : unknown_stream("what is written into it")); });
  --captured_;
  --background_;
  --read_depth_;
  process_endless_ = out.endless;
  process_items_ = out.kind == Stream::Kind::items ? out : Stream{};
  return text_of(out);
}

std::optional<std::string> Evaluator::text_of(const Stream& s) {
  switch (s.kind) {
    case Stream::Kind::none:
      return std::string();
    case Stream::Kind::text:
      return s.text;
    case Stream::Kind::printed:
      return commands_.printed_text(*this, s.printer, s.items);
    case Stream::Kind::items: {
      std::string text;
      for (const Word& w : s.items) {
        if (w.unknown) return std::nullopt;
        text += w.value;
        text.push_back('\n');
      }
      return text;
    }
    default:
      return std::nullopt;
  }
}

Stream Evaluator::eval(const Node& n, const Stream& in) {
  if (budget_.exhausted()) {
    out_.cut_short = true;
    out_.over_budget = true;
    return {};
  }
  if (const Simple* simple = n.as<Simple>()) return eval_simple(n, *simple, in);
  if (const List* list = n.as<List>(); list && n.redirects.empty()) return eval_list(*list, in);
  Stream input = in;
  bool redirected = false;
  std::vector<Redirect> c_redirects;
  if (!n.redirects.empty()) {
    Call c;
    c.redirects = redirects(n.redirects, input, redirected);
    c_redirects = c.redirects;
    emit(c, "", 0);
  }
  // What a compound command prints into a file may be run later.
  const int read = redirected ? 1 : 0;
  captured_ += read;
  struct Uncapture {
    int& n;
    int by;
    ~Uncapture() { n -= by; }
  } uncapture{captured_, read};
  Stream out = std::visit([&](const auto& c) { return eval_compound(c, input); }, n.construct);
  if (redirected) {
    record_writes(c_redirects, out);
    out = {};
  }
  return out;
}

Stream Evaluator::eval_compound(const Simple&, const Stream&) { return {}; }

Stream Evaluator::eval_compound(const List& n, const Stream& in) { return eval_list(n, in); }

Stream Evaluator::eval_compound(const Pipeline& n, const Stream& in) {
  return eval_pipeline(n, in);
}

Stream Evaluator::eval_compound(const Group& n, const Stream& in) {
  return n.body ? eval(*n.body, in) : Stream{};
}

Stream Evaluator::eval_compound(const Subshell& n, const Stream& in) {
  Stream out;
  ++forks_;
  in_child([&] { out = n.body ? eval(*n.body, in) : Stream{}; });
  --forks_;
  return out;
}

Stream Evaluator::eval_compound(const If& n, const Stream& input) {
  // Each arm from the state its condition leaves, and none when no condition holds.
  std::vector<Way> ways;
  Outputs outs(*this);
  std::size_t i = 0;
  for (; i + 1 < n.parts.size(); i += 2) {
    if (n.parts[i]) outs.add(eval(*n.parts[i], input));
    const ShellState failed = st_;
    const Outputs failed_outs = outs;
    if (n.parts[i + 1]) outs.add(eval(*n.parts[i + 1], input));
    ways.push_back(way(outs));
    st_ = failed;
    outs = failed_outs;
  }
  if (i < n.parts.size() && n.parts[i]) outs.add(eval(*n.parts[i], input));
  ways.push_back(way(outs));
  Way& taken = ways[pick(ways)];
  st_ = std::move(taken.st);
  return taken.outs.take();
}

Stream Evaluator::eval_compound(const While& n, const Stream& input) {
  // The body may run no time, once, or again with what the first run left.
  std::vector<Way> ways;
  Outputs outs(*this);
  const Node* cond = n.condition.get();
  const Node* body = n.body.get();
  // A loop that never ends and starts a job each time round floods the process table.
  // Whether it may leave is known from what its rounds ran: a command named in quotes or by a
  // substitution is the command it names.
  const std::optional<bool> status = cond != nullptr ? known_status(*cond) : std::nullopt;
  // `read` from input without end reads a line every time.
  const bool endless =
      (status && *status != n.until) || (!n.until && input.endless && cond && reads_lines(*cond));
  const int jobs_before = jobs_;
  const int leaves_before = leaves_;
  if (cond) outs.add(eval(*cond, input));
  ways.push_back(way(outs));
  bool settled = false;
  for (int round = 0; round < 2 && !budget_.exhausted() && !settled; ++round) {
    if (body) outs.add(eval(*body, input));
    if (cond) outs.add(eval(*cond, input));
    ways.push_back(way(outs));
    settled = ways.back().st == ways[ways.size() - 2].st;
  }
  if (endless && jobs_ > jobs_before && leaves_ == leaves_before) out_.fork_bomb = true;
  if (!settled && ways.size() > 2) {
    // Still changing after two rounds: what the rounds change may end as anything.
    const ShellState& last = ways.back().st;
    const ShellState& previous = ways[ways.size() - 2].st;
    ShellState open = last;
    for (auto& [name, v] : open.vars) {
      const auto it = previous.vars.find(name);
      if (it == previous.vars.end() || !(it->second == v)) {
        v.elements = {unknown_value("$" + name + " as the loop leaves it")};
      }
    }
    if (!(last.cwd == previous.cwd)) open.cwd = Folder{std::nullopt, "a loop's cd"};
    for (auto& [path, f] : open.files) {
      const auto it = previous.files.find(path);
      if (it == previous.files.end() || !(it->second == f)) {
        f = MadeFile{std::nullopt, path + " as the loop leaves it", f.from_network, {}};
      }
    }
    spend(state_cost());
    // The later rounds run with those values: a command in the body is read once more with
    // them (`kill $i` for every $i the loop counts through).
    const ShellState kept = std::move(st_);
    st_ = open;
    Outputs later(*this);
    if (body) later.add(eval(*body, input));
    st_ = kept;
    ways.push_back(Way{std::move(open), Outputs(*this)});
  }
  Way& taken = ways[pick(ways)];
  st_ = std::move(taken.st);
  return taken.outs.take();
}

Stream Evaluator::eval_compound(const For& n, const Stream& in) { return eval_loop(n, in); }

Stream Evaluator::eval_compound(const Case& n, const Stream& input) {
  expander_.single(n.subject);
  std::vector<Way> ways;
  spend(state_cost());
  const ShellState before = st_;
  for (const CaseItem& c : n.items) {
    for (const RawWord& p : c.patterns) expander_.single(p);
    Outputs outs(*this);
    if (c.body) outs.add(eval(*c.body, input));
    ways.push_back(way(outs));
    st_ = before;
  }
  ways.push_back(way(Outputs(*this)));  // no pattern matched
  Way& taken = ways[pick(ways)];
  st_ = std::move(taken.st);
  return taken.outs.take();
}

Stream Evaluator::eval_compound(const Arith& n, const Stream&) {
  expander_.doubt_names(n.expression.raw);
  expander_.arithmetic(n.expression);
  return {};
}

Stream Evaluator::eval_compound(const Cond& n, const Stream&) {
  std::vector<Word> fields;
  // Inside [[ ]] words are not split.
  for (const RawWord& w : n.words) fields.push_back(expander_.single(w));
  // The operands of an arithmetic comparison are evaluated as arithmetic, and `-v` names a
  // variable whose subscript is.
  static constexpr std::array<std::string_view, 6> kArith = {"-eq", "-ne", "-lt",
                                                             "-le", "-gt", "-ge"};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Word& f = fields[i];
    if (f.unknown) continue;
    if (std::find(kArith.begin(), kArith.end(), f.value) != kArith.end()) {
      if (i > 0 && !fields[i - 1].unknown) expander_.arithmetic_text(fields[i - 1].value);
      if (i + 1 < fields.size() && !fields[i + 1].unknown) {
        expander_.arithmetic_text(fields[i + 1].value);
      }
    }
    if (f.value == "-v" && i + 1 < fields.size() && !fields[i + 1].unknown &&
        expands_again(fields[i + 1].value)) {
      unreadable("the subscript of `" + fields[i + 1].value + "`");
    }
  }
  return {};
}

Stream Evaluator::eval_compound(const Function& n, const Stream&) {
  if (n.body) st_.functions[n.name] = n.body;
  // The shell calls it for a command it cannot find, which any command may be.
  if (n.body && n.name == "command_not_found_handle") {
    in_child([&] {
      st_.positional = {unknown_value("a command not found")};
      eval(*n.body, {});
    });
  }
  return {};
}

Stream Evaluator::eval_compound(const Coproc& n, const Stream&) {
  ++background_;
  ++jobs_;
  // It reads what the text later writes to it, which the reading does not follow.
  in_child([&] {
    if (n.body) eval(*n.body, unknown_stream("what the text writes to the coprocess"));
  });
  --background_;
  return {};
}

Stream Evaluator::eval_list(const List& n, const Stream& in) {
  Outputs outs(*this);
  std::string_view before;  // the separator before the item
  for (const auto& item : n.items) {
    const std::string_view sep = before;
    before = item.separator;
    if (!item.node) continue;
    if (budget_.exhausted()) break;
    if (item.separator == "&") {
      ++jobs_;
      ++background_;
      in_child([&] { eval(*item.node, in); });
      --background_;
      continue;
    }
    if (sep != "&&" && sep != "||") {
      outs.add(eval(*item.node, in));
      continue;
    }
    // After `&&` or `||` the item may run or not, whatever the command before seems to do.
    std::vector<Way> ways;
    ways.push_back(way(outs));
    outs.add(eval(*item.node, in));
    ways.push_back(way(outs));
    Way& taken = ways[pick(ways)];
    st_ = std::move(taken.st);
    if (captured_ > 0) outs = std::move(taken.outs);
  }
  return outs.take();
}

Stream Evaluator::eval_pipeline(const Pipeline& n, const Stream& in) {
  if (n.items.size() == 1) return n.items[0].node ? eval(*n.items[0].node, in) : Stream{};
  Stream carried = in;
  ++background_;
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    const auto& item = n.items[i];
    if (!item.node) continue;
    Stream next;
    const int read = i + 1 < n.items.size() ? 1 : 0;
    captured_ += read;
    in_child([&] { next = eval(*item.node, carried); });
    captured_ -= read;
    carried = std::move(next);
  }
  --background_;
  return carried;
}

Stream Evaluator::eval_loop(const For& n, const Stream& in) {
  Outputs outs(*this);
  if (n.name.empty()) {  // for (( ...; ...; ... ))
    for (const RawWord& w : n.words) {
      expander_.doubt_names(w.raw);
      expander_.arithmetic(w);
    }
    // With no test (or a constant one) it never ends: a job started each time floods.
    bool endless = false;
    if (n.words.size() == 1) {
      std::string_view raw = n.words[0].raw;
      while (raw.starts_with('(')) raw.remove_prefix(1);
      const std::size_t first = raw.find(';');
      const std::size_t second = first == std::string_view::npos ? first : raw.find(';', first + 1);
      if (second != std::string_view::npos) {
        std::string_view test = raw.substr(first + 1, second - first - 1);
        while (!test.empty() && (test.front() == ' ' || test.front() == '\t'))
          test.remove_prefix(1);
        while (!test.empty() && (test.back() == ' ' || test.back() == '\t')) test.remove_suffix(1);
        // A test that names no variable has one value every round.
        const bool constant = std::none_of(test.begin(), test.end(), [](char c) {
          return is_name_start(c) || c == '$' || c == '`';
        });
        endless = test.empty() || (constant && expander_.arithmetic_text(test).value_or(0) != 0);
      }
    }
    const int jobs_before = jobs_;
    const int leaves_before = leaves_;
    if (n.body) outs.add(eval(*n.body, in));
    if (endless && jobs_ > jobs_before && leaves_ == leaves_before) out_.fork_bomb = true;
    return outs.take();
  }
  std::vector<Value> items;
  if (n.has_in) {
    for (const RawWord& w : n.words) {
      for (const Word& f : expander_.fields(w)) items.push_back(value_of(f));
    }
  } else {
    items = st_.positional;
  }
  // The body is read once for each item; with none, once with its variable unknown, so what it
  // would run is still judged.
  if (items.empty()) items.push_back(unknown_value("$" + n.name));
  // A body that may leave the loop may leave it after any item.
  const bool leaves = n.body && may_leave(*n.body);
  std::vector<Way> ways;
  const int jobs_before = jobs_;
  const int leaves_before = leaves_;
  for (const Value& v : items) {
    if (!spend(32)) break;
    set_var(n.name, v);
    if (n.body) outs.add(eval(*n.body, in));
    if (leaves) ways.push_back(way(outs));
  }
  // select asks again after every round for as long as its input gives answers.
  if (n.select && jobs_ > jobs_before && leaves_ == leaves_before) out_.fork_bomb = true;
  if (ways.size() < 2) return outs.take();
  Way& taken = ways[pick(ways)];
  st_ = std::move(taken.st);
  return captured_ > 0 ? taken.outs.take() : outs.take();
}

void Evaluator::assign_list(const std::string& name, bool append,
                            const std::vector<RawWord>& elements) {
  const auto target = write_target(name);
  Variable v;
  v.array = true;
  const auto it = target ? st_.vars.find(*target) : st_.vars.end();
  if (append && it != st_.vars.end()) v.elements = it->second.elements;
  const bool assoc = it != st_.vars.end() && it->second.assoc;
  bool lost = assoc || std::any_of(v.elements.begin(), v.elements.end(),
                                   [](const Value& e) { return e.many; });
  // [k]=value elements go to their index, the ones after them to the next. An index that
  // cannot be known, or gaps between them, leave the array not known; so does a keyed one.
  std::map<long long, Value> at;
  for (std::size_t k = 0; k < v.elements.size(); ++k) {
    at[static_cast<long long>(k)] = std::move(v.elements[k]);
  }
  long long next = static_cast<long long>(v.elements.size());
  const auto put = [&](long long index, Value val, bool add) {
    // Each element kept is spent: past the budget the array is not known.
    if (!spend(sizeof(Value) + val.text.size() + val.pattern.size())) lost = true;
    if (add) {
      const auto old = at.find(index);
      if (old != at.end()) {
        val = old->second.known() && val.known()
                  ? known_value(old->second.text + val.text)
                  : unknown_value(old->second.known() ? val.what : old->second.what);
      }
    }
    at[index] = std::move(val);
    next = index + 1;
  };
  for (const RawWord& e : elements) {
    if (e.element) {
      // The subscript and the value are expanded as an assignment's, whatever happens to them.
      const auto k = assoc ? std::nullopt : expander_.arithmetic(e.element->subscript);
      Value val = value_of(expander_.single(e.element->value));
      if (!k || *k < 0) {
        lost = true;
        continue;
      }
      put(*k, std::move(val), e.element->append);
      continue;
    }
    for (Word& f : expander_.fields(e)) {
      // An unknown number of fields: where the ones after it go is not known.
      if (f.unknown && f.may_split) lost = true;
      put(next, value_of(std::move(f)), false);
    }
  }
  if (!target) return;
  long long expected = 0;
  for (const auto& [k, val] : at) {
    if (k != expected++) lost = true;
  }
  if (lost) {
    v = lost_array(*target);
  } else {
    v.elements.clear();
    for (auto& [k, val] : at) v.elements.push_back(std::move(val));
  }
  if (assoc) {
    v.assoc = true;
    v.elements = lost_array(*target).elements;
    st_.vars[*target] = std::move(v);
    return;
  }
  set_array(*target, std::move(v));
}

void Evaluator::assign(const RawWord& w) {
  if (w.element && !w.element->name.empty()) {
    // NAME[SUBSCRIPT]=VALUE: one element.
    const auto target = write_target(w.element->name);
    const bool assoc = target && st_.vars.contains(*target) && st_.vars[*target].assoc;
    const auto k = assoc ? std::nullopt : expander_.arithmetic(w.element->subscript);
    Value val = value_of(expander_.single(w.element->value));
    if (!target) return;
    if (assoc) return;  // a key among keys not known
    set_element(*target, k, std::move(val), w.element->append);
    return;
  }
  const std::string& first = w.parts.empty() ? w.raw : w.parts[0].text;
  const std::size_t eq = first.find('=');
  const bool append = eq > 0 && first[eq - 1] == '+';
  const std::string name = first.substr(0, append ? eq - 1 : eq);
  if (w.array_assignment) return assign_list(name, append, w.elements);
  RawWord value = w;
  value.parts[0].text = first.substr(eq + 1);
  Value v = value_of(expander_.single(value));
  if (append) {
    const auto target = write_target(name);
    if (!target) return;
    const auto it = st_.vars.find(*target);
    if (it != st_.vars.end() && !it->second.elements.empty()) {
      const Value& old = it->second.elements.front();
      v = old.known() && v.known() ? known_value(old.text + v.text)
                                   : unknown_value(old.known() ? v.what : old.what);
    } else if (it == st_.vars.end() && name != "HOME" && name != "USER") {
      v = unknown_value("$" + name);  // appended to what the environment may hold
    }
  }
  assign_value(name, std::move(v));
}

void Evaluator::name_descriptor(const RawRedirect& r, const Word& target) {
  const bool opens = r.op == "<" || r.op == "<>" || r.op == ">" || r.op == ">>" || r.op == ">|";
  const bool input = r.op == "<" || r.op == "<>";
  // The standard output and error are left out: they cannot be opened on a folder, and what
  // they write is judged where they are sent.
  if (!opens || target.process || !(r.fd >= 3 || (r.fd <= 0 && input))) return;
  // A descriptor opened on a file or a folder is one more name for it, as a link is:
  // `/dev/fd/3/` after `3< ~` is the home, `/dev/stdin/` after `< ~` too.
  const std::string n = std::to_string(r.fd < 0 ? 0 : r.fd);
  std::vector<std::string> names = {"/dev/fd/" + n, "/proc/self/fd/" + n,
                                    "/proc/thread-self/fd/" + n};
  if (n == "0") names.emplace_back("/dev/stdin");
  for (const std::string& name : names) make_link(st_.cwd, literal_word(name), target, false);
}

std::vector<Redirect> Evaluator::redirects(const std::vector<RawRedirect>& rs, Stream& in,
                                           bool& output_redirected) {
  std::vector<Redirect> out;
  for (const RawRedirect& r : rs) {
    Redirect e;
    e.op = r.op;
    e.fd = r.fd;
    if (r.heredoc) {
      e.target = literal_word(r.heredoc->delimiter);
      if (r.fd <= 0) {
        if (r.heredoc->quoted) {
          in = text_stream(r.heredoc->text);
        } else {
          const Word body = expander_.heredoc(r.heredoc->body);
          in = body.unknown ? unknown_stream("a here-document holding `" + body.what + "`")
                            : text_stream(body.value);
        }
      }
      out.push_back(std::move(e));
      continue;
    }
    process_endless_ = false;
    process_items_ = Stream{};
    e.target = expander_.single(r.target);
    const bool to_input = r.fd <= 0;
    name_descriptor(r, e.target);
    if (r.op == "<<<") {
      if (to_input) {
        in = e.target.unknown ? unknown_stream("a here-string holding `" + e.target.what + "`")
                              : text_stream(e.target.value + "\n");
      }
    } else if (r.op == "<" || r.op == "<>") {
      if (to_input) {
        if (e.target.process) {
          in = e.target.process_output ? text_stream(*e.target.process_output)
                                       : unknown_stream("what " + r.target.raw + " writes");
          in.endless = process_endless_;
          if (process_items_.kind == Stream::Kind::items) in = process_items_;
        } else if (!e.target.unknown &&
                   (e.target.value == "/dev/urandom" || e.target.value == "/dev/random")) {
          in = unknown_stream("the bytes of " + e.target.value);
          in.endless = true;
        } else if (e.target.unknown ||
                   (e.target.value != "/dev/stdin" && e.target.value != "/dev/fd/0" &&
                    e.target.value != "/proc/self/fd/0")) {
          in = file_stream(st_.cwd, e.target);
        }
      }
      if (r.op == "<>" && r.fd == 1) output_redirected = true;
    } else if (r.op == "<&") {
      if (to_input) in = unknown_stream("a descriptor's input");
    } else {
      const bool stdout_too = r.op[0] == '&' || r.fd == -1 || r.fd == 1;
      const bool dup_to_err = r.op == ">&" && (e.target.value == "2" || e.target.value == "-");
      if (stdout_too && !(r.op == ">&" && e.target.value == "1") && !dup_to_err) {
        output_redirected = true;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

Stream Evaluator::eval_simple(const Node& node, const Simple& n, const Stream& in) {
  Call call;
  call.in = in;
  std::size_t k = 0;
  std::vector<const RawWord*> assignments;
  for (; k < n.words.size(); ++k) {
    const RawWord& w = n.words[k];
    const bool assignment = w.array_assignment || (w.element && !w.element->name.empty()) ||
                            (!w.parts.empty() && w.parts[0].kind == WordPart::Kind::literal &&
                             is_assignment(w.parts[0].text));
    if (!assignment) break;
    assignments.push_back(&w);
  }
  const bool has_command = k < n.words.size();
  if (!has_command) {
    for (const RawWord* w : assignments) assign(*w);
  } else {
    // Values given to the command alone: their substitutions run, the shell keeps nothing.
    for (const RawWord* w : assignments) {
      if (w->array_assignment || w->element) continue;
      Word f = expander_.single(*w);
      const std::size_t eq = f.value.find('=');
      if (eq == std::string::npos) continue;
      std::string name = f.value.substr(0, eq);
      if (name.ends_with('+')) name.pop_back();
      f.value.erase(0, eq + 1);
      f.pattern = literal_word(f.value).pattern;
      call.env.emplace_back(std::move(name), std::move(f));
    }
  }
  for (std::size_t j = k; j < n.words.size(); ++j) {
    const RawWord& w = n.words[j];
    // `declare a=(...)` and kin: an array literal among a command's words.
    if (w.array_assignment) {
      // A declaration in a function makes the name the function's own before it is set.
      if (in_function() && j > k && !call.words.empty() && !call.words[0].unknown &&
          (call.words[0].value == "local" || call.words[0].value == "declare" ||
           call.words[0].value == "typeset") &&
          std::none_of(call.words.begin() + 1, call.words.end(), [](const Word& f) {
            return !f.unknown && f.value.starts_with('-') && f.value.find('g') != std::string::npos;
          })) {
        const std::string& first = w.parts.empty() ? w.raw : w.parts[0].text;
        const std::string name = first.substr(0, first.find_first_of("+="));
        make_local(name);
      }
      assign(w);
      call.words.push_back(literal_word(w.raw));  // NAME=(...): already set
      call.words.back().array_literal = true;
      continue;
    }
    for (Word& f : expander_.fields(w)) call.words.push_back(std::move(f));
  }
  call.redirects = redirects(node.redirects, call.in, call.output_redirected);
  if (call.words.empty()) {
    if (!call.redirects.empty()) emit(call, "", 0);
    record_writes(call.redirects, {});
    // `$(< FILE)`: the substitution gives the file's contents.
    if (captured_ > 0 && std::any_of(call.redirects.begin(), call.redirects.end(),
                                     [](const Redirect& r) { return r.op == "<"; })) {
      return call.in;
    }
    return {};
  }
  const std::string command = call.words[0].unknown ? "" : call.words[0].value;
  if (command.empty() || command == "break" || command == "return" || command == "exit" ||
      command == "exec" || command == "logout" || command == "wait") {
    ++leaves_;
  }
  for (const auto& [name, value] : call.env) {
    commands_.assignment(*this, name, value, false, command);
  }
  commands_.run(*this, call);
  record_writes(call.redirects, call.out);
  if (call.output_redirected) return {};
  return call.out;
}

ShellReading read(std::string_view text, const ShellHome& home, CommandHost& commands,
                  std::string_view cwd, std::size_t budget) {
  // Every path is read in turn from one budget: the choices that lead to it, and the commands,
  // texts and doubts of all of them together.
  ShellReading all;
  std::vector<std::vector<std::size_t>> todo{{}};
  std::set<std::string, std::less<>> texts;
  std::set<std::string, std::less<>> doubts;
  std::size_t left = budget;
  std::size_t paths = 0;
  const std::string body(text);
  while (!todo.empty()) {
    if (paths == kMaxPaths || left == 0) {
      all.cut_short = true;
      if (left == 0) {
        all.over_budget = true;
      } else {
        all.too_many_paths = true;
      }
      break;
    }
    std::vector<std::size_t> choices = std::move(todo.back());
    todo.pop_back();
    const std::size_t given = choices.size();
    Evaluator ev(home, commands, cwd, left, choices);
    ev.read_text(body, false);
    ev.run_exit_trap();
    const std::vector<std::size_t> ways = ev.ways();
    ShellReading r = ev.finish();
    ++paths;
    left -= std::min(left, r.spent);
    all.spent += r.spent;
    for (std::size_t d = ways.size(); d-- > given;) {
      for (std::size_t j = ways[d]; j-- > 1;) {
        std::vector<std::size_t> next = choices;
        next.resize(d, 0);
        next.push_back(j);
        todo.push_back(std::move(next));
      }
    }
    for (Command& c : r.commands) all.commands.push_back(std::move(c));
    for (std::string& t : r.texts) {
      if (texts.insert(t).second) all.texts.push_back(std::move(t));
    }
    for (std::string& u : r.unreadable) {
      if (doubts.insert(u).second) all.unreadable.push_back(std::move(u));
    }
    all.cut_short = all.cut_short || r.cut_short;
    all.too_deep = all.too_deep || r.too_deep;
    all.over_budget = all.over_budget || r.over_budget;
    all.fork_bomb = all.fork_bomb || r.fork_bomb;
    all.network_script = all.network_script || r.network_script;
    if (r.over_budget) break;
  }
  return all;
}

}  // namespace zz::shell

// The bridge's requests, calls and answers, over any host that supplies pages and a main-loop
// poster.
#include "platform/webhost/bridge_protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/text/ascii.hpp"
#include "platform/text/log.hpp"
#include "platform/webhost/json_syntax.hpp"

namespace zz::platform::webhost {

namespace {

constexpr std::string_view kLogTarget = "webhost";

// The task holds its own share of the page reference, so the reference lives until the task is
// done. Label and generation are read when the task runs, not when it is posted.
void post_line(const std::shared_ptr<detail::PageRef>& page, std::string line) {
  auto* poster = page->poster.get();
  poster->post([page, line = std::move(line)]() mutable {
    page->lines->append_line(page->label, page->generation, std::move(line));
  });
}

// The payload is pasted into the line as it is, so it must already be JSON text: id 7 with the
// payload null gives the arguments 7,true,null.
void send_reply(const std::shared_ptr<detail::PageRef>& page, std::uint64_t id, bool ok,
                std::string_view payload) {
  post_line(page,
            stream_line(kReplyLine, fmt::format("{},{},{}", id, ok ? "true" : "false", payload)));
}

}  // namespace

// ---- handles ---------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<detail::PageRef> page, std::uint64_t call_id,
                     std::string command)
    : page_(std::move(page)), call_id_(call_id), command_(std::move(command)) {}

// An empty page_ means that nothing is left to answer. The moved-from responder must end up that
// way, or its destructor would reject a call that now belongs to the new one.
Responder::Responder(Responder&& o) noexcept
    : page_(std::move(o.page_)), call_id_(o.call_id_), command_(std::move(o.command_)) {
  o.page_ = nullptr;
}

// The call held so far is rejected first, while call_id_ and command_ still describe it; after the
// overwrite its id would be lost and the page would get no answer.
Responder& Responder::operator=(Responder&& o) noexcept {
  if (this != &o) {
    if (page_ != nullptr) reject(fmt::format("command {} was dropped without an answer", command_));
    page_ = std::move(o.page_);
    o.page_ = nullptr;
    call_id_ = o.call_id_;
    command_ = std::move(o.command_);
  }
  return *this;
}

Responder::~Responder() {
  if (page_ != nullptr) reject(fmt::format("command {} was dropped without an answer", command_));
}

// page_ is emptied before anything is sent, so a later resolve or reject does nothing and the
// destructor stays silent: a call gets at most one answer. A text that is not JSON would spoil the
// whole stream line, so it turns into a rejection.
void Responder::resolve(std::string json_text) {
  if (page_ == nullptr) return;
  auto page = std::move(page_);
  page_ = nullptr;
  if (!is_json(json_text)) {
    log::error(kLogTarget, fmt::format("reply of {} is not JSON", command_));
    send_reply(page, call_id_, false,
               json_string(fmt::format("command {} produced a reply that is not JSON", command_)));
    return;
  }
  send_reply(page, call_id_, true, json_text);
}

// Takes any text, since json_string quotes and escapes it; unlike for resolve, the caller need not
// pass JSON.
void Responder::reject(std::string error_text) {
  if (page_ == nullptr) return;
  auto page = std::move(page_);
  page_ = nullptr;
  send_reply(page, call_id_, false, json_string(error_text));
}

// Runs when the last owner of the shared state lets go, and tells the page that no more messages
// follow on this id. Nothing is posted for a page that is gone, or for a state that never got its
// page.
detail::ChannelState::~ChannelState() {
  if (!page || !page->alive->load()) return;
  post_line(page, stream_line(kCloseLine, fmt::format("{}", id)));
}

// True means that the line was posted, not that the page received it: the page may go away before
// the task runs.
bool Channel::send(std::string json_text) const {
  if (!state_ || !state_->page->alive->load()) return false;
  if (!is_json(json_text)) {
    log::error(kLogTarget, "channel message is not JSON; dropped");
    return false;
  }
  post_line(state_->page, stream_line(kMessageLine, fmt::format("{},{}", state_->id, json_text)));
  return true;
}

bool Channel::is_open() const { return state_ && state_->page->alive->load(); }

// 0 stands for an empty channel and cannot clash with a real one, since decode_channel refuses the
// id 0.
std::uint64_t Channel::id() const { return state_ ? state_->id : 0; }

// Accepts only an object whose single member is kChannelKey with a whole number above 0; a further
// member, a negative number or a string is refused. Each call makes a new state, so decoding one
// value twice gives two states that each post a close line for the same id.
Result<Channel, std::string> decode_channel(const CommandCall& call, const nlohmann::json& value) {
  if (!call.page) return zz::err(std::string("the call carries no page to answer on"));
  if (value.is_object() && value.size() == 1) {
    auto it = value.find(kChannelKey);
    if (it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0) {
      auto state = std::make_shared<detail::ChannelState>();
      state->page = call.page;
      state->id = it->get<std::uint64_t>();
      return Channel(std::move(state));
    }
  }
  return zz::err(std::string("invalid channel value: expected a channel the page opened"));
}

// ---- reading calls ---------------------------------------------------------------------------

bool is_json(std::string_view text) { return json_syntax_ok(text); }

std::string json_string(std::string_view text) {
  // Bytes that are not valid UTF-8 become the replacement character; with the default handler dump
  // would throw on them.
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The limit counts bytes. Only the listed ASCII characters pass, so any other letter fails at its
// first byte.
bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> without_lone_surrogates(std::string_view text) {
  auto unit_at = [&](std::size_t i) -> std::optional<unsigned> {
    // The length test also covers the look-ahead at i + 6, which may lie beyond the end of the
    // text.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
    return platform::text::hex4(text.substr(i + 2));
  };
  std::string out;
  bool found = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    const auto unit = unit_at(i);
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const auto low = unit_at(i + 6);
    // A high half (D800 to DBFF) directly followed by a low half (DC00 to DFFF) is one character:
    // its 12 bytes are kept, 11 skipped here and one by the loop.
    if (*unit <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 11;
      continue;
    }
    out.append("\\ufffd");
    found = true;
    i += 5;
  }
  if (!found) return std::nullopt;
  return out;
}

// The kind is changed in two places only: to refuse once the id is known, and to call after every
// check has passed. A return in between therefore leaves the kind that fits how far the reading
// got, with the reason in `error`.
CallLine read_call_line(std::string_view line) {
  CallLine out;
  // With exceptions switched off, a failed parse gives a discarded value instead of throwing.
  auto msg = nlohmann::json::parse(line, nullptr, false);
  // A call whose text holds a lone surrogate is read once more with it replaced, only to answer
  // it: its promise must settle, and nothing runs on text the page did not mean.
  bool lone_surrogate = false;
  if (msg.is_discarded()) {
    if (auto repaired = without_lone_surrogates(line)) {
      msg = nlohmann::json::parse(*repaired, nullptr, false);
      lone_surrogate = true;
    }
  }
  if (msg.is_discarded()) {
    out.error = "the bridge could not read this call: it is not JSON";
    return out;
  }
  if (!msg.is_object()) {
    out.error = "the bridge could not read this call: it is not a JSON object";
    return out;
  }
  auto id = msg.find(kCallIdKey);
  // A negative, fractional or quoted id counts as none, because without a usable id no answer can
  // be matched to a call.
  if (id == msg.end() || !id->is_number_unsigned()) {
    out.error = "the bridge could not read this call: it has no call id";
    return out;
  }
  out.id = id->get<std::uint64_t>();
  out.kind = CallLine::Kind::refuse;
  auto kind = msg.find(kCallKindKey);
  if (kind == msg.end() || *kind != kInvokeKind) {
    out.error = fmt::format("the bridge could not read call {}: its kind is not \"{}\"", out.id,
                            kInvokeKind);
    return out;
  }
  auto cmd = msg.find(kCallCommandKey);
  if (cmd == msg.end() || !cmd->is_string()) {
    out.error = fmt::format("the bridge could not read call {}: it names no command", out.id);
    return out;
  }
  out.command = cmd->get<std::string>();
  // Placed after the command is read, so the message can name it, and before the kind becomes
  // call, so a repaired text is never run.
  if (lone_surrogate) {
    out.error = fmt::format(
        "the call of command {} holds text that is not valid Unicode (a lone UTF-16 surrogate)",
        out.command);
    return out;
  }
  out.kind = CallLine::Kind::call;
  auto args = msg.find(kCallArgsKey);
  // Missing arguments become an empty object, but given ones are taken over whatever their type,
  // so code that uses them must check for an object first.
  out.args = args == msg.end() ? nlohmann::json::object() : std::move(*args);
  return out;
}

// The views point into `body`, which must outlive them. Empty lines are dropped and do not count:
// a, an empty line and b give two lines with the indexes 0 and 1. The last line needs no line end.
std::vector<std::string_view> call_body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    if (end > at) lines.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Each entry becomes a pair of index and reason, as in [[2,"..."]], under the one key kUnreadKey.
std::string unread_answer(const std::vector<std::pair<std::size_t, std::string>>& unread) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [index, reason] : unread) list.push_back({index, reason});
  return nlohmann::json{{kUnreadKey, std::move(list)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- bridge requests ------------------------------------------------------------------------

BridgeDecision route_bridge_request(const BridgeRequest& r) {
  // The checks run in order and the first that fails gives the reason. Path and method are looked
  // at only for a marked request from our own page; a known path with the wrong method is not
  // found.
  if (!r.from_our_window) return {BridgeRoute::refused, "it comes from no window of ours"};
  if (!r.marked) return {BridgeRoute::refused, "it lacks the bridge's header"};
  if (!r.shows_our_page) return {BridgeRoute::refused, "the window shows a page that is not ours"};
  if (r.path == kBridgeEventsPath && r.method == "GET") return {BridgeRoute::events, {}};
  if (r.path == kBridgeCallPath && r.method == "POST") return {BridgeRoute::calls, {}};
  return {BridgeRoute::not_found, {}};
}

namespace {

// The body, read up to `limit` bytes; none when it is longer.
std::optional<std::string> read_body(const BodyReader& read, std::size_t limit) {
  std::string body;
  char buffer[65536];
  for (;;) {
    const std::size_t n = read(buffer, sizeof buffer);
    if (n == 0) return body;
    // Tested before the append, so no more than `limit` bytes are ever held, whatever the reader
    // still has to give.
    if (body.size() + n > limit) return std::nullopt;
    body.append(buffer, n);
  }
}

CallRequestAnswer refused_request(int status, std::string phrase, std::string text,
                                  std::string why) {
  CallRequestAnswer answer;
  answer.status = status;
  answer.phrase = std::move(phrase);
  answer.content_type = "text/plain";
  answer.body = std::move(text);
  answer.refused = std::move(why);
  return answer;
}

}  // namespace

CallRequestAnswer answer_call_request(std::optional<std::string_view> content_type,
                                      const BodyReader& read, std::size_t limit) {
  // The type is settled before the reader is touched; a request without a type takes this way too.
  if (content_type != kCallContentType) {
    return refused_request(kUnsupportedBodyStatus, "Unsupported Media Type",
                           "the bridge refused the call: its body is not text (a Blob or form "
                           "data is never read)",
                           "its body is not text");
  }
  const auto body = read_body(read, limit);
  if (!body) {
    return refused_request(
        kTooLargeStatus, "Payload Too Large",
        fmt::format("the bridge refused the call: its request is larger than {} MiB",
                    limit / (1024 * 1024)),
        fmt::format("its body is larger than {} bytes", limit));
  }
  CallRequestAnswer answer;
  const auto lines = call_body_lines(*body);
  answer.calls.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    CallLine line = read_call_line(lines[i]);
    if (line.kind == CallLine::Kind::unread) {
      // A bad line does not stop the others: it is noted under its position among the non-empty
      // lines, and reading goes on.
      answer.unread.emplace_back(i, std::move(line.error));
      continue;
    }
    answer.calls.push_back(std::move(line));
  }
  if (!answer.unread.empty()) {
    // When every line could be read, the defaults stay: 204 and no body.
    answer.status = 200;
    answer.phrase = "OK";
    answer.content_type = "application/json";
    answer.body = unread_answer(answer.unread);
  }
  return answer;
}

// ---- the event stream -------------------------------------------------------------------------

std::string stream_line(std::string_view kind, std::string_view args) {
  // The arguments follow the kind within one array: 7,true,null gives a line of the form
  // ["kind",7,true,null]. The 6 reserved bytes are the brackets, the quotes, the comma and the
  // line end.
  std::string out;
  out.reserve(kind.size() + args.size() + 6);
  out += "[\"";
  out += kind;
  out += "\",";
  // Line ends can only stand between a JSON text's tokens: they become blanks, in runs between
  // them copied whole.
  std::size_t next_n = args.find('\n'), next_r = args.find('\r');
  for (std::size_t at = 0; at < args.size();) {
    // Each position is searched again only once the copy has passed it, so a text with many \n and
    // no \r is not scanned for \r over and over.
    if (next_n < at) next_n = args.find('\n', at);
    if (next_r < at) next_r = args.find('\r', at);
    const std::size_t end = std::min(next_n, next_r);
    if (end == std::string_view::npos) {
      out.append(args.substr(at));
      break;
    }
    out.append(args.substr(at, end - at));
    out.push_back(' ');
    at = end + 1;
  }
  out += "]\n";
  // The line end is cut off for the scan, since the lifted form writes its own. If nothing can be
  // lifted, the long line goes out whole.
  if (out.size() > kLongLineBytes) {
    if (auto parts = lift_long_texts(std::string_view(out).substr(0, out.size() - 1))) {
      return std::move(*parts);
    }
  }
  return out;
}

namespace {

// Where the next unit of a JSON string's text that starts at `at` ends: an escape (a surrogate
// pair written as two counts as one) or a UTF-8 character.
std::size_t unit_end(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == '\\') {
    if (at + 1 >= s.size() || s[at + 1] != 'u') return std::min(s.size(), at + 2);
    const auto high = at + 6 <= s.size() ? platform::text::hex4(s.substr(at + 2)) : std::nullopt;
    if (high && *high >= 0xD800 && *high <= 0xDBFF && at + 12 <= s.size() && s[at + 6] == '\\' &&
        s[at + 7] == 'u') {
      const auto low = platform::text::hex4(s.substr(at + 8));
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) return at + 12;
    }
    return std::min(s.size(), at + 6);
  }
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(s.size(), at + len);
}

// Where the part of `text` (a JSON string's text, as written) that starts at `at` ends: at most
// `bytes` on, never inside an escape or a UTF-8 character, so that each part is a JSON string of
// its own and the parts put together are the text.
std::size_t part_end(std::string_view text, std::size_t at, std::size_t bytes) {
  const std::size_t limit = at + bytes;
  if (limit >= text.size()) return text.size();
  for (std::size_t from = at;;) {
    const std::size_t escape = text.find('\\', from);
    if (escape == std::string_view::npos || escape >= limit) break;
    const std::size_t end = unit_end(text, escape);
    if (end > limit) return escape > at ? escape : end;
    from = end;
  }
  // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the first byte of a character.
  // If that leads back to the start, one whole character is taken so that the part is not empty.
  std::size_t cut = limit;
  while (cut > at && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut > at ? cut : unit_end(text, at);
}

// Where the scan stands in each array or object around it. An object whose keys repeat is sent
// whole: the page keeps the last of them, and a text put back by its key could land on another.
struct Level {
  bool object = false;
  std::size_t index = 0;
  // Tells a key from a value: true after the opening brace and after each comma, false after the
  // colon.
  bool key_next = false;
  // Kept with its quotes, so place_of can paste it as JSON. Like the entries of `keys`, it points
  // into the scanned line.
  std::string_view key;
  std::unordered_set<std::string_view> keys;
};

// A text taken out of the line: where it stood (keys and indexes from the outside in, as a JSON
// array) and the text as written between its quotes.
struct Lifted {
  std::string place;
  std::string_view text;
};

// The line with every string of at least `lifted_bytes` (not a key) replaced by null, and those
// strings; nothing when the line is no array, cannot be read, or has an object with a repeated
// key.
struct Scanned {
  std::vector<Lifted> lifted;
  std::string skeleton;
};

// For the long text in ["kind",1,{"a":["long"]}] this gives [2,"a",0]. The outermost array counts
// too, so the first number is the position in the line itself.
std::string place_of(const std::vector<Level>& levels) {
  std::string place = "[";
  for (const Level& l : levels) {
    if (place.size() > 1) place += ',';
    if (l.object) {
      place += l.key;
    } else {
      place += std::to_string(l.index);
    }
  }
  place += ']';
  return place;
}

// Whether any string in the line, key or not, is `lifted_bytes` long or more: only then can the
// full scan (which keeps every object's keys) lift anything.
bool has_long_string(std::string_view line, std::size_t lifted_bytes) {
  // One pass, byte by byte: outside a string, within one (counting its bytes as written), or
  // just after a backslash in one.
  bool in_string = false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (!in_string) {
      in_string = c == '"';
      length = 0;
    } else if (c == '"') {
      if (length >= lifted_bytes) return true;
      in_string = false;
    } else if (c == '\\') {
      ++i;
      length += 2;
    } else {
      ++length;
    }
  }
  return false;
}

std::optional<Scanned> scan_long_texts(std::string_view line, std::size_t lifted_bytes) {
  if (!has_long_string(line, lifted_bytes)) return std::nullopt;
  std::vector<Level> levels;
  Scanned out;
  // How much of the line is already in the skeleton; the text between two lifted strings is copied
  // in one go.
  std::size_t copied = 0;
  if (line.empty() || line.front() != '[') return std::nullopt;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // Only the depth is followed, not which bracket closes which: the scan relies on getting valid
    // JSON.
    if (c == '[' || c == '{') {
      levels.emplace_back();
      levels.back().object = c == '{';
      levels.back().key_next = c == '{';
    } else if (c == ']' || c == '}') {
      if (levels.empty()) return std::nullopt;
      levels.pop_back();
    } else if (c == ',' && !levels.empty()) {
      // A comma within an object announces the next key, one within an array the next index.
      if (levels.back().object) {
        levels.back().key_next = true;
      } else {
        ++levels.back().index;
      }
    } else if (c == ':' && !levels.empty()) {
      levels.back().key_next = false;
    } else if (c == '"') {
      std::size_t end = i + 1;
      for (;;) {
        end = line.find_first_of("\"\\", end);
        if (end == std::string_view::npos) return std::nullopt;
        if (line[end] == '"') break;
        // Jumps over the backslash and the character after it, so an escaped quote does not end
        // the string. A jump past the end finds nothing and gives up.
        end += 2;
      }
      const std::string_view literal = line.substr(i, end + 1 - i);
      if (levels.empty()) return std::nullopt;
      Level& level = levels.back();
      if (level.object && level.key_next) {
        // Places are found by key, so one repeated key makes the scan give up on the whole line.
        if (!level.keys.insert(literal).second) return std::nullopt;
        level.key = literal;
      } else if (literal.size() - 2 >= lifted_bytes) {
        // The literal includes its two quotes, hence the 2 taken off. The view points into `line`,
        // so the result must be used while the line lives.
        out.lifted.push_back({place_of(levels), literal.substr(1, literal.size() - 2)});
        out.skeleton.append(line.substr(copied, i - copied));
        out.skeleton += "null";
        copied = end + 1;
      }
      // Goes on at the closing quote, so brackets, commas and colons inside the string are never
      // taken for structure.
      i = end;
    }
  }
  if (out.lifted.empty() || !levels.empty()) return std::nullopt;
  out.skeleton.append(line.substr(copied));
  return out;
}

// The texts, as many to a line as fit in a part (a longer one goes on in lines of its own), then
// the line that says where each goes, with the skeleton.
std::string lifted_lines(const Scanned& scanned, std::size_t part_bytes, std::size_t line_size) {
  const std::vector<Lifted>& lifted = scanned.lifted;
  std::string out;
  out.reserve(line_size + lifted.size() * 32 + 64);
  bool open = false;
  std::size_t open_bytes = 0;
  const auto close = [&] {
    if (open) out += "]\n";
    open = false;
  };
  // With parts of 10 bytes, texts of 4, 5 and 3 give two lines: the first two share one (9 bytes),
  // and the third would make 12 and opens another. A text of 25 plain bytes is sent as 10, 10 and
  // 5.
  for (const Lifted& l : lifted) {
    std::size_t cut = part_end(l.text, 0, part_bytes);
    if (open && open_bytes + cut > part_bytes) close();
    if (!open) {
      out += fmt::format("[\"{}\"", kTextPartLine);
      open = true;
      open_bytes = 0;
    }
    out += ",\"";
    out.append(l.text.substr(0, cut));
    out += '"';
    open_bytes += cut;
    while (cut < l.text.size()) {
      // Ends the line that holds the start of this text before the rest follows in lines of its
      // own. The next text then opens a new line, so a continuation always belongs to the last
      // text before it.
      close();
      const std::size_t next = part_end(l.text, cut, part_bytes);
      out += fmt::format("[\"{}\",\"", kMorePartLine);
      out.append(l.text.substr(cut, next - cut));
      out += "\"]\n";
      cut = next;
    }
  }
  close();
  // Comes after all the texts, and the places stand in the same order as the texts, which is what
  // links the two. The skeleton is the whole original array, nested as the third element.
  out += fmt::format("[\"{}\",[", kLiftedLine);
  for (std::size_t k = 0; k < lifted.size(); ++k) {
    if (k > 0) out += ',';
    out += lifted[k].place;
  }
  out += "],";
  out += scanned.skeleton;
  out += "]\n";
  return out;
}

}  // namespace

std::optional<std::string> lift_long_texts(std::string_view line, std::size_t lifted_bytes,
                                           std::size_t part_bytes) {
  auto scanned = scan_long_texts(line, lifted_bytes);
  if (!scanned) return std::nullopt;
  return lifted_lines(*scanned, part_bytes, line.size());
}

// A line is taken whole or not at all; false leaves the buffer as it was.
bool StreamBuffer::append(std::string_view line) {
  if (size() + line.size() > limit_) return false;
  // What was written is dropped before the buffer grows, so it never holds more than its bound
  // plus one line.
  if (sent_ > 0 && sent_ >= data_.size() / 2) {
    // Waiting until half of the data is sent keeps this cheap: about as many bytes are moved at
    // most as are dropped.
    data_.erase(0, sent_);
    sent_ = 0;
  }
  data_.append(line);
  return true;
}

void StreamBuffer::consume(std::size_t n) {
  // A count above what is left is cut down, so sent_ never passes the end of the data.
  sent_ += std::min(n, size());
  if (sent_ == data_.size()) clear();
}

void StreamBuffer::clear() {
  data_.clear();
  sent_ = 0;
}

std::int64_t WritePacer::line_came(std::int64_t now_us) {
  // Worked out before asked_ and last_line_us_ are overwritten, since it needs their old values.
  const bool quiet = asked_ || now_us - last_line_us_ >= kStreamQuietUs;
  asked_ = false;
  last_line_us_ = now_us;
  if (quiet) return 0;
  return std::max<std::int64_t>(0, last_write_us_ + kStreamWriteSpacingUs - now_us);
}

// ---- routing --------------------------------------------------------------------------------

namespace {

// The closing | belongs to each prefix, so a plugin whose name merely starts with "app" does not
// match.
constexpr std::string_view kAppPrefix = "plugin:app|";
constexpr std::string_view kEventPrefix = "plugin:event|";
constexpr std::string_view kWindowPrefix = "plugin:window|";

// Every branch settles the responder. route_call comes here only with keys that the grant table
// knows and admits for this window.
void run_builtin(const BridgeApp& app, BridgeWindow& window, CommandCall& call) {
  const std::string& key = call.command;
  const auto& args = call.args;
  // None when the arguments are no object, the member is missing or it is not a string, so callers
  // need one test for all three.
  auto text_arg = [&](const char* name) -> std::optional<std::string> {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (key == "plugin:app|name") {
    call.responder.resolve(json_string(app.name));
  } else if (key == "plugin:app|version") {
    call.responder.resolve(json_string(app.version));
  } else if (key == "plugin:event|listen") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      call.responder.reject("invalid event name");
      return;
    }
    window.listen(*event);
    // `args` is surely an object here, since text_arg has just found a string in it. A handler
    // that is not an unsigned number is answered with null.
    auto handler_id = args.find("handler");
    call.responder.resolve(
        handler_id != args.end() && handler_id->is_number_unsigned() ? handler_id->dump() : "null");
  } else if (key == "plugin:event|unlisten") {
    if (auto event = text_arg("event")) window.unlisten(*event);
    call.responder.resolve("null");
  } else if (key == "plugin:event|emit") {
    auto event = text_arg("event");
    if (!event || !valid_event_name(*event)) {
      call.responder.reject("invalid event name");
      return;
    }
    // A valid name is not enough: a page may send only the events that the application lists in
    // page_events.
    if (std::find(app.page_events.begin(), app.page_events.end(), *event) ==
        app.page_events.end()) {
      log::warn(kLogTarget, fmt::format("window {} tried to send event {}; refused",
                                        call.window_label, *event));
      call.responder.reject(fmt::format(fmt::runtime(kPageEventRefused), *event));
      return;
    }
    auto payload = args.find("payload");
    // An event without a payload is passed on with null, so emit still gets JSON text.
    window.emit(*event, payload == args.end() ? "null" : payload->dump());
    call.responder.resolve("null");
  } else if (key == "plugin:window|start_dragging") {
    window.start_dragging();
    call.responder.resolve("null");
  } else {
    // Reached by a known key with one of the three prefixes but no branch above; it is answered
    // here and not offered to the handler.
    call.responder.reject(fmt::format("Command {} not found", key));
  }
}

}  // namespace

// The grant check comes first, so a known command without a grant for this window runs neither as
// a builtin nor in the handler. A key that no manifest mentions passes the check but is not run as
// a builtin, even with a builtin prefix: it goes to the handler.
void route_call(const GrantTable& grants, const BridgeApp& app, const CommandHandler& handler,
                BridgeWindow& window, CommandCall& call) {
  const std::string& key = call.command;
  if (grants.knows(key) && !grants.admits(key, call.window_label, ExecutionContext::Local)) {
    call.responder.reject(fmt::format("Command {} not allowed by ACL", key));
    return;
  }
  if (key.starts_with(kAppPrefix) || key.starts_with(kEventPrefix) ||
      key.starts_with(kWindowPrefix)) {
    if (grants.knows(key)) {
      run_builtin(app, window, call);
      return;
    }
  }
  // With true the handler takes over the answer; if it drops the responder unanswered, the
  // destructor rejects the call. After false the line below answers, which does nothing if the
  // handler had already done so.
  if (handler && handler(call)) return;
  call.responder.reject(fmt::format("Command {} not found", key));
}

}  // namespace zz::platform::webhost

// The engine-neutral half of the page bridge: which bridge request is which, how a call request is
// answered, reading the page's calls, the permission check and the built-in commands, the answers
// and channel messages a command sends back, and the framing and pacing of the event stream that
// carries them. The window host (host_*.cpp) supplies the pages and hands requests over; nothing
// here knows GTK or WebKit.
//
// Threads: Responder and Channel may be used from any thread; everything that touches a page runs
// on the thread of the poster the page was given (the main thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/main_loop.hpp"
#include "platform/text/result.hpp"
#include "platform/webhost/acl.hpp"
#include "platform/webhost/bridge_wire.hpp"

namespace zz::platform::webhost {

namespace detail {

// Where the lines for one page go: the host's event stream of that page. Main thread only.
class PageLines {
 public:
  virtual ~PageLines() = default;
  // Appends one framed line for the page `generation` of window `label`; a page that is no
  // longer that one is not addressed and the line is dropped.
  virtual void append_line(const std::string& label, std::uint64_t generation,
                           std::string line) = 0;
};

// One loaded page of one window. Handles keep it to find their way back; `alive` turns false
// when the window closes or loads another document, after which their messages are dropped.
struct PageRef {
  std::shared_ptr<runtime::MainLoopPoster> poster;
  PageLines* lines = nullptr;  // used only by posted work, which never outlives the host
  std::string label;
  std::uint64_t generation = 0;
  std::shared_ptr<std::atomic<bool>> alive;
};

struct ChannelState {
  std::shared_ptr<PageRef> page;
  std::uint64_t id = 0;
  ~ChannelState();
};

}  // namespace detail

// The one-shot answer of a page call. Movable; usable from any thread. A responder dropped without
// an answer rejects the call, so every call is answered exactly once.
class Responder {
 public:
  Responder() = default;
  Responder(std::shared_ptr<detail::PageRef> page, std::uint64_t call_id, std::string command);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();

  // `json_text` is the reply's JSON text; text that is not JSON rejects the call instead.
  void resolve(std::string json_text);
  // The page's promise rejects with `error_text` (sent as a JSON string).
  void reject(std::string error_text);
  bool answered() const { return page_ == nullptr; }

 private:
  std::shared_ptr<detail::PageRef> page_;
  std::uint64_t call_id_ = 0;
  std::string command_;
};

// A per-call event channel that the page opened. Copyable handle; usable from any thread.
// Messages reach the page's handler in the order sent.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  // False when the page that opened the channel is gone (closed or reloaded) or the text is not
  // JSON; the message is then dropped.
  bool send(std::string json_text) const;
  bool is_open() const;
  std::uint64_t id() const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// One page call as the command handler receives it.
struct CommandCall {
  std::string window_label;  // known natively, never taken from the page
  std::string command;
  nlohmann::json args;  // normally an object with camelCase keys
  Responder responder;
  std::shared_ptr<detail::PageRef> page;  // for decode_channel
};

// Decodes a channel reference that the page put into its arguments ({"__zz_channel__": n}).
// Thread-safe: spawned commands decode their arguments on worker threads.
Result<Channel, std::string> decode_channel(const CommandCall& call, const nlohmann::json& value);

// Returns false, leaving `call` untouched, when the command is none of the handler's; the host
// then answers "Command {} not found".
using CommandHandler = std::function<bool(CommandCall& call)>;

// ---- reading calls ---------------------------------------------------------------------------

// JSON text safe to splice into a line: one value, well-formed UTF-8 (what nlohmann accepts).
bool is_json(std::string_view text);
// `text` as a JSON string; invalid UTF-8 is replaced.
std::string json_string(std::string_view text);
// Names of global events: 1 to 256 of [A-Za-z0-9-_:/].
bool valid_event_name(std::string_view name);

// JSON.stringify writes a lone UTF-16 surrogate of a page string as an escape (`\ud83d`), which
// our JSON parser refuses. The same text with each such escape written as U+FFFD, or nothing
// when it holds none, so that the call can still be read far enough to be answered.
std::optional<std::string> without_lone_surrogates(std::string_view text);

// One line of a call request, read.
struct CallLine {
  enum class Kind {
    call,    // a call to run: id, command and args are set
    refuse,  // a call with an id that must not run: answered with `error`
    unread,  // not a call at all (no id to answer): reported back with `error`
  };
  Kind kind = Kind::unread;
  std::uint64_t id = 0;
  std::string command;
  nlohmann::json args;
  std::string error;
};
CallLine read_call_line(std::string_view line);

// The lines of a call request's body, in order; empty lines are none.
std::vector<std::string_view> call_body_lines(std::string_view body);

// The answer body of a request of which the lines at these indexes could not be read.
std::string unread_answer(const std::vector<std::pair<std::size_t, std::string>>& unread);

// ---- bridge requests ------------------------------------------------------------------------

// What the host knows of one request below kBridgeSource.
struct BridgeRequest {
  bool from_our_window = false;  // made by one of the host's views
  bool marked = false;           // carries kBridgeHeader
  bool shows_our_page = false;   // that view shows a page of our origin
  std::string_view path;
  std::string_view method;
};

enum class BridgeRoute {
  refused,    // not a bridge request at all: answered with an error, nothing runs
  events,     // the page opens its event stream
  calls,      // the page posts calls (see answer_call_request)
  not_found,  // a bridge request of no known path and method
};

struct BridgeDecision {
  BridgeRoute route = BridgeRoute::refused;
  std::string_view why;  // for a refusal, the reason the log names
};

// Only a marked request from one of our views, while it shows our page, reaches the bridge.
BridgeDecision route_bridge_request(const BridgeRequest& request);

// Reads the next piece of a request's body into `buffer` (at most `size` bytes) and returns how
// many bytes it read; 0 at the body's end or on a read error.
using BodyReader = std::function<std::size_t(char* buffer, std::size_t size)>;

// The answer of one call request, decided from the request's media type and body alone: refused
// whole (a body of another form, one over the bound), or each line read as a call to run, with
// the lines that are no call named in the answer.
struct CallRequestAnswer {
  int status = 204;
  std::string phrase = "No Content";
  std::string content_type;  // of `body`; empty when there is none
  std::string body;
  // The calls to run (kinds call and refuse), in the order the page made them; none when the
  // request was refused whole.
  std::vector<CallLine> calls;
  // Why the request was refused whole, for the log; empty when it was not.
  std::string refused;
  // The lines that are no call: index and reason, as the answer names them.
  std::vector<std::pair<std::size_t, std::string>> unread;
};

// `content_type` is the request's media type, none without one. The body is read, through
// `read`, only when that type is exactly kCallContentType: the engine hands a body of another
// form over unsafely (see engine_compat.hpp), so such a body is never asked for.
CallRequestAnswer answer_call_request(std::optional<std::string_view> content_type,
                                      const BodyReader& read,
                                      std::size_t limit = kMaxCallBodyBytes);

// ---- the event stream -------------------------------------------------------------------------

// One line of the event stream: `[kind,args]` and a line feed. `args` are JSON texts joined by
// commas; a raw line break in valid JSON is only white space, so a blank stands in. A line longer
// than kLongLineBytes comes out as its parts and the line that places them (see bridge_wire.hpp).
std::string stream_line(std::string_view kind, std::string_view args);

// `line` (one JSON array, without its line feed) as the lines that send its long texts ahead, each
// ended by a line feed; nullopt when it holds no text of `lifted_bytes` or more (or is no JSON
// array), and it goes whole.
std::optional<std::string> lift_long_texts(std::string_view line,
                                           std::size_t lifted_bytes = kLiftedTextBytes,
                                           std::size_t part_bytes = kTextPartBytes);

// What waits to be written to a page's stream, bounded: a page that takes nothing while more
// than `limit` bytes wait is stuck, and append reports it instead of growing.
class StreamBuffer {
 public:
  explicit StreamBuffer(std::size_t limit = kMaxPendingStreamBytes) : limit_(limit) {}
  // False, keeping nothing of `line`, when it would take the buffer past its bound.
  bool append(std::string_view line);
  std::string_view pending() const { return std::string_view(data_).substr(sent_); }
  void consume(std::size_t n);
  void clear();
  std::size_t size() const { return data_.size() - sent_; }

 private:
  std::size_t limit_;
  std::string data_;
  std::size_t sent_ = 0;  // the front of data_ already written
};

// When a page's event stream writes what waits (see kStreamWriteSpacingUs): a line after a quiet
// moment, or the first line after the page made a call (the page waits for its answer), goes at
// once; a line that closely follows another waits until the spacing since the last write has
// passed, and what gathers meanwhile goes in the same write. Times are monotonic microseconds.
class WritePacer {
 public:
  // A line came at `now_us`: how many microseconds to wait before writing (0: write now).
  std::int64_t line_came(std::int64_t now_us);
  // What waited was written at `now_us`.
  void wrote(std::int64_t now_us) { last_write_us_ = now_us; }
  // The page made a call.
  void page_asked() { asked_ = true; }
  // A new stream: nothing written yet.
  void reset() { *this = WritePacer(); }

 private:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t last_write_us_ = kNever;
  std::int64_t last_line_us_ = kNever;
  bool asked_ = false;
};

// ---- routing --------------------------------------------------------------------------------

// What the built-in commands need of the window a call came from.
class BridgeWindow {
 public:
  virtual ~BridgeWindow() = default;
  virtual void listen(const std::string& event) = 0;
  virtual void unlisten(const std::string& event) = 0;
  virtual void emit(const std::string& event, std::string payload_json) = 0;
  virtual void start_dragging() = 0;
};

struct BridgeApp {
  std::string name;
  std::string version;
  // The events pages may send one another. Every other name is the program's own (the stop's
  // state, a run's status, anything a view believes): a page that could send it could make
  // every window show what the program never said. None by default.
  std::vector<std::string> page_events;
};

inline constexpr std::string_view kPageEventRefused =
    "event {} cannot be sent by a page: only the program sends it";

// Runs one call: refused when the window's grants do not admit a known command, a built-in
// (plugin:app|, plugin:event|, plugin:window|) answered here, else handed to `handler`, and
// answered "Command {} not found" when nobody takes it.
void route_call(const GrantTable& grants, const BridgeApp& app, const CommandHandler& handler,
                BridgeWindow& window, CommandCall& call);

}  // namespace zz::platform::webhost

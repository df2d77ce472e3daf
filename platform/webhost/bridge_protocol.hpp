// The engine-neutral half of the page bridge: reading the page's calls, the permission check and
// the built-in commands, the answers and channel messages a command sends back, and the framing
// of the event stream that carries them. The window host (host.cpp) supplies the pages; nothing
// here knows GTK or WebKit.
//
// Threads: Responder and Channel may be used from any thread; everything that touches a page runs
// on the thread of the poster the page was given (the main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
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

// JSON text safe to splice into a line: nlohmann validates structure and UTF-8.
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

// ---- the event stream -------------------------------------------------------------------------

// One line of the event stream: `[kind,args]` and a line feed. `args` are JSON texts joined by
// commas; a raw line break in valid JSON is only white space, so a blank stands in.
std::string stream_line(std::string_view kind, std::string_view args);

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

// The page bridge's wire format, shared by the page's script and the native side: the two
// requests, their header, the form of a call and of every line the native side streams back,
// and the bounds on both directions.
#pragma once

#include <cstddef>
#include <string_view>

namespace zz::platform::webhost {

// The page posts its calls to the first path and reads what the native side sends from the
// second. Both carry kBridgeHeader, which no element's own load (an image, a link, a style
// sheet) can set.
inline constexpr std::string_view kBridgeCallPath = "/__bridge/call";
inline constexpr std::string_view kBridgeEventsPath = "/__bridge/events";
inline constexpr std::string_view kBridgeHeader = "X-Zz-Bridge";
// A call request that also carries this header (the page's stop) goes out at once, beside any
// request still out, is read by a reader of its own, and its calls run ahead of all work queued
// for the main loop: nothing the page or the program queued before it can hold it up.
inline constexpr std::string_view kBridgeUrgentHeader = "X-Zz-Urgent";

// A call's body: one JSON object a line, {"kind": "invoke", "id": n, "cmd": text, "args": value}.
inline constexpr std::string_view kCallKindKey = "kind";
inline constexpr std::string_view kCallIdKey = "id";
inline constexpr std::string_view kCallCommandKey = "cmd";
inline constexpr std::string_view kCallArgsKey = "args";
inline constexpr std::string_view kInvokeKind = "invoke";
// The page's script sends its calls as text, which the engine hands over with this media type.
// A body of any other form (a Blob, form data) is refused unread.
inline constexpr std::string_view kCallContentType = "text/plain;charset=UTF-8";

// A channel the page opened, as it appears in a call's arguments: {"__zz_channel__": n}.
inline constexpr std::string_view kChannelKey = "__zz_channel__";

// Every line of the event stream is a JSON array whose first element names its kind:
//   ["reply", call id, ok, value]       the answer of a call (value: the reply, or the error text)
//   ["message", channel id, value]      one message of a channel
//   ["close", channel id]               the channel's native end is gone
//   ["event", name, payload]            a global event the page listens to
inline constexpr std::string_view kReplyLine = "reply";
inline constexpr std::string_view kMessageLine = "message";
inline constexpr std::string_view kCloseLine = "close";
inline constexpr std::string_view kEventLine = "event";

// A long line goes in parts: the page reads each line whole and in one go, and a reply that holds
// a long text (a stored answer of megabytes) would hold it for as long as that takes. Its texts of
// kLiftedTextBytes or more are sent ahead, in lines of about kTextPartBytes, and the line follows
// with null in their places and where each goes:
//   ["text", t1, t2, ...]                 texts taken out, in the order of the places
//   ["more", rest]                        the next part of the last text begun
//   ["lifted", [place, ...], line]        the line; a place is the path of keys and indices from
//                                         the line's array to the text
// The parts and their line are written together, with nothing between them. Reassembled, the line
// is the one a page would have read whole; a line up to kLongLineBytes always goes whole.
inline constexpr std::string_view kTextPartLine = "text";
inline constexpr std::string_view kMorePartLine = "more";
inline constexpr std::string_view kLiftedLine = "lifted";
inline constexpr std::size_t kLongLineBytes = 128u * 1024;
inline constexpr std::size_t kLiftedTextBytes = 1024;
inline constexpr std::size_t kTextPartBytes = 64u * 1024;

// A call request whose lines were all read is answered 204, each call then through its reply.
// Lines that could not be read as a call (so they have no id to reply to) are named in a 200
// answer, {"unread": [[line index, reason], ...]}, and the page rejects those calls with the
// reason. A request refused as a whole (too large, a body of another form) is answered with one
// of the statuses below and the reason as its plain-text body: none of its calls ran.
inline constexpr std::string_view kUnreadKey = "unread";
inline constexpr int kRefusedStatus = 400;
inline constexpr int kTooLargeStatus = 413;
inline constexpr int kUnsupportedBodyStatus = 415;

// One call request's body at most: above a send of several attached images (a 20 MB image is
// 27 MB as base64) and far below what would hold the program up. A larger body is refused
// unread beyond this bound and nothing of it is run.
inline constexpr std::size_t kMaxCallBodyBytes = 64u * 1024 * 1024;

// What may wait for a page that does not read its stream. Beyond this the page is taken as
// stuck: what waits is dropped and the page is loaded again, which asks afresh for what is
// under way.
inline constexpr std::size_t kMaxPendingStreamBytes = 256u * 1024 * 1024;

// Lines that follow one another closely go out together, at most one write in this many
// microseconds; a line after a quiet moment goes out at once. The page pays for every piece the
// engine hands it (a message between processes and a read, besides its lines), so a fast stream
// written line by line costs it several times what the same lines cost in a few pieces. One
// frame: the page draws streamed text at most once a frame, so a steady stream gathered per
// frame shows as soon, and a model's 200 deltas a second cost the engine 60 pieces, not 200.
inline constexpr long kStreamWriteSpacingUs = 16000;
// A line that comes at least this long after the line before it follows no burst: it is written
// at once. A steady stream's deltas come a few milliseconds apart (5 ms at 200 a second) and are
// gathered; an answer the page waits for, the first delta after a connect, or a slow model's
// delta comes later.
inline constexpr long kStreamQuietUs = 20000;

}  // namespace zz::platform::webhost

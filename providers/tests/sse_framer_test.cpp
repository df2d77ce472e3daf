/*
 * Checks that an SseFramer gives the same events however the bytes of a stream are cut. A body
 * goes piece by piece through a new framer, the events of each feed are gathered in order, and a
 * final flush adds what was still pending. Small bodies run as written in a table and then byte by
 * byte; large ones are cut by fixed sizes or around a line end. Tests with large lines hand the
 * data strings to recycle after comparing them, so later framers meet used buffers.
 */
#include "providers/sse_framer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zz::providers {
namespace {

SseEvent ev(std::string data, std::optional<std::string> name = std::nullopt) {
  return SseEvent{std::move(data), std::move(name)};
}

// Feeds every piece in turn, then flushes; returns every event in order.
std::vector<SseEvent> frame(const std::vector<std::string>& pieces) {
  // A new framer for each call keeps an unfinished line or event name of one case out of the next.
  SseFramer f;
  std::vector<SseEvent> out;
  for (const auto& p : pieces) {
    auto got = f.feed(p);
    out.insert(out.end(), got.begin(), got.end());
  }
  if (auto last = f.flush()) out.push_back(*last);
  return out;
}

std::vector<std::string> bytewise(std::string_view s) {
  std::vector<std::string> v;
  for (char c : s) v.emplace_back(1, c);
  return v;
}

TEST(SseFramer, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<SseEvent> expected;
  };
  // The table cuts it after its first and second byte, so no piece holds the whole character;
  // checking each piece alone would see three invalid fragments.
  const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
  // The expected values follow from whole lines, not pieces. In the lone CR row no LF ever comes,
  // so all the bytes form one line: flush drops the two CRs at its end and keeps the one inside.
  // Where \xFF is followed by b, the literal is split in two, because the hex escape would
  // otherwise take the b as another digit.
  const Case cases[] = {
      {"LF then CRLF line ends", {"data: a\n\ndata: b\r\n\r\n"}, {ev("a"), ev("b")}},
      {"two data lines joined by one LF, blank after colon optional",
       {"data: one\ndata:two\n\n"},
       {ev("one\ntwo")}},
      {"only one leading blank is removed", {"data:  x\n\n"}, {ev(" x")}},
      {"empty data value gives an empty line", {"data:\ndata\ndata: z\n\n"}, {ev("\n\nz")}},
      {"comments and id/retry lines produce nothing",
       {": keep-alive\nid: 7\nretry: 100\n\n: again\n\n"},
       {}},
      {"event name applies to its event only",
       {"event: message_start\ndata: 1\n\ndata: 2\n\n"},
       {ev("1", "message_start"), ev("2")}},
      {"last event line wins", {"event: a\nevent: b\ndata: x\n\n"}, {ev("x", "b")}},
      {"empty line without data clears a pending name", {"event: lost\n\ndata: y\n\n"}, {ev("y")}},
      {"field names are case-sensitive", {"Data: no\nDATA: no\ndata: yes\n\n"}, {ev("yes")}},
      {"value keeps later colons", {"data: {\"a\":\"b:c\"}\n\n"}, {ev("{\"a\":\"b:c\"}")}},
      {"chunk boundary inside a line", {"da", "ta: hel", "lo\n", "\n"}, {ev("hello")}},
      {"chunk boundary between CR and LF", {"data: a\r", "\n\r", "\n"}, {ev("a")}},
      {"chunk boundary inside a UTF-8 character",
       {"data: " + euro.substr(0, 1), euro.substr(1, 1), euro.substr(2) + "!\n\n"},
       {ev(euro + "!")}},
      {"invalid UTF-8 becomes U+FFFD",
       {"data: a\xFF"
        "b\n\n"},
       {ev("a\xEF\xBF\xBD"
           "b")}},
      {"flush delivers pending data lines", {"data: tail\n"}, {ev("tail")}},
      {"flush delivers an unterminated last line",
       {"data: a\n\ndata: last"},
       {ev("a"), ev("last")}},
      {"flush strips trailing CRs of the last line", {"data: x\r\r"}, {ev("x")}},
      {"lone CR does not end a line", {"data: a\rdata: b\r\r"}, {ev("a\rdata: b")}},
      {"flush with nothing pending gives nothing", {"data: a\n\n"}, {ev("a")}},
      {"empty body", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frame(c.pieces), c.expected);
    // The same bytes one at a time give the same events.
    std::string all;
    // Joining drops the row's own cuts; bytewise then splits each CR LF pair and each multi-byte
    // character.
    for (const auto& p : c.pieces) all += p;
    EXPECT_EQ(frame(bytewise(all)), c.expected);
  }
}

TEST(SseFramer, EventsAreReturnedByTheFeedThatCompletesThem) {
  SseFramer f;
  // One LF ends the data line but not the event, which needs the empty line that opens the next
  // piece.
  EXPECT_TRUE(f.feed("data: a\n").empty());
  auto got = f.feed("\ndata: b\n\ndata: c");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "a");
  EXPECT_EQ(got[1].data, "b");
  EXPECT_EQ(f.flush(), ev("c"));
  // The first flush emptied the framer, so a second must not deliver c again.
  EXPECT_EQ(f.flush(), std::nullopt);
}

TEST(SseFramer, HugeEventInSmallChunks) {
  std::string payload(3 * 1024 * 1024 + 17, 'q');
  std::string body = "data: " + payload + "\n\n";
  SseFramer f;
  std::vector<SseEvent> out;
  // The body is 3145753 bytes: 192 full pieces and a last one of 25, holding the final 23 payload
  // bytes and both LFs. The event can complete only in the last call.
  for (std::size_t i = 0; i < body.size(); i += 16384) {
    f.feed_into(std::string_view(body).substr(i, 16384), out);
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), payload.size());
  EXPECT_EQ(out[0].data, payload);
}

// Large lines take another path (handed over without a copy, buffers kept between events and
// framers); the events must be the same as for small ones.
TEST(SseFramer, LargeLinesGiveTheSameEvents) {
  const std::string big(600 * 1024, 'x');
  // The bad byte stands last, so 307200 valid bytes come before the replacement, which is three
  // bytes long instead of one.
  const std::string bad = std::string(300 * 1024, 'y') + "\xff";
  // At 102400 bytes it still spans more than one piece at the two smaller piece sizes below.
  const std::string mid(100 * 1024, 'm');
  struct Case {
    const char* name;
    std::string body;
    std::vector<SseEvent> expected;
  };
  const Case cases[] = {
      {"large data line, then a small event in the same piece",
       "data: " + big + "\n\ndata: b\n\n",
       {ev(big), ev("b")}},
      {"no blank after the colon, CRLF", "data:" + big + "\r\n\r\n", {ev(big)}},
      {"a large line followed by a second data line of the event",
       "event: img\ndata: " + big + "\ndata: tail\n\n",
       {ev(big + "\ntail", "img")}},
      {"a second large line joins the first", "data: a\ndata: " + big + "\n\n", {ev("a\n" + big)}},
      {"invalid UTF-8 in a large line is replaced",
       "data: " + bad + "\n\n",
       {ev(std::string(300 * 1024, 'y') + "\xEF\xBF\xBD")}},
      {"a large line other than data is ignored", ": " + big + "\ndata: c\n\n", {ev("c")}},
      {"a long field named like data is ignored", "datum: " + big + "\ndata: c\n\n", {ev("c")}},
      {"a long line below the hand-over size", "data: " + mid + "\n\n", {ev(mid)}},
      {"a long line below the hand-over size joins the one before",
       "data: a\ndata: " + mid + "\r\n\r\n",
       {ev("a\n" + mid)}},
      {"invalid UTF-8 early in a large line is replaced",
       "data: \xff" + big + "\n\n",
       {ev("\xEF\xBF\xBD" + big)}},
      {"only one blank after the colon of a large line is removed",
       "data:  " + big + "\n\n",
       {ev(" " + big)}},
      {"an unterminated large last line is flushed", "data: " + big, {ev(big)}},
      {"an unterminated large last line loses its trailing CRs", "data:" + big + "\r\r", {ev(big)}},
      {"a large pending event, then an unterminated large line",
       "data: " + big + "\ndata: " + mid,
       {ev(big + "\n" + mid)}},
      {"two large events in one stream, the second larger",
       "data: " + big + "\n\ndata: " + big + big + "\n\n",
       {ev(big), ev(big + big)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first size cuts at multiples of 16 KiB, the second drifts by one byte against 64 KiB
    // with each piece, and 1 MiB takes every body but the last in one piece.
    for (std::size_t piece : {std::size_t{16384}, std::size_t{65537}, std::size_t{1} << 20}) {
      // Twice each: the second framer starts from the buffers the first one left behind.
      for (int round = 0; round < 2; ++round) {
        std::vector<std::string> pieces;
        for (std::size_t i = 0; i < c.body.size(); i += piece)
          pieces.push_back(c.body.substr(i, piece));
        auto got = frame(pieces);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].data.size(), c.expected[i].data.size());
          // Comparing to a plain bool keeps a failure from printing strings of hundreds of
          // kilobytes.
          EXPECT_TRUE(got[i] == c.expected[i]);
          // Comes after the comparisons, since a moved-from string no longer has a known value.
          SseFramer::recycle(std::move(got[i].data));
        }
      }
    }
  }
}

// A large line's end, its blank line and the small event after it, cut at every byte: a CR LF
// or the blank line split across pieces, and the bytes kept after the handed-over line.
TEST(SseFramer, LargeLineEndSplitAtEveryByte) {
  const std::string big(300 * 1024, 'x');
  const std::string head = "data: " + big;
  const std::string body = head + "\r\n\r\ndata: b\r\n\r\ndata: c\n\n";
  const std::vector<SseEvent> expected = {ev(big), ev("b"), ev("c")};
  // Runs from two bytes before the end of the large line to the end of the body: the tail is 24
  // bytes long, so 27 cuts.
  for (std::size_t cut = head.size() - 2; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::string> pieces;
    // Pieces up to the cut are 16384 bytes, the last one shortened to end exactly there; after it
    // each byte is its own piece.
    for (std::size_t i = 0; i < cut; i += 16384)
      pieces.push_back(body.substr(i, std::min<std::size_t>(16384, cut - i)));
    for (std::size_t i = cut; i < body.size(); ++i) pieces.push_back(body.substr(i, 1));
    auto got = frame(pieces);
    EXPECT_TRUE(got == expected);
    for (auto& e : got) SseFramer::recycle(std::move(e.data));
  }
}

}  // namespace
}  // namespace zz::providers

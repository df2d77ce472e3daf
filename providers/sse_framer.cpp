#include "providers/sse_framer.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/text/utf8.hpp"

namespace zz::providers {

namespace {

// Whether every byte is below 0x80: event data is mostly ASCII JSON (an inline image is megabytes
// of Base64), and a byte-wise UTF-8 check costs more than the rest of the framing. The bytes of
// a block are OR'ed in a loop the compiler turns into vector code; a block at a time, so a
// non-ASCII byte stops the scan early.
bool is_ascii(std::string_view s) {
  constexpr std::size_t kBlock = 256;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (; n >= kBlock; p += kBlock, n -= kBlock) {
    unsigned char seen = 0;
    for (std::size_t i = 0; i < kBlock; ++i) seen |= p[i];
    if (seen >= 0x80) return false;
  }
  unsigned char seen = 0;
  for (std::size_t i = 0; i < n; ++i) seen |= p[i];
  return seen < 0x80;
}

// Invalid UTF-8 becomes U+FFFD; the common valid case costs one scan and no copy.
std::string_view decode_line(std::string_view raw, std::string& scratch) {
  if (is_ascii(raw) || platform::text::is_valid_utf8(raw)) return raw;
  scratch = platform::text::lossy_utf8(raw);
  return scratch;
}

// Lines at least this long are handed over instead of copied, and buffers at least this large
// are kept.
constexpr std::size_t kLargeBytes = 256 * 1024;
// An incomplete data line this long loses its prefix at once (see start_long_data_line).
constexpr std::size_t kLongLineBytes = 64 * 1024;
static_assert(kLongLineBytes <= kLargeBytes && kLongLineBytes > 6);
// At most this many kept buffers, each at most this large, so an exceptional event does not pin
// its memory for good.
constexpr std::size_t kMaxKept = 2;
constexpr std::size_t kMaxKeptBytes = 32 * 1024 * 1024;

// Large buffers between events and streams (each stream has its own framer, on its own thread).
class KeptBuffers {
 public:
  static KeptBuffers& get() {
    static KeptBuffers kept;
    return kept;
  }
  // The largest kept buffer if it has room for `bytes`, else an empty string. The largest,
  // because a line that needs a kept buffer is still growing: one merely large enough now would
  // be outgrown, and its megabytes moved, before the line ends.
  std::string take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    auto largest = std::max_element(
        buffers_.begin(), buffers_.end(),
        [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (largest == buffers_.end() || largest->capacity() < bytes) return {};
    std::string out = std::move(*largest);
    buffers_.erase(largest);
    return out;
  }
  void give(std::string&& s) {
    if (s.capacity() < kLargeBytes || s.capacity() > kMaxKeptBytes) return;
    s.clear();
    std::lock_guard lock(mu_);
    if (buffers_.size() < kMaxKept) {
      buffers_.push_back(std::move(s));
      return;
    }
    // Keep the largest: a small one left over from growing must not crowd out a large one.
    auto smallest = std::min_element(
        buffers_.begin(), buffers_.end(),
        [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
    if (smallest->capacity() < s.capacity()) *smallest = std::move(s);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> buffers_;
};

}  // namespace

SseFramer::~SseFramer() { KeptBuffers::get().give(std::move(buffer_)); }

void SseFramer::recycle(std::string&& data) { KeptBuffers::get().give(std::move(data)); }

void SseFramer::reserve_for(std::size_t more) {
  const std::size_t needed = buffer_.size() + more;
  if (needed <= buffer_.capacity() || needed < kLargeBytes) return;
  // Grow ahead as std::string would, but into a kept buffer when one is large enough.
  const std::size_t want = std::max(needed, 2 * buffer_.capacity());
  std::string next = KeptBuffers::get().take(needed);
  if (next.capacity() < needed) next.reserve(want);
  next.append(buffer_);
  KeptBuffers::get().give(std::exchange(buffer_, std::move(next)));
}

void SseFramer::hand_over(std::size_t line, std::size_t end, std::size_t lf) {
  std::size_t value = line + 5;  // after "data:"
  if (value < end && buffer_[value] == ' ') ++value;
  std::string taken = std::move(buffer_);
  // The rest is what followed the line in its piece: small, in a small buffer of its own, so
  // that a next large line grows into the largest kept buffer (not one kept for this tail).
  buffer_ = taken.substr(lf + 1);
  taken.resize(end);
  taken.erase(0, value);
  data_ = std::move(taken);
  has_data_ = true;
}

void SseFramer::start_long_data_line() {
  // Called with the incomplete line at the buffer's start and no line feed in it.
  std::size_t value = 5;  // after "data:"
  if (buffer_[value] == ' ') ++value;
  buffer_.erase(0, value);
  scan_ -= value;
  long_data_ = true;
  long_ascii_ = is_ascii(std::string_view(buffer_).substr(0, scan_));
}

std::vector<SseEvent> SseFramer::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  feed_into(bytes, out);
  return out;
}

void SseFramer::feed_into(std::string_view bytes, std::vector<SseEvent>& out) {
  reserve_for(bytes.size());
  buffer_.append(bytes);
  for (;;) {
    const void* hit = std::memchr(buffer_.data() + scan_, '\n', buffer_.size() - scan_);
    const std::size_t lf =
        hit == nullptr ? buffer_.size()
                       : static_cast<std::size_t>(static_cast<const char*>(hit) - buffer_.data());
    // The new bytes of a long data line are checked while they are fresh in the cache.
    if (long_data_ && long_ascii_) {
      long_ascii_ = is_ascii(std::string_view(buffer_).substr(scan_, lf - scan_));
    }
    if (hit == nullptr) {
      scan_ = buffer_.size();
      break;
    }
    std::size_t end = lf;
    if (end > start_ && buffer_[end - 1] == '\r') --end;
    std::string_view raw = std::string_view(buffer_).substr(start_, end - start_);
    if (long_data_) {
      // The line is its value alone, from the buffer's start (start_ is 0).
      long_data_ = false;
      if (raw.size() >= kLargeBytes && !has_data_ &&
          (long_ascii_ || platform::text::is_valid_utf8(raw))) {
        std::string taken = std::move(buffer_);
        buffer_ = taken.substr(lf + 1);  // as in hand_over
        taken.resize(end);
        data_ = std::move(taken);
        has_data_ = true;
      } else {
        add_data(raw);
        buffer_.erase(0, lf + 1);
      }
      start_ = scan_ = 0;
      continue;
    }
    if (raw.size() >= kLargeBytes && !has_data_ && raw.starts_with("data:") &&
        (is_ascii(raw) || platform::text::is_valid_utf8(raw))) {
      hand_over(start_, end, lf);
      start_ = scan_ = 0;
      continue;
    }
    if (auto ev = process_line(raw)) {
      out.push_back(std::move(*ev));
    }
    start_ = lf + 1;
    scan_ = start_;
  }
  // Drop the lines taken out; only the incomplete tail is moved, once per feed.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  if (!long_data_ && buffer_.size() >= kLongLineBytes &&
      std::string_view(buffer_).starts_with("data:")) {
    start_long_data_line();
  }
}

std::optional<SseEvent> SseFramer::flush() {
  if (long_data_) {
    long_data_ = false;
    std::string_view value(buffer_);
    while (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    add_data(value);
    buffer_.clear();
    start_ = scan_ = 0;
    return dispatch();
  }
  if (start_ < buffer_.size()) {
    std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = scan_ = 0;
    std::string scratch;
    std::string_view line = decode_line(rest, scratch);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Already decoded; process_line re-checks validity, which is cheap and keeps one path.
    if (auto ev = process_line(line)) return ev;
  }
  return dispatch();
}

std::optional<SseEvent> SseFramer::process_line(std::string_view raw) {
  if (raw.empty()) return dispatch();
  std::string scratch;
  std::string_view line = decode_line(raw, scratch);
  if (line.front() == ':') return std::nullopt;  // comment
  std::string_view name = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    append_data_value(value);
  } else if (name == "event") {
    event_ = std::string(value);
  }
  return std::nullopt;
}

void SseFramer::add_data(std::string_view raw_value) {
  std::string scratch;
  append_data_value(decode_line(raw_value, scratch));
}

void SseFramer::append_data_value(std::string_view value) {
  if (has_data_) {
    data_.push_back('\n');
    data_.append(value);
  } else {
    data_.assign(value);  // one allocation of the right size for a large single-line event
  }
  has_data_ = true;
}

std::optional<SseEvent> SseFramer::dispatch() {
  std::optional<SseEvent> ev;
  if (has_data_) {
    ev = SseEvent{std::move(data_), std::move(event_)};
    data_.clear();
    has_data_ = false;
  }
  event_.reset();
  return ev;
}

}  // namespace zz::providers

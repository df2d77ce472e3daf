// Parsed JSON for the record readers.
//
// A Document comes from one of two sources: stored text, read by our own strict parser (members
// kept in text order, duplicates kept, byte positions known, nesting limit 127), or a value the
// page sent, already parsed into nlohmann::json (no positions, no duplicates). Record readers see
// both through the same Value view, so one reader serves both; the few places where the two
// sources answer differently (positions, the forms of some failures) are decided by the view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/text/result.hpp"

namespace zz::platform::json {

// A reading failure: the full text the user or the model reads, with " at line L column C"
// appended when the failure was found in stored text.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

// Arrays and objects may nest this deep; one more level is refused ("recursion limit exceeded").
inline constexpr int kMaxDepth = 127;

// Integers without fraction or exponent stay integers: unsigned when not negative, signed when
// negative; every other number (and an integer beyond 64 bits) is a double.
enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_int,
  signed_int,
  floating,
  string,
  array,
  object,
};

namespace detail {
// Values are kept flat: the children of every container at one depth in one run for that depth
// (elements and members apart), each container's children one after another there, and the
// text of strings and keys one after another in one buffer. A container's children are written
// where they stay: every container at a depth closes before the next at that depth opens, and
// its children's own children go one depth further down. Parsing then allocates a few growing
// buffers instead of a vector and a string per value, copies no node twice, and a thread reuses
// the buffers from one document to the next.
// Four-byte aligned, so that a member (a node beside its key's place) takes 36 bytes, not 40:
// members are most of what a parse writes.
union [[gnu::packed, gnu::aligned(4)]] Number {
  std::uint64_t u;
  std::int64_t i;
  double d;
};
struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  bool owned = false;      // a string kept whole in DocumentData::owned
  std::uint32_t size = 0;  // children of a container, bytes of a string in `chars`
  // Offsets are 32 bits wide, which keeps a node to 24 bytes: a text longer than 4 GiB is
  // refused before it is parsed.
  std::uint32_t begin = 0;  // byte offset of the first byte in the text
  std::uint32_t end = 0;    // one past the last byte
  union {
    Number number{};  // numbers
    // Containers: the first child in their depth's `nodes` or `members`; strings: the offset in
    // `chars`, or the index in `owned`.
    std::uint32_t first;
  };
};
static_assert(sizeof(Node) == 24);
struct Member {
  std::uint32_t key_offset = 0;  // in `chars`
  std::uint32_t key_size = 0;
  std::uint32_t key_end = 0;  // one past the closing quote
  Node value;
};
static_assert(sizeof(Member) == 36);
// The longest text a document reads.
inline constexpr std::size_t kMaxTextBytes = 0xFFFFFFFFu - 1;

// Blocks this large ask for huge pages (where the system gives them on request): a deeply
// nested document writes to dozens of runs at once, and with small pages each step costs
// a page-table walk and a fault per four kilobytes.
inline constexpr std::size_t kHugeFrom = std::size_t{4} << 20;
void advise_huge(void* data, std::size_t bytes);

// A block of trivially copyable values on the C heap. It grows by realloc, which moves a large
// block by remapping its pages instead of copying them, and it never fills what it reserves.
template <class T>
class Block {
 public:
  Block() = default;
  Block(Block&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { std::free(data_); }

  const T* data() const { return data_; }
  T* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void clear() { size_ = 0; }
  void shrink_to_fit() {
    if (size_ == capacity_) return;
    if (size_ == 0) {
      std::free(std::exchange(data_, nullptr));
      capacity_ = 0;
      return;
    }
    resize_room(size_);
  }

 protected:
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  // Room for n values, the first size() kept.
  void resize_room(std::size_t n) {
    void* moved = std::realloc(static_cast<void*>(data_), n * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = n;
    if (n * sizeof(T) >= kHugeFrom) advise_huge(data_, n * sizeof(T));
  }
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A run of nodes or members.
template <class T>
class Run : public Block<T> {
 public:
  T& emplace_back() {
    if (this->size_ == this->capacity_) grow();
    // Every open container's depth fills a run of its own: more streams of writes than the
    // processor follows on its own when documents nest deep. Past the end a prefetch is
    // harmless: it never faults.
    __builtin_prefetch(reinterpret_cast<const char*>(this->data_ + this->size_) + kPrefetchBytes,
                       1);
    return *new (this->data_ + this->size_++) T();
  }

 private:
  static constexpr std::size_t kPrefetchBytes = 512;
  [[gnu::noinline]] void grow() {
    this->resize_room(this->capacity_ < 16 ? 16 : 2 * this->capacity_);
  }
};

// The children of the containers at one depth.
struct Level {
  Run<Node> nodes;
  Run<Member> members;
};

// The bytes of strings and keys. Unlike std::string it grows without filling what it adds, so
// the parser can reserve a bound and write into it directly.
class Chars : public Block<char> {
 public:
  void reserve(std::size_t n);
  void append(const char* s, std::size_t n);
  void resize_uninitialized(std::size_t n) { size_ = n; }  // n <= capacity()
};

struct DocumentData {
  DocumentData() = default;
  DocumentData(const DocumentData&) = delete;
  DocumentData& operator=(const DocumentData&) = delete;
  // Hands the buffers back to this thread's pool for the next parse.
  ~DocumentData();

  detail::Node root;
  bool has_positions = false;
  std::vector<std::size_t> newlines;  // byte offsets of the line feeds outside strings
  // levels[d]: the children of the containers d deep, the root's children at 0.
  std::vector<Level> levels;
  Chars chars;
  // Long strings, each in a string of its own: a stream's delta of megabytes is handed on by a
  // move, not copied out of `chars`.
  std::vector<std::string> owned;

  std::string_view string_of(const Node& n) const {
    if (n.owned) return owned[n.first];
    return std::string_view(chars.data() + n.first, n.size);
  }
  std::string_view key_of(const Member& m) const {
    return std::string_view(chars.data() + m.key_offset, m.key_size);
  }
  // Member i of the object `n` that sits `level` deep.
  const Member& member_of(const Node& n, std::uint32_t level, std::size_t i) const {
    return levels[level].members[n.first + i];
  }
};
}  // namespace detail

// A view of one value inside a Document; cheap to copy, valid while the Document lives.
class Value {
 public:
  Kind kind() const { return node_->kind; }
  bool is_null() const { return node_->kind == Kind::null; }
  bool is_string() const { return node_->kind == Kind::string; }
  bool is_array() const { return node_->kind == Kind::array; }
  bool is_object() const { return node_->kind == Kind::object; }

  // The scalar of the matching kind (a programming error for another kind).
  bool as_bool() const { return node_->boolean; }
  std::uint64_t as_unsigned() const { return node_->number.u; }
  std::int64_t as_signed() const { return node_->number.i; }
  double as_double() const { return node_->number.d; }
  std::string_view as_string() const { return doc_->string_of(*node_); }

  // Elements of an array, or members of an object in text order (duplicates included).
  std::size_t size() const;
  Value element(std::size_t i) const;
  std::string_view key(std::size_t i) const {
    return doc_->key_of(doc_->member_of(*node_, level_, i));
  }
  Value member(std::size_t i) const;

  // True when the value was read from stored text (positions known, duplicates visible).
  bool from_text() const { return doc_->has_positions; }
  // True when record readers see the text directly: some failures then take the text parser's
  // forms ("trailing characters", "expected value") instead of the parsed-value forms.
  bool direct_text() const { return doc_->has_positions && !buffered_; }
  // The same value read the way a buffered copy is read (the fields of a tagged union's
  // variant): parsed-value forms of failures, positions kept.
  bool is_buffered() const { return buffered_; }
  Value buffered() const {
    Value v = *this;
    v.buffered_ = true;
    return v;
  }

  // Failure texts at this value; the position suffix is added only for text. A scalar's failure
  // points at its last byte, a container's at its opening bracket.
  Error error(std::string_view message) const;
  // At the closing bracket of an array or object (missing members, short arrays).
  Error error_at_end(std::string_view message) const;
  // At the first byte of the value.
  Error error_at_start(std::string_view message) const;
  // At the name of member i (a member given twice).
  Error error_at_key(std::size_t i, std::string_view message) const;

  // "invalid type: <what this is>, expected <expected>"
  Error invalid_type(std::string_view expected) const;
  // "invalid value: <what this is>, expected <expected>"
  Error invalid_value(std::string_view expected) const;
  // How failure texts describe this value: "unit value", "boolean `true`", "integer `5`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string unexpected() const;

 private:
  friend class Document;
  friend nlohmann::json to_nlohmann(Value v);
  Value(const detail::Node* node, const detail::DocumentData* doc, bool buffered,
        std::uint32_t level)
      : node_(node), doc_(doc), buffered_(buffered), level_(level) {}
  Error at(std::size_t index, std::string_view message) const;

  const detail::Node* node_;
  const detail::DocumentData* doc_;
  bool buffered_;
  std::uint32_t level_;  // how deep the value sits: its children are in doc_->levels[level_]
};

class Document {
 public:
  // Strict JSON text holding exactly one value, blanks around it allowed. Failures carry the
  // reader's texts ("expected value", "trailing comma", "recursion limit exceeded", ...) with
  // the position suffix.
  static Result<Document, Error> parse(std::string_view text);
  // A value the page sent. Positions are unknown; object members come in key order.
  static Document from_value(const nlohmann::json& value);

  Value root() const { return Value(&data_->root, data_.get(), false, 0); }

  // Moves the text of string value `v` of this document out; `v` then reads as empty. A stream
  // decoder hands a delta of megabytes on this way instead of copying it once more.
  std::string take_string(Value v);

 private:
  explicit Document(std::unique_ptr<detail::DocumentData> data) : data_(std::move(data)) {}
  std::unique_ptr<detail::DocumentData> data_;
};

// The value as a free JSON value: objects keep their keys in ascending byte order, and of a
// key given twice the last value wins.
nlohmann::json to_nlohmann(Value v);

// Text descriptions used inside failure texts.
// A double as Rust-style display text: shortest round-trip digits, never an exponent, ".0"
// added to whole values ("1.0", "0.0000001", "1e21" as "1000000000000000000000.0").
std::string describe_double(double d);
// A string as a quoted debug text: "\"a\\\"b\"", control characters as \u{1b}.
std::string describe_string(std::string_view s);

}  // namespace zz::platform::json

/*
 * Pins down how Result holds either a value or an error and how callers get at each side. Plain
 * values convert to success and err() marks a failure, which matters when both sides have the same
 * type. The tests read results through value(), error(), value_or() and the pointer-like
 * operators, then move them to show that move-only contents and the chosen side survive.
 * Result<void, E> is covered separately, since success there carries no value.
 */
#include "platform/text/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zz {
namespace {

struct StoreError {
  int kind;
  std::string message;
};

// Both returns rely on implicit conversion to Result: err() gives the error side, the bare int the
// value side. Zero is refused along with the negatives.
Result<int, StoreError> parse_positive(int v) {
  if (v <= 0) return err(StoreError{1, "not positive"});
  return v;
}

TEST(ResultTest, ValueAndError) {
  const Result<int, StoreError> good = parse_positive(7);
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(good.value(), 7);
  EXPECT_EQ(*good, 7);
  EXPECT_EQ(good.value_or(0), 7);

  const Result<int, StoreError> bad = parse_positive(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(static_cast<bool>(bad));
  EXPECT_EQ(bad.error().kind, 1);
  EXPECT_EQ(bad.error().message, "not positive");
  EXPECT_EQ(bad.value_or(42), 42);
}

// Empty strings appear on both sides to show that ok() depends on the side and not on the content.
TEST(ResultTest, SameTypeOnBothSides) {
  // With T == E only err() decides the side; a plain value is always the success.
  struct Case {
    const char* name;
    Result<std::string, std::string> r;
    bool ok;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"value", Result<std::string, std::string>(std::string("done")), true, "done"});
  cases.push_back(
      {"error", Result<std::string, std::string>(err(std::string("boom"))), false, "boom"});
  // err() is given a string literal here, not a std::string; the conversion to the error type
  // happens when the Result is built.
  cases.push_back(
      {"error from literal", Result<std::string, std::string>(err("literal")), false, "literal"});
  cases.push_back({"empty value", Result<std::string, std::string>(std::string()), true, ""});
  cases.push_back({"empty error", Result<std::string, std::string>(err(std::string())), false, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.r.ok(), c.ok);
    EXPECT_EQ(c.ok ? c.r.value() : c.r.error(), c.text);
  }

  const Result<int, int> i_ok = 3;
  const Result<int, int> i_err = err(3);
  EXPECT_TRUE(i_ok.ok());
  EXPECT_FALSE(i_err.ok());
  EXPECT_EQ(i_err.error(), 3);
}

TEST(ResultTest, MoveOnlyValuesMoveOut) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value(), 5);
  // The first star yields the unique_ptr held by the Result, the second the int it points to.
  EXPECT_EQ(**r, 5);
  // value() on an rvalue hands out the pointer by move; a unique_ptr could not be copied out of an
  // lvalue.
  std::unique_ptr<int> taken = std::move(r).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);

  Result<std::unique_ptr<int>, std::unique_ptr<std::string>> e =
      err(std::make_unique<std::string>("gone"));
  ASSERT_FALSE(e.ok());
  std::unique_ptr<std::string> msg = std::move(e).error();
  EXPECT_EQ(*msg, "gone");

  // A moved Result carries its side along.
  Result<std::unique_ptr<int>, std::string> from = std::make_unique<int>(9);
  Result<std::unique_ptr<int>, std::string> to = std::move(from);
  ASSERT_TRUE(to.ok());
  EXPECT_EQ(*to.value(), 9);
  Result<std::unique_ptr<int>, std::string> failed = err(std::string("x"));
  // Assignment changes the side here: to held a unique_ptr and must drop it before it holds the
  // error string.
  to = std::move(failed);
  ASSERT_FALSE(to.ok());
  EXPECT_EQ(to.error(), "x");
}

TEST(ResultTest, MoveLeavesTheSourceAlone) {
  // Moving the value out of a const-less lvalue goes through operator* && only on rvalues.
  Result<std::string, int> r = std::string(100, 'a');
  // Dereferencing an lvalue gives a reference, so this copies, and the check on r.value() below
  // still finds all 100 characters.
  const std::string copy = *r;
  EXPECT_EQ(copy, std::string(100, 'a'));
  EXPECT_EQ(r.value(), std::string(100, 'a'));
  const std::string moved = *std::move(r);
  EXPECT_EQ(moved, std::string(100, 'a'));
}

TEST(ResultTest, MemberAccess) {
  Result<StoreError, int> r = StoreError{2, "m"};
  EXPECT_EQ(r->kind, 2);
  // The arrow reaches the stored object itself and not a copy, so the change shows through
  // value().
  r->message = "changed";
  EXPECT_EQ(r.value().message, "changed");
}

// An empty braced return is the success of a void Result, as there is no value to pass.
Result<void, StoreError> check(bool fine) {
  if (!fine) return err(StoreError{3, "failed"});
  return {};
}

TEST(ResultTest, VoidResults) {
  const Result<void, StoreError> good = check(true);
  EXPECT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));

  Result<void, StoreError> bad = check(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, 3);
  const StoreError moved = std::move(bad).error();
  EXPECT_EQ(moved.message, "failed");

  Result<void, std::unique_ptr<int>> move_only = err(std::make_unique<int>(4));
  Result<void, std::unique_ptr<int>> moved_to = std::move(move_only);
  ASSERT_FALSE(moved_to.ok());
  EXPECT_EQ(*moved_to.error(), 4);
  // A default-constructed void Result is a success, and assigning it replaces the held error.
  moved_to = Result<void, std::unique_ptr<int>>();
  EXPECT_TRUE(moved_to.ok());
}

}  // namespace
}  // namespace zz

// The SQLite wrapper: failures as values, strict column types, every parameter bound.
#include "storage/sqlite.hpp"

#include <gtest/gtest.h>

#include "storage/tests/test_support.hpp"

namespace zz::storage {
namespace {

using testing::TempDir;

// Checks the SQLite wrapper against a real file holding one small table, which each test gets
// afresh. Results come back as values, so tests read either value() or error() from a call. The
// usual path is prepare, bind, step, then column reads, and step() gives true for a row and false
// at the end. The table's columns declare no type, so SQLite converts nothing: 7 stays INTEGER,
// 2.5 stays REAL, and the type checks have something definite to meet.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Db>(testing::inspect(dir_.path() / "plain.db"));
    ASSERT_TRUE(
        db_->exec("CREATE TABLE t (a, b); INSERT INTO t VALUES (7, 'seven'), (2.5, NULL);").ok());
  }
  Stmt prepare(std::string_view sql) {
    auto stmt = db_->prepare(sql);
    EXPECT_TRUE(stmt.ok()) << (stmt ? "" : stmt.error().message);
    return std::move(stmt).value();
  }

  // Declared before the connection so that it is destroyed after it: the file is closed by the
  // time its folder is removed.
  TempDir dir_;
  // Held by pointer so that a test can close the connection early, while a statement from it is
  // still alive.
  std::unique_ptr<Db> db_;
};

TEST_F(SqliteTest, ColumnReadsAreStrictAboutTheStoredType) {
  auto stmt = prepare("SELECT a, b FROM t ORDER BY rowid");
  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.column_int64(0).value(), 7);
  EXPECT_EQ(stmt.column_double(0).value(), 7.0);  // an integer reads as a double
  EXPECT_EQ(stmt.column_text(1).value(), "seven");
  EXPECT_EQ(stmt.column_text(0).error().message, "column 0 (a) holds INTEGER, expected TEXT");
  EXPECT_EQ(stmt.column_int64(1).error().message, "column 1 (b) holds TEXT, expected INTEGER");
  EXPECT_FALSE(stmt.column_double(1).ok());
  // The result has columns 0 and 1 only; an index past them is an error value of its own, not a
  // NULL.
  EXPECT_EQ(stmt.column_text(5).error().message, "no column 5 in the result");

  ASSERT_TRUE(stmt.step().value());
  EXPECT_EQ(stmt.column_int64(0).error().message, "column 0 (a) holds REAL, expected INTEGER");
  EXPECT_EQ(stmt.column_double(0).value(), 2.5);
  EXPECT_EQ(stmt.column_text(1).error().message, "column 1 (b) holds NULL, expected TEXT");
  // The same NULL that column_text just refused: only the optional read accepts it, as nullopt.
  EXPECT_EQ(stmt.column_optional_text(1).value(), std::nullopt);
  EXPECT_FALSE(stmt.step().value());
}

TEST_F(SqliteTest, EveryParameterMustBeBoundBeforeStepping) {
  auto stmt = prepare("SELECT ?1, ?2");
  EXPECT_EQ(stmt.parameter_count(), 2);
  ASSERT_TRUE(stmt.bind_int64(1, 1).ok());
  EXPECT_EQ(stmt.step().error().message, "parameter ?2 of 2 is not bound");
  // An explicit NULL counts as bound. SQLite itself would read an unbound parameter as NULL, so
  // without the wrapper's check a forgotten bind would pass unnoticed.
  ASSERT_TRUE(stmt.bind_null(2).ok());
  EXPECT_TRUE(stmt.step().value());
  EXPECT_FALSE(stmt.bind_int64(3, 1).ok());  // SQLite's own range check
}

TEST_F(SqliteTest, ACachedStatementComesBackFreshAndNestedUsesGetTheirOwn) {
  constexpr std::string_view kSql = "SELECT b FROM t WHERE a = ?1";
  {
    auto stmt = db_->prepare_cached(kSql).value();
    ASSERT_TRUE(stmt.bind_int64(1, 7).ok());
    ASSERT_TRUE(stmt.step().value());  // a row left pending when it goes back
    // The same text while it is borrowed: a statement of its own, not the borrowed one.
    auto nested = db_->prepare_cached(kSql).value();
    // Binding and stepping here must not disturb the outer statement, whose pending row is read
    // again below. Both return at the end of the block, nested first.
    ASSERT_TRUE(nested.bind_int64(1, 7).ok());
    ASSERT_TRUE(nested.step().value());
    EXPECT_EQ(nested.column_text(0).value(), "seven");
    EXPECT_EQ(stmt.column_text(0).value(), "seven");
  }
  // Borrowed again: reset, and the last use's value no longer bound.
  auto again = db_->prepare_cached(kSql).value();
  EXPECT_EQ(again.step().error().message, "parameter ?1 of 1 is not bound");
  ASSERT_TRUE(again.bind_int64(1, 7).ok());
  EXPECT_TRUE(again.step().value());
  // A statement still borrowed when its connection goes away is finalised by the borrower.
  db_.reset();
}

TEST_F(SqliteTest, ACachedTextThatDoesNotCompileIsNotKept) {
  EXPECT_FALSE(db_->prepare_cached("SELECT nope FROM t").ok());
  EXPECT_EQ(db_->prepare_cached("SELECT 1; SELECT 2").error().message,
            "more than one statement in the SQL text");
  // With the column added, the very text that failed above compiles, which shows that its failure
  // was not remembered.
  ASSERT_TRUE(db_->exec("ALTER TABLE t ADD COLUMN nope").ok());
  EXPECT_TRUE(db_->prepare_cached("SELECT nope FROM t").ok());
}

TEST_F(SqliteTest, TextKeepsEveryByte) {
  // The length is given because the constructor would otherwise stop at the zero byte and keep
  // just "a". The six bytes are a, zero, b, a space and the two bytes of one UTF-8 letter.
  const std::string value("a\0b \xC3\xA9", 6);
  auto insert = prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert.bind_text(1, value).ok());
  ASSERT_TRUE(insert.bind_optional_text(2, std::nullopt).ok());
  ASSERT_TRUE(insert.run().ok());
  // The fixture's second row also has a NULL b, but its a is the REAL 2.5, so the typeof test
  // leaves only the row just inserted.
  auto select = prepare("SELECT a, b FROM t WHERE b IS NULL AND typeof(a) = 'text'");
  ASSERT_TRUE(select.step().value());
  EXPECT_EQ(select.column_text(0).value(), value);
}

TEST_F(SqliteTest, FailuresCarrySqliteMessages) {
  EXPECT_EQ(db_->exec("SELEC 1").error().message, "near \"SELEC\": syntax error");
  EXPECT_EQ(db_->prepare("SELECT * FROM missing").error().message, "no such table: missing");
  EXPECT_EQ(db_->prepare("SELECT 1; SELECT 2").error().message,
            "more than one statement in the SQL text");
  // A closing semicolon followed by blanks is not a second statement.
  EXPECT_TRUE(db_->prepare("SELECT 1;  \n").ok());
  EXPECT_FALSE(Db::open((dir_.path() / "no-such-folder" / "x.db").string()).ok());
}

TEST_F(SqliteTest, TransactionStateAndChanges) {
  EXPECT_FALSE(db_->in_transaction());
  ASSERT_TRUE(db_->exec("BEGIN DEFERRED").ok());
  EXPECT_TRUE(db_->in_transaction());
  ASSERT_TRUE(db_->exec("UPDATE t SET b = 'x'").ok());
  // Both fixture rows match, the one whose b was NULL included.
  EXPECT_EQ(db_->changes(), 2);
  ASSERT_TRUE(db_->exec("ROLLBACK").ok());
  EXPECT_FALSE(db_->in_transaction());
}

}  // namespace
}  // namespace zz::storage

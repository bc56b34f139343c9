/*
 * Checks the engine's error type from the outside: errors are built through its factories, layered
 * with context, moved or cloned, and their rendered texts are compared with exact strings. A table
 * covers the short and full renderings, while separate tests cover cause order, the log rendering,
 * ownership, very long chains and the template helper beneath formatted messages. The tests share
 * no state and can run in any order.
 */
#include "core/engine/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace bc::core::engine {
namespace {

TEST(EngineErrorTest, RenderingsOfEachKind) {
  // The wording belongs to the platform, so it is taken from the system; copying it into a string
  // guards against a later strerror call overwriting the buffer.
  const std::string enoent = std::strerror(ENOENT);
  struct Case {
    const char* name;
    EngineError error;
    std::string short_text;
    std::string full_text;
  };
  // A plain array builds each row in place; a std::vector filled from a braced list would have to
  // copy the move-only EngineError.
  Case cases[] = {
      {"fixed", EngineError::message("needs a name"), "needs a name", "needs a name"},
      {"formatted", EngineError::formatted("'{}' is not a user preference", {"ab"}),
       "'ab' is not a user preference", "'ab' is not a user preference"},
      {"template without arguments", EngineError::formatted("plain {}", {}), "plain {}",
       "plain {}"},
      {"missing", EngineError::missing("cannot determine a data directory"),
       "cannot determine a data directory", "cannot determine a data directory"},
      {"plain conversion", EngineError::from_errno(ENOENT), enoent, enoent},
      {"plain with inner causes", EngineError::from_library("outer lib", {"inner lib"}),
       "outer lib", "outer lib: inner lib"},
      {"fixed context",
       EngineError::context("reading identity key",
                            std::error_code(ENOENT, std::generic_category())),
       "reading identity key", "reading identity key: " + enoent},
      {"context around engine error",
       EngineError::wrap("bad device ID",
                         EngineError::context("reading identity key",
                                              std::error_code(ENOENT, std::generic_category()))),
       "bad device ID", "bad device ID: reading identity key: " + enoent},
      {"with_context", EngineError::message("inner").with_context("outer"), "outer",
       "outer: inner"},
      {"ticket", EngineError::ticket_context("bad prefix"),
       "that doesn't look like a Brindlecove ticket",
       "that doesn't look like a Brindlecove ticket: bad prefix"},
      {"trash", EngineError::trash_failure("no trash here"),
       "could not move to trash: no trash here", "could not move to trash: no trash here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.short_text(), c.short_text);
    EXPECT_EQ(c.error.message(), c.short_text);
    EXPECT_EQ(c.error.full_text(), c.full_text);
  }
}

TEST(EngineErrorTest, CausesRunOutermostFirst) {
  auto error =
      EngineError::wrap("a", EngineError::wrap("b", EngineError::from_library("c", {"d"})));
  // The outermost message is not a cause: of the chain a, b, c, d only the last three are listed.
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(EngineError::message("x").causes().empty());
}

TEST(EngineErrorTest, DiagnosticRendering) {
  // These exact matches need BRINDLECOVE_BACKTRACE unset or "0"; otherwise a captured stack trace
  // would follow the text.
  EXPECT_EQ(EngineError::message("alone").diagnostic_text(), "alone");
  EXPECT_EQ(EngineError::wrap("outer", EngineError::message("inner")).diagnostic_text(),
            "outer\n\nCaused by:\n    inner");
  // Numbering starts at 0 and appears only from two causes on; the single cause above has none.
  EXPECT_EQ(EngineError::from_library("outer", {"one", "two"}).diagnostic_text(),
            "outer\n\nCaused by:\n    0: one\n    1: two");
}

TEST(EngineErrorTest, IsOnePointerWideAndMovesAcrossThreads) {
  static_assert(sizeof(EngineError) == sizeof(void*));
  static_assert(!std::is_copy_constructible_v<EngineError>);
  static_assert(std::is_nothrow_move_constructible_v<EngineError>);
  Result<int> result = fail(EngineError::wrap("outer", EngineError::message("inner")));
  std::string seen;
  // The init-capture hands the sole ownership to the thread's callable, and join() must come
  // before `seen` is read, since the thread writes it by reference.
  std::thread([&, moved = std::move(result)] { seen = moved.error().full_text(); }).join();
  EXPECT_EQ(seen, "outer: inner");
}

TEST(EngineErrorTest, CloneCopiesTheWholeChain) {
  auto error = EngineError::wrap("a", EngineError::from_library("b", {"c"}));
  auto copy = error.clone();
  // Comparing with the source also shows that clone() left it intact, as a moved-from error would
  // render empty.
  EXPECT_EQ(copy.full_text(), error.full_text());
}

TEST(EngineErrorTest, LongChainsAreDestroyedWithoutRecursion) {
  auto error = EngineError::message("innermost");
  // Builds 200,001 linked messages. The real check is the destructor at the end of the scope: one
  // nested call per record could exhaust the stack.
  for (int i = 0; i < 200000; ++i) error = std::move(error).with_context("layer");
  EXPECT_EQ(error.message(), "layer");
}

TEST(FormatTemplateTest, ReplacesPlaceholdersInOrder) {
  EXPECT_EQ(format_template("{} ({}){}", {"a", "2", ".txt"}), "a (2).txt");
  EXPECT_EQ(format_template("{} and {}", {"one"}), "one and {}");
  EXPECT_EQ(format_template("none", {"x"}), "none");
}

}  // namespace
}  // namespace bc::core::engine

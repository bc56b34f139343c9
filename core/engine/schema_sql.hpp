// What a CREATE statement as sqlite_master keeps it says: the kind and name of what it makes, the
// table an index or a trigger belongs to, and a table's column definitions. Enough of SQLite's
// grammar for the statements SQLite itself stored (it parsed them before it stored them): comments,
// the four kinds of quotes, and parentheses nested in a definition.
//
// created_object(sql): the kind ("table", "index", "trigger", "view"; a virtual table is a
//   "table"), the name (unquoted, without a schema prefix) and, for an index or a trigger, the
//   table it is on (for a table or a view: its own name). None when `sql` is not a CREATE
//   statement this reads.
// column_definitions(sql): a table's columns in order, each with its name and the rest of its
//   definition in a form two spellings of one definition share (words in lower case, quoted text
//   kept as it is, one space between tokens). Table constraints (PRIMARY KEY (…), UNIQUE, CHECK,
//   FOREIGN KEY, CONSTRAINT …) are not columns and are left out. None for a virtual table or a
//   statement this does not read.
// same_statement(a, b): true when the two statements are one statement spelt apart only by case,
//   space and comments (each token compared as column_definitions compares them).
//
// Thread: any.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::core::engine {

struct CreatedObject {
  std::string kind;
  std::string name;
  std::string table;
};
std::optional<CreatedObject> created_object(std::string_view sql);

struct ColumnDefinition {
  std::string name;
  std::string definition;
};
std::optional<std::vector<ColumnDefinition>> column_definitions(std::string_view sql);

bool same_statement(std::string_view a, std::string_view b);

// Case-insensitive equality of two ASCII names (SQLite's rule for identifiers).
bool same_name(std::string_view a, std::string_view b);

}  // namespace bc::core::engine

/*
 * Checks the command table, the routing of calls, the exact error texts and the Reply guard. Each
 * routing test builds a Dispatcher on the fixture's context, sends calls through the dispatch
 * helper and inspects the returned routed flag and answer record. Most of them use an empty
 * BodyTable, where the not-built rejection shows that the arguments were accepted. The record is
 * read right after dispatch returns, so a spawned task must have answered by then.
 */
#include "desktop/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "desktop/commands/test_support.hpp"

namespace bc::desktop::commands {

using core::engine::EngineError;

namespace {

using testing::dispatch;
using testing::ThreadSpawner;

// Pins the table's size, thread split, name lengths and error forms, so adding or moving a command
// means updating the numbers here.
TEST(CommandTable, HoldsTheNinetyThreeNamesInTheirLengthGroups) {
  const auto commands = all_commands();
  ASSERT_EQ(commands.size(), 93u);
  std::set<std::string_view> names;
  int main = 0, task = 0, inline_ = 0;
  std::set<std::size_t> lengths;
  for (const auto& spec : commands) {
    names.insert(spec.name);
    lengths.insert(spec.name.size());
    // Compares addresses, not names: the lookup has to return the table's own entry, since a copy
    // with the same name would fail.
    EXPECT_EQ(find_command(spec.name), &spec) << spec.name;
    main += spec.run == RunOn::main_thread;
    task += spec.run == RunOn::runtime_task;
    inline_ += spec.run == RunOn::inline_main;
  }
  // The set drops duplicates, so 93 names from 93 entries proves that no name occurs twice.
  EXPECT_EQ(names.size(), 93u);
  // app_lock_verify runs as a task: its check waits for the person, and the window must not.
  EXPECT_EQ(main, 28);
  // The three tallies must cover the table: 28 + 7 + 58 = 93.
  EXPECT_EQ(inline_, 7);
  EXPECT_EQ(task, 58);
  EXPECT_EQ(find_command("app_lock_verify")->run, RunOn::runtime_task);
  // No command has one of these lengths; the near-miss test below sends names of exactly these
  // sizes.
  for (std::size_t empty : {19u, 22u, 25u, 26u, 27u}) EXPECT_EQ(lengths.count(empty), 0u) << empty;
  // The set is sorted, so its first and last elements are the shortest and longest name lengths.
  EXPECT_EQ(*lengths.begin(), 6u);
  EXPECT_EQ(*lengths.rbegin(), 28u);
  // The commands whose failures the page sees in full.
  std::set<std::string_view> full;
  for (const auto& spec : commands) {
    if (spec.errors == ErrorForm::full_form) full.insert(spec.name);
  }
  // Whole sets are compared, so the test fails both when a listed command loses the full form and
  // when an unlisted one gains it.
  const std::set<std::string_view> expected_full = {
      "account_create",     "account_handle_available",
      "account_invite",     "account_invite_status",
      "account_join",       "account_profile",
      "account_recover",    "account_remove_device",
      "account_set_handle", "contact_add_handle",
      "contact_decide",     "contact_requests",
      "contact_sync",       "drop_open",
      "drop_pending",       "drop_drain",
      "drop_close",         "enroll_start",
      "enroll_verify",      "plan_info",
      "web_link",           "web_link_for_path"};
  EXPECT_EQ(full, expected_full);
}

class DispatcherTest : public ::testing::Test {
 protected:
  // Runs after both members are built, so the stored pointer is valid. With spawner_ declared last
  // it is destroyed first, while context_ still exists.
  DispatcherTest() { context_.spawner = &spawner_; }
  Context context_;
  ThreadSpawner spawner_;
};

TEST_F(DispatcherTest, EveryNameRoutesAndIsAnsweredOnceOnItsThread) {
  Dispatcher dispatcher(context_, BodyTable{});  // no bodies: routing and reading alone
  for (const auto& spec : all_commands()) {
    // The spawner counts across the whole loop, so each command is judged by the difference its
    // own call makes: 1 for a runtime task, 0 otherwise.
    const int spawned_before = spawner_.spawned;
    auto result = dispatch(dispatcher, std::string(spec.name), nlohmann::json::object());
    ASSERT_TRUE(result.routed) << spec.name;
    EXPECT_EQ(spawner_.spawned - spawned_before, spec.run == RunOn::runtime_task ? 1 : 0)
        << spec.name;
    // A runtime task may answer on another thread, so the record is read under its mutex.
    std::lock_guard lock(result.answers->mutex);
    EXPECT_EQ(result.answers->count, 1) << spec.name;
    // With no bodies there is nothing that could resolve a call, so every command must end in a
    // rejection.
    EXPECT_FALSE(result.answers->resolved) << spec.name;
    // The first required argument is reported missing; a command without one reaches its
    // (absent) body.
    const ArgSpec* required = nullptr;
    // Finds the first argument in declared order whose kind is not one of the three optional ones.
    // Reading stops at the first fault, so for an empty object this is the key the error names. A
    // new optional kind has to be added to this condition, or it would be taken for required here.
    for (const auto& arg : spec.arguments()) {
      if (arg.kind != ArgKind::optional_text && arg.kind != ArgKind::optional_boolean &&
          arg.kind != ArgKind::optional_u64) {
        required = &arg;
        break;
      }
    }
    if (required) {
      // For warp_set, whose first required key is on, this builds "invalid args `on` for command
      // `warp_set`: command warp_set missing required key on".
      const std::string cmd(spec.name);
      const std::string key(required->key);
      EXPECT_EQ(result.answers->text, "invalid args `" + key + "` for command `" + cmd +
                                          "`: command " + cmd + " missing required key " + key);
    } else {
      EXPECT_EQ(result.answers->text, not_built_message(spec.name));
    }
  }
}

TEST_F(DispatcherTest, NearMissNamesAreNotCommands) {
  Dispatcher dispatcher(context_, BodyTable{});
  // Covers lengths no command has, changed case, added spaces, a hyphen for the underscore, a
  // dropped last letter, a lookalike last character and a trailing newline. The name with the NUL
  // passes its length, 9, explicitly: without it the string would end at the NUL, become the real
  // command warp_set and be routed.
  const std::string names[] = {
      "",
      "fm_zi",                          // 5 bytes
      "push_package_many_to_contacts",  // 29 bytes
      "abcdefghijklmnopqrs",            // 19
      "abcdefghijklmnopqrstuv",         // 22
      "abcdefghijklmnopqrstuvwxy",      // 25
      "abcdefghijklmnopqrstuvwxyz",     // 26
      "abcdefghijklmnopqrstuvwxyz_",    // 27
      "Warp_set",
      "WARP_SET",
      "warp_set ",
      " warp_set",
      "warp-set",
      "warp_se",
      "device_ids",
      "fm_zip\n",
      std::string("warp_set\0", 9),
      "settings_alL",
      "open_ur1",
  };
  for (const auto& name : names) {
    auto result = dispatch(dispatcher, name, nlohmann::json::object());
    EXPECT_FALSE(result.routed) << name;
    // The count stays 0 only because dispatch_command releases the reply before returning false;
    // otherwise the Reply guard would reject the call on destruction and the count would be 1.
    EXPECT_EQ(result.answers->count, 0) << name;  // left for the shell to reject
  }
  // The name is echoed exactly as received, capital letter included.
  EXPECT_EQ(not_found_message("Warp_set"), "Command Warp_set not found");
  // Checked after the loop: no unknown name may have started a task.
  EXPECT_EQ(spawner_.spawned, 0);
}

// One call and the answer it must get.
struct FrameCase {
  const char* command;
  const char* args_json;  // nullptr: a bytes payload
  const char* expected;   // exact text, or "<body>" when the arguments were accepted
};

// Fixes the wording of argument errors character by character, so a change in the argument
// reader's phrasing shows up here.
TEST_F(DispatcherTest, ArgumentFramesForMissingKeysWrongTypesAndRanges) {
  Dispatcher dispatcher(context_, BodyTable{});
  // The integer cases sit on the edges of each type. For signed 64-bit, 9223372036854775807 (2^63
  // - 1) passes and one more fails; for unsigned 32-bit, 4294967295 (2^32 - 1) passes and
  // 4294967296 fails; for unsigned 64-bit, 18446744073709551615 (2^64 - 1) passes and -1 fails.
  // Nothing is converted: 1 is no boolean, "5" no integer, and 1e3 is a floating point number
  // reported as 1000.0. Unknown keys are ignored, and an array or null in place of the object
  // counts as a missing key. Where two arguments are bad, the earlier declared one is reported:
  // search_files without query names query, not the wrong limit.
  const FrameCase cases[] = {
      {"warp_set", "{}",
       "invalid args `on` for command `warp_set`: command warp_set missing required key on"},
      {"warp_set", "[]",
       "invalid args `on` for command `warp_set`: command warp_set missing required key on"},
      {"warp_set", "null",
       "invalid args `on` for command `warp_set`: command warp_set missing required key on"},
      {"warp_set", nullptr,
       "invalid args `on` for command `warp_set`: command warp_set expected a value for key on but "
       "the "
       "IPC call used a bytes payload"},
      {"warp_set", R"({"on":"true"})",
       "invalid args `on` for command `warp_set`: invalid type: string \"true\", expected a "
       "boolean"},
      {"warp_set", R"({"on":1})",
       "invalid args `on` for command `warp_set`: invalid value: integer `1`, expected a boolean"},
      {"warp_set", R"({"on":0})",
       "invalid args `on` for command `warp_set`: invalid value: integer `0`, expected a boolean"},
      {"warp_set", R"({"on":null})",
       "invalid args `on` for command `warp_set`: invalid type: null, expected a boolean"},
      {"warp_set", R"({"on":true,"extra":[1,2]})", "<body>"},
      {"transfer_progress", R"({"id":"5"})",
       "invalid args `id` for command `transfer_progress`: invalid type: string \"5\", expected a "
       "signed 64-bit integer"},
      {"transfer_progress", R"({"id":1.0})",
       "invalid args `id` for command `transfer_progress`: invalid value: floating point `1.0`, "
       "expected a signed 64-bit integer"},
      {"transfer_progress", R"({"id":9223372036854775807})", "<body>"},
      {"transfer_progress", R"({"id":-9223372036854775808})", "<body>"},
      {"transfer_progress", R"({"id":9223372036854775808})",
       "invalid args `id` for command `transfer_progress`: invalid value: integer "
       "`9223372036854775808`, expected a signed 64-bit integer"},
      {"search_files", R"({"query":"a","limit":4294967295})", "<body>"},
      {"search_files", R"({"query":"a","limit":4294967296})",
       "invalid args `limit` for command `search_files`: invalid value: integer `4294967296`, "
       "expected an unsigned 32-bit integer"},
      {"search_files", R"({"query":"a","limit":-1})",
       "invalid args `limit` for command `search_files`: invalid value: integer `-1`, expected an "
       "unsigned 32-bit integer"},
      {"search_files", R"({"limit":"x"})",
       "invalid args `query` for command `search_files`: command search_files missing required key "
       "query"},
      {"stop_share", R"({"id":18446744073709551615})", "<body>"},
      {"stop_share", R"({"id":-1})",
       "invalid args `id` for command `stop_share`: invalid value: integer `-1`, expected an "
       "unsigned 64-bit integer"},
      {"stop_share", R"({"id":1e3})",
       "invalid args `id` for command `stop_share`: invalid value: floating point `1000.0`, "
       "expected an unsigned 64-bit integer"},
      {"push_to_contact", R"({"to":"bob"})",
       "invalid args `path` for command `push_to_contact`: command push_to_contact missing "
       "required key path"},
      {"push_to_contact", R"({"to":"bob","path":"/a","note":7})",
       "invalid args `note` for command `push_to_contact`: invalid value: integer `7`, expected a "
       "string or null"},
      {"push_package_to_contact", R"({"to":"bob"})", "<body>"},
      {"push_package_to_contact", R"({"to":"bob","path":null,"voicePath":null,"note":null})",
       "<body>"},
      {"contact_set_nickname", R"({"id":3,"nickname":null})", "<body>"},
      {"share_files", R"({"paths":[]})", "<body>"},
      {"share_files", R"({"paths":["a",1]})",
       "invalid args `paths` for command `share_files`: invalid type in list at index 1: integer "
       "`1`, expected a string"},
      {"share_files", R"({"paths":"a"})",
       "invalid args `paths` for command `share_files`: invalid type: string \"a\", expected a "
       "list of strings"},
      {"fm_category", R"({"root":"/","category":"images","limit":5,"includeNoise":"yes"})",
       "invalid args `includeNoise` for command `fm_category`: invalid type: string \"yes\", "
       "expected a boolean or null"},
      {"receive_file", R"({"destDir":1})",
       "invalid args `ticket` for command `receive_file`: command receive_file missing required "
       "key ticket"},
      {"receive_file", R"({"ticket":"t","destDir":1,"fileName":2})",
       "invalid args `destDir` for command `receive_file`: invalid value: integer `1`, expected a "
       "string"},
      {"receive_file", R"({"ticket":"t","destDir":"d","fileName":"f","receiveId":null})", "<body>"},
      {"receive_file",
       R"({"ticket":"t","destDir":"d","fileName":"f","receiveId":18446744073709551615})", "<body>"},
      {"receive_file", R"({"ticket":"t","destDir":"d","fileName":"f","receiveId":-1})",
       "invalid args `receiveId` for command `receive_file`: invalid value: integer `-1`, expected "
       "an unsigned 64-bit integer or null"},
      {"receive_file", R"({"ticket":"t","destDir":"d","fileName":"f","receiveId":"7"})",
       "invalid args `receiveId` for command `receive_file`: invalid type: string \"7\", expected "
       "an unsigned 64-bit integer or null"},
  };
  for (const auto& c : cases) {
    // The three byte values are arbitrary: the expected error speaks only of the payload's kind.
    Payload payload = c.args_json ? Payload(nlohmann::json::parse(c.args_json))
                                  : Payload(std::vector<std::uint8_t>{1, 2, 3});
    auto result = dispatch(dispatcher, c.command, std::move(payload));
    ASSERT_TRUE(result.routed) << c.command;
    std::lock_guard lock(result.answers->mutex);
    EXPECT_EQ(result.answers->count, 1);
    EXPECT_FALSE(result.answers->resolved);
    // run_command looks for the body only after reading the arguments, so the not-built text
    // proves they were accepted.
    if (std::string_view(c.expected) == "<body>") {
      EXPECT_EQ(result.answers->text, not_built_message(c.command))
          << c.command << " " << c.args_json;
    } else {
      EXPECT_EQ(result.answers->text, c.expected)
          << c.command << " " << (c.args_json ? c.args_json : "bytes");
    }
  }
}

// Three levels deep, so the two forms differ visibly: the short one keeps the outermost message,
// the full one joins all three with ": ".
BodyResult fail_wrapped(Context&, const Args&) {
  return std::unexpected(BodyError(EngineError::wrap(
      "could not reach the Brindlecove server",
      EngineError::wrap("request failed", EngineError::message("connection refused")))));
}
// Fills the string side of BodyError, which run_command passes on without looking at the command's
// error form.
BodyResult fail_text(Context&, const Args&) {
  return std::unexpected(BodyError(std::string("No such file or directory")));
}
BodyResult throws(Context&, const Args&) { throw std::runtime_error("worker died"); }
// Returns its first argument as JSON, showing that the value read from the call reaches the body.
BodyResult echo_first_text(Context&, const Args& args) {
  return nlohmann::json(args.text(0)).dump();
}

TEST_F(DispatcherTest, BodyFailuresUseTheShortOrFullFormAndThrowsAreAnswered) {
  BodyTable bodies{};
  // The result of find_command is dereferenced unchecked, so each name given here must be in the
  // table.
  auto set = [&](std::string_view name, Body body) {
    bodies[command_index(*find_command(name))] = body;
  };
  set("settings_set", &fail_wrapped);    // runtime task, short form
  set("account_create", &fail_wrapped);  // runtime task, full form
  set("about_status", &fail_wrapped);    // main thread, short form
  set("account_cached", &fail_text);     // main thread, a text passes through
  set("drop_close", &fail_text);         // full form, a text passes through too
  set("contact_list", &throws);          // main thread
  set("plan_info", &throws);             // runtime task
  set("open_url", &echo_first_text);
  // The dispatcher copies the table, so every body has to be set before this line.
  Dispatcher dispatcher(context_, bodies);

  struct Case {
    const char* command;
    const char* args;
    bool resolved;
    const char* text;
  };
  // The same fail_wrapped body gives one message for settings_set and the whole chain for
  // account_create, so the difference comes from the table entry alone. The throwing body is tried
  // on the main thread and in a task, because both paths must turn the exception into an answer.
  // The open_url result keeps its outer quotes because a resolved text is JSON, and characters
  // such as &, < and > come back unescaped.
  const Case cases[] = {
      {"settings_set", R"({"key":"ui.a","value":"b"})", false,
       "could not reach the Brindlecove server"},
      {"account_create", R"({"handle":"h"})", false,
       "could not reach the Brindlecove server: request failed: connection refused"},
      {"about_status", "{}", false, "could not reach the Brindlecove server"},
      {"account_cached", "{}", false, "No such file or directory"},
      {"drop_close", R"({"code":"c"})", false, "No such file or directory"},
      {"contact_list", "{}", false, "worker died"},
      {"plan_info", "{}", false, "worker died"},
      {"open_url", R"({"url":"mailto:a@b?subject=x&body=<y>"})", true,
       "\"mailto:a@b?subject=x&body=<y>\""},
  };
  for (const auto& c : cases) {
    auto result = dispatch(dispatcher, c.command, nlohmann::json::parse(c.args));
    ASSERT_TRUE(result.routed);
    std::lock_guard lock(result.answers->mutex);
    // Also holds for the throwing body: once the catch has rejected, the destroyed Reply must not
    // add a second answer.
    EXPECT_EQ(result.answers->count, 1) << c.command;
    EXPECT_EQ(result.answers->resolved, c.resolved) << c.command;
    EXPECT_EQ(result.answers->text, c.text) << c.command;
  }
}

TEST(Reply, AnswersExactlyOnceAndRejectsWhenDroppedUnanswered) {
  using testing::Answers;
  using testing::RecordingSink;
  // The record is shared with the sink, so it can still be read after the Reply is gone.
  auto first = std::make_shared<Answers>();
  {
    Reply reply(std::make_unique<RecordingSink>(first));
    // The first answer wins: the two later calls are ignored, and leaving the scope adds nothing,
    // so the count stays 1 and the text "1".
    reply.resolve("1");
    reply.reject("late");
    reply.resolve("2");
  }
  EXPECT_EQ(first->count, 1);
  EXPECT_TRUE(first->resolved);
  EXPECT_EQ(first->text, "1");

  // Destroyed straight away without an answer, so the rejection can only come from the destructor.
  auto dropped = std::make_shared<Answers>();
  { Reply reply(std::make_unique<RecordingSink>(dropped)); }
  EXPECT_EQ(dropped->count, 1);
  EXPECT_FALSE(dropped->resolved);
  EXPECT_EQ(dropped->text, "the command ended without an answer");

  auto moved = std::make_shared<Answers>();
  {
    Reply a(std::make_unique<RecordingSink>(moved));
    // The move must leave a with nothing to answer. Both objects are destroyed at the closing
    // brace, and if a still held the sink it would reject as well and the count would be 2.
    Reply b(std::move(a));
    b.resolve("null");
  }
  EXPECT_EQ(moved->count, 1);
  EXPECT_TRUE(moved->resolved);
}

}  // namespace
}  // namespace bc::desktop::commands

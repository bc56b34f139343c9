/*
 * Checks the exact JSON text of the event payloads, and that the emit functions carry on when
 * delivery fails. The first test compares whole strings, so a change in key order, spacing or null
 * handling breaks it. The second runs the emit functions against a recording Emitter that reports
 * failure.
 */
#include "desktop/commands/ui_events.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace bc::desktop::commands {
namespace {

class RecordingEmitter : public Emitter {
 public:
  bool emit_event(std::string_view event, std::string payload) override {
    // Recorded before the result is returned, so an event counts as attempted even when deliver is
    // false.
    events.emplace_back(std::string(event), std::move(payload));
    return deliver;
  }
  bool deliver = true;
  std::vector<std::pair<std::string, std::string>> events;
};

TEST(UiEvents, PayloadsAreCompactWithTheirKeysInOrder) {
  struct Case {
    TransferProgress progress;
    const char* json;
  };
  // The failure case uses the R"j( delimiter because its message ends in a parenthesis followed by
  // a quote, which would close a plain raw string early.
  const Case cases[] = {
      {progress_report(3, 10, std::nullopt),
       R"({"id":3,"received":10,"total":null,"done":false,"error":null,"dest":null})"},
      {progress_report(3, 10, 40),
       R"({"id":3,"received":10,"total":40,"done":false,"error":null,"dest":null})"},
      {progress_succeeded(4, 40, "/in/a b"),
       R"({"id":4,"received":40,"total":40,"done":true,"error":null,"dest":"/in/a b"})"},
      {progress_waiting(3, 10, 40, std::string(kWaitingForAnotherReceive)),
       R"({"id":3,"received":10,"total":40,"done":false,"error":null,"dest":null,"waiting":"another_receive"})"},
      {progress_failed(5, "could not reach the sender (are they still online?)"),
       R"j({"id":5,"received":0,"total":null,"done":true,"error":"could not reach the sender (are they still online?)","dest":null})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_progress_json(c.progress), c.json);
  // Angle brackets pass through unchanged; only the quotes inside the name gain backslashes.
  EXPECT_EQ(paired_device_json({"<i>Laptop</i> \"2\"", "ab"}),
            R"({"name":"<i>Laptop</i> \"2\"","device_id":"ab"})");
}

TEST(UiEvents, EmittingIgnoresAnUndeliveredEvent) {
  RecordingEmitter emitter;
  emitter.deliver = false;
  emit_history_updated(emitter);
  emit_people_changed(emitter);
  emit_paired_device(emitter, {"n", "d"});
  emit_transfer_progress(emitter, progress_failed(1, "x"));
  // An ASSERT, since the indexing below would run out of bounds with fewer than four events.
  ASSERT_EQ(emitter.events.size(), 4u);
  EXPECT_EQ(emitter.events[0], (std::pair<std::string, std::string>("history-updated", "null")));
  EXPECT_EQ(emitter.events[1], (std::pair<std::string, std::string>("people-changed", "null")));
  EXPECT_EQ(emitter.events[2].first, "paired-device");
  EXPECT_EQ(emitter.events[3].first, "transfer-progress");
}

}  // namespace
}  // namespace bc::desktop::commands

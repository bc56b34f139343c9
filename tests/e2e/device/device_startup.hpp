// What the test device does before it reads its first command, as the application's start-up
// does it (the engine's router wiring is its default and needs nothing here): the start-up steps
// that command files registered (command_registry.hpp), then the stop of the transfers an earlier
// run left "active" (synchronous, before any command), then the start-up republish of staged
// packages on the blocking pool, whose outcome the device reports as the event "republished"
// ({"count": n} or {"error": text}) instead of discarding it, and the check and build of the file
// index's name index, also on the blocking pool, reported as the event "name_index" ({"sound",
// "ready"} or {"error"}), then the event "ready" ({"pid": …, "data_dir": …}).
#pragma once

namespace bc::tests::device {

void start_device();

}  // namespace bc::tests::device

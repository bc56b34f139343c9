// The readiness lines the start-up benchmark and the tests wait for: "first-paint ok" (or
// "first-paint failed") on standard output once the page has loaded and painted a frame, and
// "activated" each time a second start showed the window.
//
// Test seam, compiled only into test builds (CMake option BRINDLECOVE_TEST_SEAMS; the program
// scripts/run builds has none): the lines are printed when BRINDLECOVE_BENCH_FIRST_PAINT is set.
// The shipped program never reads the variable and prints nothing. GUI thread.
#pragma once

class QWebEnginePage;

namespace bc::desktop::shell {

inline constexpr char kFirstPaintVariable[] = "BRINDLECOVE_BENCH_FIRST_PAINT";

// Whether this run prints the readiness lines.
bool readiness_lines_wanted();

// Prints the first-paint line once `page` has loaded and painted a frame (when wanted).
void report_first_paint(QWebEnginePage* page);

// Prints "activated" (when wanted).
void report_activation();

}  // namespace bc::desktop::shell

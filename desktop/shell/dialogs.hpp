// The shell's dialogs for the command layer: the open dialogs of the pickers and the yes/no boxes
// of the inbox loop. Both are built and shown on the GUI thread, never modal to the window, and
// answered from their signals; callers on other threads are posted over and (the prompter) wait
// for the answer on their own thread.
//
// Test seam, compiled only into test builds (CMake option BRINDLECOVE_TEST_SEAMS; the program
// scripts/run builds has none): when BRINDLECOVE_TEST_PICKER_ANSWERS names a file (page tests set it; the program
// never does), each dialog is still built and opened, and is then answered from that file,
// read at that moment: JSON null cancels, a JSON array of path texts is the selection. Without
// the variable nothing but the user answers. Likewise BRINDLECOVE_TEST_PROMPT_ANSWERS: each yes/no
// box is shown and then answered from that file, read at that moment ("yes" is Yes, anything
// else No).
#pragma once

#include <QObject>

#include "desktop/commands/context.hpp"

namespace bc::desktop::shell {

inline constexpr char kPickerAnswersVariable[] = "BRINDLECOVE_TEST_PICKER_ANSWERS";
inline constexpr char kPromptAnswersVariable[] = "BRINDLECOVE_TEST_PROMPT_ANSWERS";

class DialogPicker : public commands::Picker {
 public:
  void pick(commands::PickMode mode,
            std::function<void(std::optional<std::vector<std::string>>)> answer) override;
};

class MessageBoxPrompter : public commands::Prompter {
 public:
  bool ask_yes_no(const std::string& title, const std::string& text) override;
  // The box is taken down when `closer` is closed (then none), on the GUI thread.
  std::optional<bool> ask_yes_no_closable(
      const std::string& title, const std::string& text,
      const std::shared_ptr<commands::PromptCloser>& closer) override;
};

}  // namespace bc::desktop::shell

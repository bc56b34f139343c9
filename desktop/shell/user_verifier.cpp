#include "desktop/shell/user_verifier.hpp"

#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "platform/user_check.hpp"

namespace bc::desktop::shell {
namespace {

class DialogPrompter : public platform::SecretPrompter {
 public:
  explicit DialogPrompter(QWidget* owner) : owner_(owner) {}
  std::optional<std::string> ask(std::string_view question, bool echo) override {
    bool ok = false;
    QString label =
        QString::fromUtf8(question.data(), static_cast<qsizetype>(question.size())).trimmed();
    if (!notice_.isEmpty()) label = notice_ + QStringLiteral("\n") + label;
    notice_.clear();
    QString answer =
        QInputDialog::getText(owner_, QStringLiteral("Unlock Brindlecove"), label,
                              echo ? QLineEdit::Normal : QLineEdit::Password, QString(), &ok);
    if (!ok) return std::nullopt;
    QByteArray utf8 = answer.toUtf8();
    std::string out(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    utf8.fill('\0');
    answer.fill(QChar(u'\0'));
    return out;
  }
  void tell(std::string_view text, bool) override {
    notice_ = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }

 private:
  QWidget* owner_;
  QString notice_;
};

}  // namespace

std::expected<bool, std::variant<commands::VerifyUnavailable, commands::VerifyFailed>>
PamUserVerifier::verify() {
  DialogPrompter prompter(owner_);
  auto result = platform::verify_user(kPamService, platform::current_user_name(), prompter);
  if (result) return *result;
  if (result.error().kind == platform::UserCheckError::Kind::unavailable) {
    return std::unexpected(commands::VerifyUnavailable{result.error().message});
  }
  return std::unexpected(commands::VerifyFailed{result.error().message});
}

}  // namespace bc::desktop::shell

// Fakes of the shell interfaces for the command tests.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/commands/dispatcher.hpp"

namespace bc::desktop::commands::testing {

// Collects the answers of one call; counts them so "exactly once" can be checked.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool resolved = false;
  std::string text;

  void wait_for_one() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count > 0; });
  }
};

class RecordingSink : public ReplySink {
 public:
  explicit RecordingSink(std::shared_ptr<Answers> answers) : answers_(std::move(answers)) {}
  void resolve(std::string json) override { record(true, std::move(json)); }
  void reject(std::string message) override { record(false, std::move(message)); }

 private:
  void record(bool resolved, std::string text) {
    std::lock_guard lock(answers_->mutex);
    ++answers_->count;
    answers_->resolved = resolved;
    answers_->text = std::move(text);
    answers_->changed.notify_all();
  }
  std::shared_ptr<Answers> answers_;
};

// Runs every task on a thread of its own and joins them all when destroyed.
class ThreadSpawner : public Spawner {
 public:
  ~ThreadSpawner() override {
    for (auto& t : threads_) t.join();
  }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    ++spawned;
    threads_.emplace_back(std::move(task));
  }
  int spawned = 0;

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct Dispatched {
  bool routed;
  std::shared_ptr<Answers> answers;
};

inline Dispatched dispatch(Dispatcher& dispatcher, std::string name, Payload args) {
  auto answers = std::make_shared<Answers>();
  Call call{std::move(name), std::move(args), Reply(std::make_unique<RecordingSink>(answers))};
  const bool routed = dispatcher.dispatch_command(std::move(call));
  if (routed) answers->wait_for_one();
  return {routed, answers};
}

// Records what the commands asked the system to open, one text per call: "folder …", "url …",
// "open …" (a path with its default program) or "reveal …".
class RecordingLauncher : public Launcher {
 public:
  std::expected<void, std::error_code> open_folder(const std::filesystem::path& folder) override {
    calls.push_back("folder " + folder.string());
    return {};
  }
  std::expected<void, std::error_code> open_url(const std::string& url) override {
    calls.push_back("url " + url);
    return {};
  }
  std::expected<void, std::error_code> open_path(const std::filesystem::path& path) override {
    calls.push_back("open " + path.string());
    return {};
  }
  std::expected<void, std::error_code> reveal(const std::filesystem::path& path) override {
    calls.push_back("reveal " + path.string());
    return {};
  }
  std::vector<std::string> calls;
};

}  // namespace bc::desktop::commands::testing

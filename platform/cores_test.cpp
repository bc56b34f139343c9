#include "platform/cores.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace {

// The calling thread held to `cores` (indices into the CPUs it may use now) while it lives.
class HeldTo {
 public:
  explicit HeldTo(const std::vector<int>& cores) {
    CPU_ZERO(&before_);
    held_ = ::sched_getaffinity(0, sizeof(before_), &before_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    held_ = held_ && ::sched_setaffinity(0, sizeof(set), &set) == 0;
  }
  ~HeldTo() { ::sched_setaffinity(0, sizeof(before_), &before_); }
  bool held() const { return held_; }

 private:
  cpu_set_t before_;
  bool held_ = false;
};

// The CPUs the test may run on now, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

TEST(UsableCores, CountsTheCoresTheThreadMayRunOnNotTheMachines) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(bc::platform::usable_cores(), cpus.size());
  // Held to one core, to two, to the first and the last, to all: each count is the mask's.
  std::vector<std::vector<int>> masks{{cpus.front()}, {cpus.back()}};
  if (cpus.size() >= 2) {
    masks.push_back({cpus[0], cpus[1]});
    masks.push_back({cpus.front(), cpus.back()});
  }
  if (cpus.size() >= 3) masks.push_back({cpus[0], cpus[1], cpus[2]});
  masks.push_back(cpus);
  for (const auto& mask : masks) {
    HeldTo held(mask);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(bc::platform::usable_cores(), mask.size()) << "held to " << mask.size();
  }
  EXPECT_EQ(bc::platform::usable_cores(), cpus.size());
}

TEST(UsableCores, ANewThreadInheritsTheMaskItCounts) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  HeldTo held({cpus.front()});
  ASSERT_TRUE(held.held());
  unsigned seen = 0;
  std::thread([&] { seen = bc::platform::usable_cores(); }).join();
  EXPECT_EQ(seen, 1u);
}

}  // namespace

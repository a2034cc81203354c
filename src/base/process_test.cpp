/*
 * Runs the process helpers against the real kernel state. Both tests change that state for a
 * moment and put it back, since later tests in the same process would otherwise inherit one CPU or
 * a changed file limit.
 */
#include "base/process.h"

#include <sched.h>
#include <sys/resource.h>

#include <vector>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

TEST(Process, CpuCountFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(cpu_count(), static_cast<unsigned>(CPU_COUNT(&set)));
  const auto cpus = allowed_cpus();
  // Must hold before cpus.back() is used below; cpu_count() is at least 1, so the list is not
  // empty.
  ASSERT_EQ(cpus.size(), cpu_count());
  for (std::size_t i = 0; i < cpus.size(); ++i) {
    EXPECT_TRUE(CPU_ISSET(cpus[i], &set)) << cpus[i];
    if (i > 0) EXPECT_LT(cpus[i - 1], cpus[i]);
  }
  // Narrowed to its last CPU (the mask is the calling thread's), then restored.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus.back(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(allowed_cpus(), std::vector<int>{cpus.back()});
  EXPECT_EQ(cpu_count(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

TEST(Process, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Keeps the hard limit as it is: an unprivileged process that lowers it cannot raise it again.
  rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // A std::error_code converts to true on an error, so false means success.
  EXPECT_FALSE(raise_open_file_limit());
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  // Already there: nothing to do, no error.
  EXPECT_FALSE(raise_open_file_limit());
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace tollwick

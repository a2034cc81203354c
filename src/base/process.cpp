/*
 * Asks the kernel for the CPUs this process may use and adjusts its limit of open files; cpu_count
 * is built on allowed_cpus.
 */
#include "base/process.h"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <thread>

namespace tollwick {

unsigned cpu_count() {
  if (const auto cpus = allowed_cpus(); !cpus.empty()) return static_cast<unsigned>(cpus.size());
  // Reached when the mask could not be read. hardware_concurrency may return 0 for "unknown",
  // which becomes 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::error_code raise_open_file_limit() {
  rlimit limit{};
  // An unreadable limit and one already at the maximum both count as success.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace tollwick

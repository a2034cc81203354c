#include "http/cpu_placement.h"

#include <linux/filter.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace tollwick::http::detail {

CpuPlacement place_threads(const std::vector<int>& cpus, unsigned threads) {
  CpuPlacement placement;
  if (cpus.empty() || threads == 0) return placement;
  placement.thread_cpus.resize(threads);
  if (threads <= cpus.size()) {
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      const auto thread = static_cast<unsigned>(i % threads);
      placement.thread_cpus[thread].push_back(cpus[i]);
      placement.routes.push_back({cpus[i], thread});
    }
  } else {
    // A CPU's connections could go to only one of its threads: the hash deals them instead.
    for (unsigned thread = 0; thread < threads; ++thread) {
      placement.thread_cpus[thread].push_back(cpus[thread % cpus.size()]);
    }
  }
  return placement;
}

std::error_code bind_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) {
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
  }
  const int rc = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  return rc == 0 ? std::error_code{} : std::error_code{rc, std::system_category()};
}

std::error_code steer_by_cpu(int fd, const std::vector<CpuPlacement::Route>& routes) {
  // A classic socket filter: load the number of the CPU handling the packet, compare it with
  // each routed CPU, return that member's index; past the end, an index no member has, which
  // makes the kernel pick by hash.
  constexpr std::uint32_t kNoMember = 0xffffffff;
  std::vector<sock_filter> code;
  code.reserve(2 + 2 * routes.size());
  code.push_back(
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_CPU)));
  for (const auto& route : routes) {
    // Equal: go on to the next instruction (the return); otherwise skip it.
    code.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(route.cpu), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, route.thread));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, kNoMember));
  if (code.size() > BPF_MAXINSNS) return std::make_error_code(std::errc::argument_list_too_long);
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace tollwick::http::detail

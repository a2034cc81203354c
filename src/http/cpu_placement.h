#pragma once
// Serving threads bound to CPUs, and new connections dealt to the thread of the CPU they
// arrived on (server.cpu-affinity).
//
// For a client on the same machine, the CPU a connection arrives on is the one the client
// ran on when it connected; the thread bound there then takes turns with the client on one
// core instead of waking it on another, and neither waits for a core the other holds.
#include <system_error>
#include <vector>

namespace tollwick::http::detail {

struct CpuPlacement {
  // The CPUs each serving thread is bound to, by thread.
  std::vector<std::vector<int>> thread_cpus;
  // For every CPU, the thread whose listening socket takes what arrives on it.
  struct Route {
    int cpu;
    unsigned thread;
  };
  std::vector<Route> routes;
};

// Spreads `threads` over `cpus`: with no more threads than CPUs, thread i takes every
// threads-th CPU from the i-th on, and takes what arrives on them; with more, thread i takes
// CPU i modulo their number, and connections are dealt by hash (no routes), since a CPU's
// connections could go to one of its threads only. No CPUs: nothing is bound.
CpuPlacement place_threads(const std::vector<int>& cpus, unsigned threads);

// Binds the calling thread to `cpus`.
std::error_code bind_this_thread(const std::vector<int>& cpus);

// Attaches to the listening socket `fd`, one of a SO_REUSEPORT group whose members were bound
// in thread order, the filter that picks a member by `routes`; a CPU without a route falls
// back to the kernel's hash of the addresses.
std::error_code steer_by_cpu(int fd, const std::vector<CpuPlacement::Route>& routes);

}  // namespace tollwick::http::detail

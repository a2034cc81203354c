#pragma once
// Facts and settings of the running process that start-up needs.
#include <system_error>
#include <vector>

namespace tollwick {

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned cpu_count();

// The numbers of the CPUs this process may run on, ascending; empty when the mask cannot be
// read.
std::vector<int> allowed_cpus();

// Raises the soft limit of open files to the hard limit: every connection needs a descriptor,
// and the soft limit is often 1024 while the hard limit allows far more. The system's error
// when the limit could not be raised; a limit that cannot be read is left alone.
[[nodiscard]] std::error_code raise_open_file_limit();

}  // namespace tollwick

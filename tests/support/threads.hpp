#pragma once

namespace testing_support {

// The number of threads of the calling process (from /proc/self/status); -1 when unknown.
int process_thread_count();

}  // namespace testing_support

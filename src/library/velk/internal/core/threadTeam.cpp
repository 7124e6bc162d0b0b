/*
 * Chooses how many threads a call gets and runs them as a team. A requested or default count is
 * capped by the processors and the units of work, then run starts the members, takes part as
 * member 0 and joins the rest before rethrowing a failure. Members meet in sync, whose arrival
 * count and generation are guarded by one mutex.
 */
#include "internal/core/threadTeam.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

namespace velk {
namespace internal {

int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // Reached when the affinity call fails; hardware_concurrency may return 0, hence the floor of 1.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int defaultThreads() {
  if (const char* text = std::getenv("VELK_THREADS")) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    // "8" passes; "8x", an empty string, "0" and a number too large for long fall through to the
    // warning.
    if (end != text && *end == '\0' && n > 0 && errno == 0)
      return static_cast<int>(std::min(n, 1024L));
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
      std::fprintf(stderr, "velk: VELK_THREADS=%s is not a positive number; ignored\n", text);
  }
  return processors();
}

// No call runs on more than this many threads per processor: more only cost their
// stacks and their start.
constexpr int kThreadsPerProcessor = 4;

// The grain keeps a small volume on as many threads as its work pays for, so that no
// thread waits at the barriers longer than it works (bench/threadGrain_bench).
int teamSize(int threads, std::size_t count, std::size_t units, std::size_t grain) {
  // Only a default count is weighed by grain: 3 * 2^20 voxels at grain 2^20 give at most 3
  // threads.
  std::size_t most =
      threads > 0 ? static_cast<std::size_t>(threads)
                  : std::min(static_cast<std::size_t>(defaultThreads()),
                             std::max<std::size_t>(1, count / std::max<std::size_t>(grain, 1)));
  most = std::min(most, static_cast<std::size_t>(kThreadsPerProcessor) * processors());
  return static_cast<int>(std::max<std::size_t>(1, std::min(most, units)));
}

int labelingTeam(int threads, std::size_t count, std::size_t units, std::size_t runs) {
  if (threads > 0) return teamSize(threads, count, units);
  // 2^20 voxels with 2^17 runs make work 5 * 2^20, and sqrt(10) truncates to 3 threads, which
  // teamSize gets back by dividing 3 * kLabelingGrain by its default grain.
  const double work = static_cast<double>(count) + static_cast<double>(kRunWeight) * runs;
  const auto worth = static_cast<std::size_t>(std::sqrt(work / kLabelingThreadCost));
  return teamSize(threads, std::max(count, worth * kLabelingGrain), units);
}

void ThreadTeam::run(int threads, const std::function<void(ThreadTeam&, int)>& body) {
  if (threads < 1) threads = 1;
  ThreadTeam team(threads);
  // One slot per member, so failures are stored without a lock.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
  const auto member = [&](int m) {
    try {
      body(team, m);
    } catch (...) {
      failures[static_cast<std::size_t>(m)] = std::current_exception();
      team.stop();
    }
  };
  std::vector<std::thread> started;
  int size = 1;
  try {
    started.reserve(static_cast<std::size_t>(threads - 1));
    for (; size < threads; ++size) started.emplace_back(member, size);
  } catch (...) {
    // The members that could not start are left out of the barriers.
  }
  // If the second of three starts fails, size is 2: member 0 and the one thread running.
  team.resize(size);
  member(0);
  // Joined before any rethrow, as the threads use team, failures and body by reference.
  for (std::thread& t : started) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

bool ThreadTeam::sync() {
  std::unique_lock<std::mutex> lock(_mutex);
  if (_stopped) return false;
  const unsigned long generation = _generation;
  if (++_arrived >= _size) {
    _arrived = 0;
    ++_generation;
    _woken.notify_all();
    return true;
  }
  // The generation tells a slow waker that its barrier is over, even if _arrived already counts
  // towards the next one.
  _woken.wait(lock, [&] { return _generation != generation || _stopped; });
  return !_stopped;
}

void ThreadTeam::resize(int size) {
  std::lock_guard<std::mutex> lock(_mutex);
  _size = size;
  if (_arrived > 0 && _arrived >= _size) {
    _arrived = 0;
    ++_generation;
    _woken.notify_all();
  }
}

void ThreadTeam::stop() {
  std::lock_guard<std::mutex> lock(_mutex);
  // Set under the mutex, so that a member about to wait cannot miss the wake-up.
  _stopped = true;
  _woken.notify_all();
}

void shareTasks(int members, int count, const std::function<void(int member, int i)>& task) {
  if (members <= 1) {
    for (int i = 0; i < count; ++i) task(0, i);
    return;
  }
  std::atomic<int> next{0};
  ThreadTeam::run(members, [&](ThreadTeam& team, int member) {
    team.share(next, count, [&](int i) { task(member, i); });
  });
}

}  // namespace internal
}  // namespace velk

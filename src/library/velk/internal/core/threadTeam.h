// A team of threads for one call: the calling thread and threads started for it, which
// share out tasks and meet at barriers, and end together when one of them fails.
//
// The members other than member 0 (the calling thread) must neither allocate nor
// throw: a thread started in a process that loaded the C++ runtime after it began (as
// Python loads an extension) gets the thread-local memory that an exception needs only
// when it first throws, and the C library ends the process when that memory cannot be
// had. So member 0 makes what the others need, before the call or between barriers,
// and any failure there is an exception on the calling thread.
#ifndef VELK_INTERNAL_THREADTEAM_H
#define VELK_INTERNAL_THREADTEAM_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace velk {
namespace internal {

// The processors this process may run on.
int processors();

// The threads of a call with threads <= 0: VELK_THREADS when it is a positive number
// (at most 1024), otherwise processors(). Another VELK_THREADS is ignored, with a
// warning on standard error the first time.
int defaultThreads();

// The grains of velk's kinds of work: the voxels (bytes for compression) a thread gets at
// least by default, from bench/threadGrain_bench, which times each kind on 1 and on 2
// threads; each figure is where a second thread starts to pay there.
// Labelling (labelComponents, labelFile): 2 threads are 1.45x faster at 2^20 voxels,
// slower at 2^18.
constexpr std::size_t kLabelingGrain = std::size_t{1} << 20;
// By default labelling also weighs its runs along x: the first pass costs about as much
// for a run as for 32 voxels (labeling_bench, one thread: 15-20 ns a run of BM_Random192,
// 0.5 ns a voxel of BM_Shapes192), and each thread costs about 2^19 voxels' work (0.25
// ms: its start, its barriers and its seam; what makes 2 threads 1.45x faster than one
// at 2^20 voxels of threadGrain_bench's blobs and slower at 2^18). A volume of `work` =
// voxels + 32 runs then runs fastest on about sqrt(work / 2^19) threads, which
// labelingTeam gives it when that is more than kLabelingGrain gives.
constexpr std::size_t kRunWeight = 32;
constexpr std::size_t kLabelingThreadCost = std::size_t{1} << 19;
// threshold, largestLabel (blocks of 2^20 voxels): 2 threads are 1.8x faster at 2 blocks.
constexpr std::size_t kThresholdGrain = std::size_t{1} << 20;
// componentStatistics and the size filters: 1.5x faster at 2^18 voxels, slower at 2^17.
constexpr std::size_t kStatisticsGrain = std::size_t{1} << 18;
// isosurface: 1.3x faster at 2^15 voxels of a dense surface, twice that for sparser ones.
constexpr std::size_t kIsosurfaceGrain = std::size_t{1} << 16;
// labelSurfaces: 1.3x faster at 2^15 voxels of small labels, twice that for larger ones.
constexpr std::size_t kLabelSurfacesGrain = std::size_t{1} << 16;
// smoothMesh and the vertex rings of the mesh filters, in vertices (bench/meshFilters_bench
// grain): 2 threads are 1.1x faster at 2^14 vertices, 1.3x at 2^15.
constexpr std::size_t kMeshGrain = std::size_t{1} << 14;
// gzip and zlib compression (blocks of 1 MiB), in bytes: 1.8x faster at 2 blocks.
constexpr std::size_t kCompressionGrain = std::size_t{1} << 20;

// velk's thread rule, for every call that runs on a team: a call asked for `threads`
// threads (<= 0: the default) on `count` voxels (or bytes) in `units` slices or blocks that
// no two threads share runs on no more than 4 threads per processor, nor than `units`; by
// default also on no more than defaultThreads() nor than one thread per `grain` voxels, the
// least work that pays for a thread's start and its share of the barriers. At least 1.
int teamSize(int threads, std::size_t count, std::size_t units, std::size_t grain = kLabelingGrain);

// teamSize for labelling `count` voxels in `units` slices that hold about `runs` runs
// along x: by default also no fewer than sqrt((count + kRunWeight·runs) /
// kLabelingThreadCost) threads (up to defaultThreads()), as the runs make the work
// heavier than its voxels say.
int labelingTeam(int threads, std::size_t count, std::size_t units, std::size_t runs);

// Slabs of slices a thread takes at least, so that threads done early take more.
constexpr int kSlabsPerThread = 4;

class ThreadTeam {
 public:
  // Runs body(team, member) on up to `threads` threads at once: member 0 on the calling
  // thread, the others on threads started here (as many as the system gives; at least
  // the calling thread), and returns when every member has returned. When a member
  // throws, the others leave their tasks and get false from their next sync(), and the
  // first exception, in member order, is rethrown here once every thread has ended.
  static void run(int threads, const std::function<void(ThreadTeam& team, int member)>& body);

  // Returns true once every member has called it (as many times), false at once when
  // the team has stopped, after which the member should return. Members must call it the
  // same number of times.
  bool sync();

  // task(i) for i = 0..count-1, each i taken by whichever member comes first; `next`
  // starts at 0 and is shared by the members for this one loop.
  template <class Task>
  void share(std::atomic<int>& next, int count, const Task& task) {
    for (int i; !_stopped.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
      task(i);
  }

 private:
  explicit ThreadTeam(int size) : _size(size) {}
  void resize(int size);
  void stop();

  std::mutex _mutex;
  std::condition_variable _woken;
  int _size, _arrived = 0;
  unsigned long _generation = 0;
  std::atomic<bool> _stopped{false};
};

// task(member, i) for i = 0..count-1 on a team of `members` (as ThreadTeam::run starts
// it; on the calling thread alone when members is 1), each i taken by whichever member
// comes first: for independent tasks that need nothing but per-member buffers made
// beforehand. The rules of ThreadTeam's members hold for `task`.
void shareTasks(int members, int count, const std::function<void(int member, int i)>& task);

}  // namespace internal
}  // namespace velk

#endif  // VELK_INTERNAL_THREADTEAM_H

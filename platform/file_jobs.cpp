// The pool of file-writing threads. Jobs sit in a ring in the order started; their data
// in one fixed arena used as a ring too, since the caller releases them oldest first.
#include "platform/file_jobs.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system_calls.h"

namespace platform {
namespace {

const int MAX_WORKERS = 8;
const FileJob WAKE_AFTER = 4;
const size_t ALIGNMENT = 64;  // each job's data on a cache line of its own

struct Job {
  const char* name;
  size_t offset;  // of its data in the arena
  size_t size;
  FileStamp stamp;
  NewFile file;  // made by the caller, filled and closed by whoever runs the job
  bool beside;   // made beside a file in its place
  std::atomic<int> result;
};

// The counters are atomic so that a worker takes a job, and the caller sees it done,
// without a lock; the lock is only for sleeping, when there is nothing to do.
struct Pool {
  std::mutex lock;
  std::condition_variable work;  // a job was started, or the workers must end
  std::condition_variable done;  // the job the caller waits for may have finished
  std::thread threads[MAX_WORKERS];
  bool workers_started = false;
  int running = 0;  // may be fewer than asked for, or none: see start_workers
  std::atomic<bool> stopping{false};
  std::atomic<int> sleeping{0};      // workers waiting for a job
  std::atomic<FileJob> taken{0};     // next for a worker
  std::atomic<FileJob> started{0};   // next to be started
  std::atomic<FileJob> awaited{-1};  // the caller sleeps until this one is done
  FileJob oldest = 0;                // not yet released; the caller's alone
  size_t next_offset = 0;            // where the next job's data goes
  Job jobs[FILE_JOB_LIMIT];
  unsigned char arena[FILE_JOB_BYTES];
};

Pool pool;
int wanted_workers = -1;  // one a core but one until told otherwise

Job& job_of(FileJob job) { return pool.jobs[job % FILE_JOB_LIMIT]; }

// The name a job writes its file under when something is in its place: the same
// directory, so that putting it in place is a rename. A name too long for the system
// cannot be made, and the file is then written one at a time.
const size_t BESIDE_NAME_SIZE = 4096 + 32;
const char* beside_name(const char* name, FileJob job, char* beside) {
  snprintf(beside, BESIDE_NAME_SIZE, "%.4095s.zibex-%lld~", name, (long long)job);
  return beside;
}

// Fills the job's file, on a worker or, with none, on the caller's thread.
void write_job(FileJob number) {
  Job& job = job_of(number);
  if (job.result.load() != FILE_JOB_RUNNING) return;  // never made
  int result = system_fill_new_file(job.file, pool.arena + job.offset, job.size, job.stamp);
  if (job.beside) {
    char beside[BESIDE_NAME_SIZE];
    // Cut beside: put in place one at a time, where a full disk is reported as it comes.
    if (result == FILE_JOB_SHORT_WRITE) system_remove_file(beside_name(job.name, number, beside));
    result = result == FILE_JOB_WRITTEN ? FILE_JOB_BESIDE : FILE_JOB_NOT_CREATED;
  }
  job.result = result;
}

int workers_for_this_machine() {
  unsigned cores = unsigned(system_cores());
  if (cores == 0) cores = std::thread::hardware_concurrency();  // 0 when unknown too
  // The caller writes files as it waits: a thread more would only take turns with it.
  if (cores <= 1) return 0;
  return cores - 1 < unsigned(MAX_WORKERS) ? int(cores - 1) : MAX_WORKERS;
}

// The next job for a worker, or -1 when there is none yet.
FileJob take_job() {
  FileJob job = pool.taken.load();
  while (job < pool.started.load())
    if (pool.taken.compare_exchange_weak(job, job + 1)) return job;
  return -1;
}

bool has_work() { return pool.stopping || pool.taken.load() < pool.started.load(); }

void work() {
  for (;;) {
    FileJob number = take_job();
    if (number < 0) {
      std::unique_lock<std::mutex> hold(pool.lock);
      pool.sleeping++;
      pool.work.wait(hold, has_work);
      pool.sleeping--;
      if (pool.stopping && pool.taken.load() == pool.started.load()) return;
      continue;
    }
    write_job(number);
    // The caller is woken once: by the last of the jobs it waits for, whichever it is.
    FileJob awaited = pool.awaited.load();
    if (number <= awaited && job_of(awaited).result.load() != FILE_JOB_RUNNING) {
      std::lock_guard<std::mutex> hold(pool.lock);
      pool.done.notify_one();
    }
  }
}

bool finished_up_to(FileJob last) {
  for (FileJob job = pool.oldest; job <= last; job++)
    if (job_of(job).result.load() == FILE_JOB_RUNNING) return false;
  return true;
}

size_t rounded(size_t size) { return (size + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

// As many workers as asked for, or as the system gives: a limit on processes or on memory
// for their stacks leaves fewer, or none, and the jobs are then done by the caller.
void start_workers() {
  int count = file_workers();
  pool.stopping = false;
  for (; pool.running < count; pool.running++) {
    try {
      pool.threads[pool.running] = std::thread(work);
    } catch (const std::exception&) {
      break;
    }
  }
  pool.workers_started = true;
}

}  // namespace

void set_file_workers(int count) {
  stop_file_workers();
  wanted_workers = count < 0 ? 0 : count > MAX_WORKERS ? MAX_WORKERS : count;
}

int file_workers() {
  if (wanted_workers < 0) wanted_workers = workers_for_this_machine();
  return wanted_workers;
}

unsigned char* file_job_space(size_t size) {
  size = rounded(size > 0 ? size : 1);
  if (size > FILE_JOB_MAX_SIZE) return nullptr;
  FileJob started = pool.started.load();
  if (started - pool.oldest == FILE_JOB_LIMIT) return nullptr;
  if (started == pool.oldest) pool.next_offset = 0;
  size_t start = pool.next_offset;
  if (started > pool.oldest) {
    // The jobs in flight hold [oldest's offset, next_offset), maybe wrapping round.
    size_t first = job_of(pool.oldest).offset;
    bool wrapped = start <= first;
    if (wrapped && start + size > first) return nullptr;
    if (!wrapped && start + size > FILE_JOB_BYTES) {
      if (size > first) return nullptr;
      start = 0;
    }
  } else if (start + size > FILE_JOB_BYTES) {
    start = 0;
  }
  pool.next_offset = start;
  return pool.arena + start;
}

FileJob start_file_job(const char* name, size_t size, const FileStamp& stamp) {
  if (!pool.workers_started) start_workers();
  FileJob number = pool.started.load();
  Job& job = job_of(number);
  job.name = name;
  job.offset = pool.next_offset;
  job.size = size;
  job.stamp = stamp;
  // Made here, in the order of the entries, so that each sees the tree as the entries
  // before it left it.
  int made = system_create_new_file(name, stamp.mode, job.file);
  job.beside = made == FILE_IN_PLACE;
  char beside[BESIDE_NAME_SIZE];
  if (job.beside)
    made = system_create_new_file(beside_name(name, number, beside), stamp.mode, job.file);
  job.result = made == FILE_JOB_CREATED ? FILE_JOB_RUNNING : FILE_JOB_NOT_CREATED;
  pool.next_offset += rounded(size > 0 ? size : 1);
  pool.started.store(number + 1);
  if (pool.running == 0) {
    take_job();
    write_job(number);
  } else if (pool.sleeping.load() > 0 && pool.started.load() - pool.taken.load() >= WAKE_AFTER) {
    // A worker is woken for a few jobs at once: a wake-up costs as much as a small file,
    // and the caller writes what is left when it waits.
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.work.notify_one();
  }
  return number;
}

int file_job_result(FileJob job) { return job_of(job).result.load(); }

int wait_file_job(FileJob job) {
  // The caller writes files too rather than sleep: a sleep and a wake-up cost more than
  // a small file, and its core would stand idle.
  for (FileJob next; !finished_up_to(job) && (next = take_job()) >= 0;) write_job(next);
  if (!finished_up_to(job)) {
    std::unique_lock<std::mutex> hold(pool.lock);
    pool.awaited = job;
    pool.done.wait(hold, [job] { return finished_up_to(job); });
    pool.awaited = -1;
  }
  return job_of(job).result.load();
}

void wait_file_jobs() {
  if (pool.started.load() > pool.oldest) wait_file_job(pool.started.load() - 1);
}

const unsigned char* file_job_data(FileJob job, size_t& size) {
  size = job_of(job).size;
  return pool.arena + job_of(job).offset;
}

bool place_file_job(FileJob job) {
  char beside[BESIDE_NAME_SIZE];
  if (!system_replace_file(beside_name(job_of(job).name, job, beside), job_of(job).name))
    return false;
  job_of(job).result = FILE_JOB_WRITTEN;
  return true;
}

void undo_file_job(FileJob job) {
  int result = job_of(job).result.load();
  char beside[BESIDE_NAME_SIZE];
  if (result == FILE_JOB_BESIDE)
    system_remove_file(beside_name(job_of(job).name, job, beside));
  else if (result != FILE_JOB_NOT_CREATED)
    system_remove_file(job_of(job).name);
}

void release_file_job(FileJob job) {
  if (job == pool.oldest) pool.oldest++;
}

void stop_file_workers() {
  pool.workers_started = false;
  if (pool.running == 0) return;
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.stopping = true;
    pool.work.notify_all();
  }
  for (int i = 0; i < pool.running; i++) pool.threads[i].join();
  pool.running = 0;
}

}  // namespace platform

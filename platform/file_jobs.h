// Files written on worker threads. Extracting small files is bound by the system's work
// on each file (create, write, close; on Windows the close above all, where scanners
// run), so the writing, dating and closing go to a few threads while the caller reads the
// archive, decides everything in order, and creates each file in its turn, so that every
// entry meets the tree as one at a time would. A job's file is always new: nothing in its
// place is replaced, followed or waited on, so the caller can put the tree back the way
// it was by removing what the jobs made. A file found in the place is written beside it,
// and the caller puts it in place in its turn.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file_calls.h"

namespace platform {

typedef int64_t FileJob;  // numbered from 0 in the order started

// Threads that write files: 0 for none (the caller then does all the work itself, one
// file at a time); by default one a core but the caller's, at most 8, and none on a
// single core. Set it between runs, never while jobs are in flight.
void set_file_workers(int count);
int file_workers();

const int FILE_JOB_LIMIT = 32;               // jobs in flight
const size_t FILE_JOB_BYTES = 128 * 1024;    // their data, all together
const size_t FILE_JOB_MAX_SIZE = 64 * 1024;  // larger files are written by the caller

// Room for the next job's data, size bytes at most FILE_JOB_MAX_SIZE; null while the
// jobs in flight fill the pool (finish and release the oldest, then ask again).
unsigned char* file_job_space(size_t size);
// Creates name now, on the caller's thread, and starts filling it with the size bytes put
// in the room file_job_space gave, dated and with the permission bits of stamp. name
// must stay as it is until the job is released. When the file cannot be made (no parent,
// something in the place that is not a file, no permission), the job is
// FILE_JOB_NOT_CREATED at once, its data kept for the caller to write one at a time.
FileJob start_file_job(const char* name, size_t size, const FileStamp& stamp);

// What a job did: still running, wrote the whole file, could not create it, or created
// it and could write only part.
const int FILE_JOB_RUNNING = -1;
const int FILE_JOB_WRITTEN = 0;
const int FILE_JOB_NOT_CREATED = 1;
const int FILE_JOB_SHORT_WRITE = 2;
// A file was in its place: the whole file was written beside it, under a name of its
// own, and waits for place_file_job.
const int FILE_JOB_BESIDE = 3;
int file_job_result(FileJob job);
// Puts a FILE_JOB_BESIDE job's file in the place of what is there, which is replaced,
// never written through; the job is FILE_JOB_WRITTEN then. False when a directory is in
// the place or the system cannot: the file stays beside, for undo_file_job.
bool place_file_job(FileJob job);
// Waits for job and every job started before it, writing the files of jobs no thread has
// taken yet meanwhile.
int wait_file_job(FileJob job);
// Waits for every job started.
void wait_file_jobs();
// The job's data, as the archive gave it.
const unsigned char* file_job_data(FileJob job, size_t& size);
// Removes the file a finished job created, if it created one, in its place or beside it.
void undo_file_job(FileJob job);
// Frees the oldest job's room; it must have finished.
void release_file_job(FileJob job);
// Waits for every job and ends the threads, which the next job starts again.
void stop_file_workers();

}  // namespace platform

// The writing half of the durable floor of the benchmark: what a run of
// datev_lodas must pay, beyond reading its files, to leave its summaries on
// the disk. W1's durable floor is W1's floor (`find … | xargs cat` of the
// candidate files into one file, DATA) followed by this program, which
// writes the summaries listed in PLAN, each to its own file in FOLDER and
// forced to the disk (fdatasync) before it is closed, on 8 threads; then, as
// the program forces its log before it puts its summaries in place, a
// log.txt of LOG_SIZE bytes in FOLDER, forced; then FOLDER's entries (fsync
// of the folder); and at last, as the program forces its log once more after
// its last line, one line more on that log.txt, forced.
//
//   durable_floor PLAN FOLDER DATA LOG_SIZE
//
// PLAN has one line per summary, "SIZE NAME", taken from the summaries of a
// run of the program (`stat -c '%s %n'`): the floor writes as many files as
// the program, of the same names and sizes. Their bytes are DATA's, the
// candidate files' bytes in the order `cat` read them, each summary's after
// those of the one before it (a summary holds the bodies of its group's
// files, which the floor does not sort out: that is the program's work, not
// I/O). DATA is mapped, not read: its pages are in the page cache, as `cat`
// has just written them. Files of an earlier run are truncated and written
// anew.
//
// Built by bench/run.sh (gcc -O2 -pthread).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define THREADS 8

static void fail(const char* what, const char* path) {
  fprintf(stderr, "durable_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

struct summary {
  size_t size;
  size_t start;  // where its bytes begin in DATA
  char* name;
};

static struct summary* summaries;
static size_t summary_count;
static const char* data;
static size_t data_size;
static int folder;
static atomic_size_t next_summary;

static void write_all(int fd, const char* bytes, size_t size, const char* name) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("cannot write", name);
    done += (size_t)n;
  }
}

// Writes `size` bytes of DATA to `fd`, from `start` on, wrapping around
// should DATA hold fewer.
static void write_data(int fd, size_t start, size_t size, const char* name) {
  for (size_t done = 0; done < size;) {
    const size_t piece = size - done < data_size - start ? size - done : data_size - start;
    write_all(fd, data + start, piece, name);
    done += piece;
    start = (start + piece) % data_size;
  }
}

static void* writer(void* unused) {
  (void)unused;
  for (;;) {
    const size_t i = atomic_fetch_add(&next_summary, 1);
    if (i >= summary_count) return NULL;
    const struct summary* s = &summaries[i];
    const int fd = openat(folder, s->name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot create", s->name);
    write_data(fd, s->start, s->size, s->name);
    if (fdatasync(fd) != 0) fail("cannot force", s->name);
    if (close(fd) != 0) fail("cannot close", s->name);
  }
}

static void read_plan(const char* path) {
  FILE* plan = fopen(path, "r");
  if (plan == NULL) fail("cannot open", path);
  size_t capacity = 0;
  char* line = NULL;
  size_t line_capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &line_capacity, plan)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    char* name = strchr(line, ' ');
    if (name == NULL) continue;
    *name++ = '\0';
    if (summary_count == capacity) {
      capacity = capacity ? 2 * capacity : 256;
      summaries = realloc(summaries, capacity * sizeof *summaries);
      if (summaries == NULL) fail("out of memory for", path);
    }
    summaries[summary_count].size = strtoull(line, NULL, 10);
    summaries[summary_count].name = strdup(name);
    if (summaries[summary_count].name == NULL) fail("out of memory for", path);
    ++summary_count;
  }
  free(line);
  fclose(plan);
}

// Maps DATA, whose bytes the summaries get.
static void map_data(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) fail("cannot open", path);
  data_size = (size_t)st.st_size;
  if (data_size == 0) {
    if (summary_count == 0) return;
    errno = ENODATA;
    fail("nothing to write in", path);
  }
  data = mmap(NULL, data_size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) fail("cannot map", path);
  close(fd);
}

// The log: LOG_SIZE bytes forced, the folder forced, then one line more
// forced.
static void write_log(size_t size, const char* folder_path) {
  const int fd = openat(folder, "log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create", "log.txt");
  if (size > 0 && data_size == 0) {
    errno = ENODATA;
    fail("nothing to write in", "log.txt");
  }
  if (size > 0) write_data(fd, 0, size, "log.txt");
  if (fdatasync(fd) != 0) fail("cannot force", "log.txt");
  if (fsync(folder) != 0) fail("cannot force", folder_path);
  static const char last_line[] = "[2026-12-18 00:00:00] [info] Finished\r\n";
  write_all(fd, last_line, sizeof last_line - 1, "log.txt");
  if (fdatasync(fd) != 0) fail("cannot force", "log.txt");
  if (close(fd) != 0) fail("cannot close", "log.txt");
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: durable_floor PLAN FOLDER DATA LOG_SIZE\n");
    return 2;
  }
  read_plan(argv[1]);
  if (mkdir(argv[2], 0777) != 0 && errno != EEXIST) fail("cannot create", argv[2]);
  folder = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) fail("cannot open", argv[2]);
  map_data(argv[3]);
  // Each summary's bytes follow those of the one before it, wrapping around
  // should the plan ask for more than DATA holds.
  for (size_t i = 1; i < summary_count; ++i) {
    summaries[i].start = (summaries[i - 1].start + summaries[i - 1].size) % data_size;
  }
  pthread_t threads[THREADS];
  for (int i = 0; i < THREADS; ++i) {
    if ((errno = pthread_create(&threads[i], NULL, writer, NULL)) != 0) fail("cannot start", "a writer");
  }
  for (int i = 0; i < THREADS; ++i) pthread_join(threads[i], NULL);
  write_log(strtoull(argv[4], NULL, 10), argv[2]);
  close(folder);
  return 0;
}

// A floor for the benchmark that pays what datev_lodas must pay and `cat`
// does not: it reads every file named on the command line into fresh memory
// of its own (an anonymous mapping per file, asking for huge pages, as the
// program does for large files), keeps all of it until the last file is
// read, and only then writes it all, in the given order, to OUTPUT, giving
// back each file's memory once its bytes are written (as the program frees
// each buffer once written). At last it forces OUTPUT to the disk
// (fdatasync) and then OUTPUT's folder (fsync), as the program forces each
// summary before it puts it in place and the folder after.
//
//   fresh_floor OUTPUT FILE...
//
// Built by bench/run.sh (gcc -O2).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define HUGE_PAGE ((size_t)2 << 20)

static void fail(const char* what, const char* path) {
  fprintf(stderr, "fresh_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

// Fresh memory for `size` bytes, starting on a huge-page boundary.
static char* fresh(size_t size, const char* path) {
  char* base = mmap(NULL, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) fail("cannot map memory for", path);
  char* start = (char*)(((uintptr_t)base + HUGE_PAGE - 1) & ~(uintptr_t)(HUGE_PAGE - 1));
  (void)madvise(start, size, MADV_HUGEPAGE);
  return start;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fresh_floor OUTPUT FILE...\n");
    return 2;
  }
  const int count = argc - 2;
  char** data = calloc((size_t)count + 1, sizeof *data);
  size_t* sizes = calloc((size_t)count + 1, sizeof *sizes);
  if (data == NULL || sizes == NULL) fail("out of memory for", "the file list");
  for (int i = 0; i < count; ++i) {
    const char* path = argv[i + 2];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) fail("cannot open", path);
    const size_t size = (size_t)st.st_size;
    char* buffer = fresh(size + 1, path);  // room for the read that finds the end
    size_t got = 0;
    for (;;) {
      const ssize_t n = read(fd, buffer + got, size + 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("cannot read", path);
      if (n == 0) break;
      got += (size_t)n;
      if (got > size) fail("file grew while read:", path);
    }
    close(fd);
    data[i] = buffer;
    sizes[i] = got;
  }
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) fail("cannot create", argv[1]);
  for (int i = 0; i < count; ++i) {
    for (size_t done = 0; done < sizes[i];) {
      const ssize_t n = write(out, data[i] + done, sizes[i] - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write", argv[1]);
      done += (size_t)n;
    }
    (void)munmap(data[i], sizes[i] + 1);
  }
  if (fdatasync(out) != 0) fail("cannot force", argv[1]);
  if (close(out) != 0) fail("cannot write", argv[1]);
  char* folder_path = strdup(argv[1]);
  if (folder_path == NULL) fail("out of memory for", argv[1]);
  const int folder = open(dirname(folder_path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 || fsync(folder) != 0) fail("cannot force the folder of", argv[1]);
  close(folder);
  free(folder_path);
  return 0;
}

// Part of the benchmark's preparation before every timed run: touches MIB
// mebibytes of fresh memory (asking for huge pages, as the program and the
// fresh-memory floor do) and gives it back, so that the run finds that much
// memory the machine has at hand.
//
//   warm_memory MIB
//
// Why: a virtual machine that reports freed memory to its host (Linux free
// page reporting) loses the backing of that memory a few seconds after it
// is freed, and the first touch of such a page then costs a trip to the
// host. On the development machine that is about 1.2 s a GiB against 0.1 s,
// so whether a run started before or after the host took back what the run
// before it freed decided its time, not the run's own work. A desktop that
// has been running a while has its memory at hand, as a run after this has.
//
// Built by bench/run.sh (gcc -O2).
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: warm_memory MIB\n");
    return 2;
  }
  const size_t size = (size_t)strtoull(argv[1], NULL, 10) << 20;
  if (size == 0) return 0;
  char* memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    fprintf(stderr, "warm_memory: cannot map %s MiB: %s\n", argv[1], strerror(errno));
    return 1;
  }
  (void)madvise(memory, size, MADV_HUGEPAGE);
  memset(memory, 1, size);
  return munmap(memory, size) == 0 ? 0 : 1;
}

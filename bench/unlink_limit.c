// SPDX-License-Identifier: MIT
// The kernel's own cost of removing a tree: only unlinkat() of names listed
// beforehand, on N threads. The benchmark's floor ("the limit"), against
// which every contender is also given as a multiple.
//
//   unlink_limit LIST THREADS
//
// LIST, written by bench/removal.py before the clock starts, holds one line
// per item of the tree, parents before their children:
// "PARENT<TAB>DEPTH<TAB>KIND<TAB>NAME", PARENT the line number (from 0) of
// the item's folder, -1 for the top, whose NAME is its whole path; KIND d
// for a folder, f otherwise. Each folder is opened (O_PATH) once to unlink
// in it; the files go first, split over the threads in contiguous parts, then the folders a
// depth at a time, deepest first. Exits 1 when any call fails.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

struct item {
  long parent;
  long depth;
  int folder;
  int fd;  // a folder's, once opened
  char* name;
};

static struct item* items;
static long count;
static long* order;  // the items of the current step
static long steps;
static atomic_int failed;

// Thread t of n takes the t-th of n contiguous parts of the step: the list
// goes folder by folder, so the parts meet in few folders, whose locks
// they would otherwise take turns at.
struct part {
  long from, to;
};

static void* work(void* arg) {
  const struct part* p = arg;
  for (long i = p->from; i < p->to; ++i) {
    const struct item* it = &items[order[i]];
    const int dir = it->parent < 0 ? AT_FDCWD : items[it->parent].fd;
    if (unlinkat(dir, it->name, it->folder ? AT_REMOVEDIR : 0) != 0) atomic_store(&failed, 1);
  }
  return NULL;
}

// Runs the current step on threads threads (the caller's one of them).
static void run(int threads) {
  enum { kMost = 256 };
  if (threads > kMost) threads = kMost;
  if (threads > steps) threads = steps > 0 ? (int)steps : 1;
  pthread_t ids[kMost];
  struct part parts[kMost];
  int started[kMost] = {0};
  for (int t = 0; t < threads; ++t) {
    parts[t].from = steps * t / threads;
    parts[t].to = steps * (t + 1) / threads;
  }
  for (int t = 1; t < threads; ++t) started[t] = pthread_create(&ids[t], NULL, work, &parts[t]) == 0;
  work(&parts[0]);
  for (int t = 1; t < threads; ++t) {
    if (started[t]) {
      pthread_join(ids[t], NULL);
    } else {
      work(&parts[t]);
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: unlink_limit LIST THREADS\n");
    return 2;
  }
  const int threads = atoi(argv[2]) > 0 ? atoi(argv[2]) : 1;
  // Every folder stays open until its items are gone.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &rl);
  }
  FILE* list = fopen(argv[1], "r");
  if (list == NULL) return 2;
  long capacity = 1024, maxDepth = 0;
  items = malloc(sizeof *items * capacity);
  char* line = NULL;
  size_t size = 0;
  ssize_t n;
  while ((n = getline(&line, &size, list)) > 0) {
    if (line[n - 1] == '\n') line[n - 1] = '\0';
    if (count == capacity) items = realloc(items, sizeof *items * (capacity *= 2));
    struct item* it = &items[count++];
    char* field = line;
    it->parent = strtol(field, &field, 10);
    it->depth = strtol(field + 1, &field, 10);
    it->folder = field[1] == 'd';
    it->name = strdup(field + 3);
    it->fd = -1;
    if (it->depth > maxDepth) maxDepth = it->depth;
  }
  fclose(list);
  free(line);
  order = malloc(sizeof *order * (count + 1));
  for (long i = 0; i < count; ++i) {
    struct item* it = &items[i];
    if (!it->folder) continue;
    const int dir = it->parent < 0 ? AT_FDCWD : items[it->parent].fd;
    it->fd = openat(dir, it->name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (it->fd < 0) return 1;
  }
  steps = 0;
  for (long i = 0; i < count; ++i)
    if (!items[i].folder) order[steps++] = i;
  run(threads);
  // Folders by depth, deepest first: a level's folders are empty once the
  // levels below it are gone. Levels of one folder run on this thread.
  long* start = calloc((size_t)maxDepth + 2, sizeof *start);  // where each depth's folders begin
  for (long i = 0; i < count; ++i)
    if (items[i].folder) ++start[maxDepth - items[i].depth + 1];
  for (long d = 1; d <= maxDepth + 1; ++d) start[d] += start[d - 1];
  long* folders = malloc(sizeof *folders * (count + 1));
  long* fill = calloc((size_t)maxDepth + 2, sizeof *fill);
  for (long i = 0; i < count; ++i) {
    if (!items[i].folder) continue;
    const long d = maxDepth - items[i].depth;
    folders[start[d] + fill[d]++] = i;
  }
  for (long d = 0; d <= maxDepth; ++d) {
    steps = start[d + 1] - start[d];
    if (steps == 0) continue;
    memcpy(order, folders + start[d], sizeof *order * (size_t)steps);
    run(steps > 1 ? threads : 1);
  }
  return atomic_load(&failed) ? 1 : 0;
}

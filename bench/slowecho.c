// bench-slowecho: the least work a server can do for N `slow` calls of one second in flight at
// once; slow_calls.py compares the server against it on the same input.
//
// One thread waits in ppoll(2) on standard input with a time-out at the earliest deadline. Each
// line read is a call: its raw id (the text after "id": up to the next ',' or '}', which is enough
// for the benchmark's fixed input form) goes onto a binary heap of (deadline, id), the deadline
// one second after the read that brought the line. Calls whose deadline has passed are answered
// with the line the server writes for `slow` of one second, gathered into writes of up to 64 KiB.
// It exits once input has ended and every call is answered. A last line without a line feed is a
// call too. Lines are at most 64 KiB long.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "write_all.h"

#define BUFFER_SIZE (1 << 16)
#define ID_CAPACITY 23

static const char kIdKey[] = "\"id\":";
static const char kBefore[] = "{\"id\":";
static const char kAfter[] =
    ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"slept 1 s\",\"type\":\"text\"}],"
    "\"isError\":false}}\n";

struct call {
  int64_t due;  // CLOCK_MONOTONIC, nanoseconds
  unsigned char size;
  char id[ID_CAPACITY];
};

static struct call* heap;
static size_t heap_size;
static size_t heap_capacity;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void push(const struct call* c) {
  if (heap_size == heap_capacity) {
    heap_capacity = heap_capacity ? 2 * heap_capacity : 1024;
    heap = realloc(heap, heap_capacity * sizeof *heap);
    if (heap == NULL) {
      fputs("bench-slowecho: out of memory\n", stderr);
      exit(1);
    }
  }
  size_t i = heap_size++;
  while (i > 0 && heap[(i - 1) / 2].due > c->due) {
    heap[i] = heap[(i - 1) / 2];
    i = (i - 1) / 2;
  }
  heap[i] = *c;
}

static void pop(void) {
  struct call last = heap[--heap_size];
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= heap_size) break;
    if (child + 1 < heap_size && heap[child + 1].due < heap[child].due) ++child;
    if (heap[child].due >= last.due) break;
    heap[i] = heap[child];
    i = child;
  }
  if (heap_size > 0) heap[i] = last;
}

static char out[BUFFER_SIZE];
static size_t out_size;

// Writes what is gathered in `out`.
static void flush(void) {
  if (!write_all(out, out_size)) exit(1);  // the reader has gone
  out_size = 0;
}

static void answer(const struct call* c) {
  size_t size = sizeof kBefore - 1 + c->size + sizeof kAfter - 1;
  if (out_size + size > sizeof out) flush();
  memcpy(out + out_size, kBefore, sizeof kBefore - 1);
  out_size += sizeof kBefore - 1;
  memcpy(out + out_size, c->id, c->size);
  out_size += c->size;
  memcpy(out + out_size, kAfter, sizeof kAfter - 1);
  out_size += sizeof kAfter - 1;
}

// Takes the call of the line [line, end) onto the heap, due at `due`.
static void take(const char* line, const char* end, int64_t due) {
  const char* key = memmem(line, (size_t)(end - line), kIdKey, sizeof kIdKey - 1);
  if (key == NULL) return;  // a notification: nothing to answer
  const char* id = key + sizeof kIdKey - 1;
  const char* stop = id;
  while (stop < end && *stop != ',' && *stop != '}') ++stop;
  if (stop - id > ID_CAPACITY) {
    fprintf(stderr, "bench-slowecho: an id longer than %d bytes\n", ID_CAPACITY);
    exit(1);
  }
  struct call c = {.due = due, .size = (unsigned char)(stop - id)};
  memcpy(c.id, id, c.size);
  push(&c);
}

int main(void) {
  static char buffer[BUFFER_SIZE];
  size_t held = 0;  // bytes of a line whose line feed has not come yet, at the buffer's start
  int ended = 0;
  for (;;) {
    int64_t now = now_ns();
    while (heap_size > 0 && heap[0].due <= now) {
      answer(&heap[0]);
      pop();
    }
    flush();
    if (ended && heap_size == 0) break;

    struct timespec wait;
    struct timespec* timeout = NULL;
    if (heap_size > 0) {
      int64_t left = heap[0].due - now;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
      timeout = &wait;
    }
    struct pollfd input = {.fd = 0, .events = POLLIN};
    int ready = ppoll(ended ? NULL : &input, ended ? 0 : 1, timeout, NULL);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready <= 0) continue;

    ssize_t n = read(0, buffer + held, sizeof buffer - held);
    if (n < 0 && errno == EINTR) continue;
    int64_t due = now_ns() + 1000000000;
    if (n <= 0) {
      ended = 1;
      if (held > 0) take(buffer, buffer + held, due);
      held = 0;
      continue;
    }
    const char* p = buffer;
    const char* end = buffer + held + n;
    const char* lf;
    while ((lf = memchr(p, '\n', (size_t)(end - p))) != NULL) {
      take(p, lf, due);
      p = lf + 1;
    }
    held = (size_t)(end - p);
    if (held == sizeof buffer) {
      fputs("bench-slowecho: a line longer than 64 KiB\n", stderr);
      return 1;
    }
    memmove(buffer, p, held);
  }
  free(heap);
  return 0;
}

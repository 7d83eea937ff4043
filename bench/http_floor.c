// bench-http-floor: the least work an HTTP/1.1 server can do to answer pings; http.py compares
// mcp-demo-http against it on the same pipelined load.
//
// One thread per core, each with an epoll of its own and a listening socket of its own, all bound
// to one port with SO_REUSEPORT so that the kernel spreads new connections over the threads. The
// sockets are non-blocking and level-triggered: a readable connection gets one read(2) of up to
// 64 KiB per wake-up, and epoll wakes the thread again while bytes remain, so one busy connection
// cannot starve the others of the thread.
//
// Each connection keeps an input buffer. Every complete request in it (a head ended by CRLF CRLF,
// then as many body bytes as its Content-Length says, the header name in any case) gets one fixed
// answer, and all the answers that one read completes go out with one write(2) before the next
// read. A write that the socket cannot take whole keeps its rest and waits for EPOLLOUT, reading
// nothing meanwhile. It parses no JSON: the answer is the bytes mcp-demo-http sends for a ping on a
// session (status line, headers, body), session id included.
//
// Usage: bench-http-floor [--listen HOST:PORT] [--threads N]. Port 0 (the default) lets the system
// choose; the ready line on standard error names it. SIGTERM or SIGINT stops every thread, and the
// process exits with status 0 once all have returned (the connections close with the process).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

// mcp-demo-http's answer to {"jsonrpc":"2.0","id":1,"method":"ping"} on a session, as captured
// from it; the session id is any 32 hex digits, as the server's are.
static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n"
    "Mcp-Session-Id: f2857c68eaf55d74efdcd406708797d1\r\n"
    "Content-Length: 36\r\n"
    "\r\n"
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}";
#define ANSWER_SIZE (sizeof kAnswer - 1)

#define READ_SIZE (1 << 16)  // the input buffer; a request head must fit in it
#define MAX_EVENTS 256

struct conn {
  int fd;
  size_t have;      // bytes of `in` not yet part of an answered request
  uint64_t skip;    // body bytes still to come of the request being read
  char* out;        // the rest of a write the socket did not take whole, or NULL
  size_t out_size;
  size_t out_sent;
  char in[READ_SIZE];
};

struct worker {
  pthread_t thread;
  int listener;
  int epoll;
  int stop;        // an eventfd that main writes to on SIGTERM or SIGINT
  char* answers;   // room for the answers to one read, grown as needed
  size_t capacity;
};

// Markers in epoll's data for the two descriptors that are not connections.
static char listener_tag, stop_tag;

static void die(const char* what) {
  fprintf(stderr, "bench-http-floor: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void close_conn(struct worker* w, struct conn* c) {
  epoll_ctl(w->epoll, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->out);
  free(c);
}

// The value of a Content-Length header in the head [p, end), which ends with the CRLF of its last
// header line; 0 when there is none.
static uint64_t content_length(const char* p, const char* end) {
  static const char kName[] = "content-length";
  const size_t name_size = sizeof kName - 1;
  const char* line = memchr(p, '\n', (size_t)(end - p));  // skip the request line
  while (line != NULL && ++line < end) {
    const char* next = memchr(line, '\n', (size_t)(end - line));
    if (next == NULL) break;
    if ((size_t)(next - line) > name_size && strncasecmp(line, kName, name_size) == 0) {
      const char* v = line + name_size;
      while (v < next && (*v == ' ' || *v == '\t')) ++v;
      if (v < next && *v == ':') {
        uint64_t n = 0;
        for (++v; v < next && (*v == ' ' || *v == '\t'); ++v) {
        }
        for (; v < next && *v >= '0' && *v <= '9'; ++v) n = n * 10 + (uint64_t)(*v - '0');
        return n;
      }
    }
    line = next;
  }
  return 0;
}

// Appends one answer to the worker's buffer at `size`, growing it when full.
static size_t append_answer(struct worker* w, size_t size) {
  if (size + ANSWER_SIZE > w->capacity) {
    w->capacity = w->capacity ? 2 * w->capacity : 64 * ANSWER_SIZE;
    w->answers = realloc(w->answers, w->capacity);
    if (w->answers == NULL) die("realloc");
  }
  memcpy(w->answers + size, kAnswer, ANSWER_SIZE);
  return size + ANSWER_SIZE;
}

// Writes what the connection still owes. Returns 0 once the connection is closed.
static int flush(struct worker* w, struct conn* c) {
  while (c->out_sent < c->out_size) {
    ssize_t n = write(c->fd, c->out + c->out_sent, c->out_size - c->out_sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 1;
    if (n <= 0) {
      close_conn(w, c);
      return 0;
    }
    c->out_sent += (size_t)n;
  }
  free(c->out);
  c->out = NULL;
  struct epoll_event e = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
  epoll_ctl(w->epoll, EPOLL_CTL_MOD, c->fd, &e);
  return 1;
}

// One read, the answers to every request it completes, and one write of them.
static void on_readable(struct worker* w, struct conn* c) {
  ssize_t n = read(c->fd, c->in + c->have, READ_SIZE - c->have);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close_conn(w, c);
    return;
  }
  char* p = c->in;
  char* end = c->in + c->have + (size_t)n;
  size_t size = 0;
  for (;;) {
    if (c->skip > 0) {  // the body of a request whose head has been read
      size_t take = (size_t)(end - p) < c->skip ? (size_t)(end - p) : (size_t)c->skip;
      p += take;
      c->skip -= take;
      if (c->skip > 0) break;
      size = append_answer(w, size);
      continue;
    }
    char* blank = memmem(p, (size_t)(end - p), "\r\n\r\n", 4);
    if (blank == NULL) break;
    c->skip = content_length(p, blank + 2);
    p = blank + 4;
    if (c->skip == 0) size = append_answer(w, size);
  }
  c->have = (size_t)(end - p);
  if (c->have == READ_SIZE) {  // a head longer than the buffer: give up on the connection
    close_conn(w, c);
    return;
  }
  memmove(c->in, p, c->have);
  if (size == 0) return;

  ssize_t sent = write(c->fd, w->answers, size);
  if (sent < 0 && errno != EAGAIN && errno != EINTR) {
    close_conn(w, c);
    return;
  }
  if (sent < 0) sent = 0;
  if ((size_t)sent == size) return;
  // The rest waits for the socket to drain; nothing more is read until it has gone.
  c->out_size = size - (size_t)sent;
  c->out_sent = 0;
  c->out = malloc(c->out_size);
  if (c->out == NULL) die("malloc");
  memcpy(c->out, w->answers + sent, c->out_size);
  struct epoll_event e = {.events = EPOLLOUT, .data.ptr = c};
  epoll_ctl(w->epoll, EPOLL_CTL_MOD, c->fd, &e);
}

static void on_acceptable(struct worker* w) {
  for (;;) {
    int fd = accept4(w->listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN, or out of descriptors: the next wake-up tries again
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct conn* c = malloc(sizeof *c);
    if (c == NULL) die("malloc");
    c->fd = fd;
    c->have = 0;
    c->skip = 0;
    c->out = NULL;
    struct epoll_event e = {.events = EPOLLIN | EPOLLRDHUP, .data.ptr = c};
    if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, fd, &e) < 0) {
      close(fd);
      free(c);
    }
  }
}

static void* run(void* arg) {
  struct worker* w = arg;
  struct epoll_event events[MAX_EVENTS];
  for (;;) {
    int n = epoll_wait(w->epoll, events, MAX_EVENTS, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &stop_tag) return NULL;
      if (tag == &listener_tag) {
        on_acceptable(w);
        continue;
      }
      struct conn* c = tag;
      if (c->out != NULL) {
        flush(w, c);
      } else if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        on_readable(w, c);
      }
    }
  }
}

// A non-blocking listening socket on `addr` with SO_REUSEPORT, its port written back to `addr`.
static int listen_on(struct sockaddr_in* addr) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0)
    die("setsockopt");
  if (bind(fd, (struct sockaddr*)addr, sizeof *addr) < 0) die("bind");
  if (listen(fd, SOMAXCONN) < 0) die("listen");
  socklen_t len = sizeof *addr;
  if (getsockname(fd, (struct sockaddr*)addr, &len) < 0) die("getsockname");
  return fd;
}

static void usage(void) {
  fputs("usage: bench-http-floor [--listen HOST:PORT] [--threads N]\n", stderr);
  exit(2);
}

int main(int argc, char** argv) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  cpu_set_t cpus;
  long threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      char* host = argv[++i];
      char* colon = strrchr(host, ':');
      if (colon == NULL) usage();
      *colon = '\0';
      if (strcmp(host, "localhost") == 0) host = "127.0.0.1";
      if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) usage();
      char* rest;
      long port = strtol(colon + 1, &rest, 10);
      if (*rest != '\0' || port < 0 || port > 65535) usage();
      addr.sin_port = htons((uint16_t)port);
    } else if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = strtol(argv[++i], NULL, 10);
      if (threads < 1 || threads > 1024) usage();
    } else {
      usage();
    }
  }

  // Every thread started below inherits the mask; main alone takes the signals, with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
  signal(SIGPIPE, SIG_IGN);

  struct worker* workers = calloc((size_t)threads, sizeof *workers);
  if (workers == NULL) die("calloc");
  for (long i = 0; i < threads; ++i) {
    struct worker* w = &workers[i];
    w->listener = listen_on(&addr);  // the first binds the port; the others take the one it got
    w->epoll = epoll_create1(EPOLL_CLOEXEC);
    w->stop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->epoll < 0 || w->stop < 0) die("epoll_create1 or eventfd");
    struct epoll_event l = {.events = EPOLLIN, .data.ptr = &listener_tag};
    struct epoll_event s = {.events = EPOLLIN, .data.ptr = &stop_tag};
    if (epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->listener, &l) < 0 ||
        epoll_ctl(w->epoll, EPOLL_CTL_ADD, w->stop, &s) < 0)
      die("epoll_ctl");
  }
  for (long i = 0; i < threads; ++i)
    if (pthread_create(&workers[i].thread, NULL, run, &workers[i]) != 0) die("pthread_create");

  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  fprintf(stderr, "bench-http-floor (%ld threads) ready at http://%s:%d/mcp\n", threads, host,
          ntohs(addr.sin_port));

  int sig;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  for (long i = 0; i < threads; ++i) {
    uint64_t one = 1;
    if (write(workers[i].stop, &one, sizeof one) < 0) die("write");
  }
  for (long i = 0; i < threads; ++i) {
    pthread_join(workers[i].thread, NULL);
    close(workers[i].listener);
    close(workers[i].epoll);
    close(workers[i].stop);
    free(workers[i].answers);
  }
  free(workers);
  return 0;
}

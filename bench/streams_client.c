/* Holds open event streams of mcp-demo-http for bench/streams.py and the fan-out process test.

   bench-streams-client --port P --legacy L --modern M [--first K] [--lists] [--concurrency C]
                        [--timeout S]

   Opens L legacy streams, each on a session of its own (initialize; then notifications/initialized,
   resources/subscribe to test://watched-resource and GET /mcp written together), and M modern ones
   (a subscriptions/listen asking for the resource's updates, and with --lists for the tools and
   prompts list changes too; its id is the stream's index). Stream i connects from 127.1.0.0 + K + i,
   so that thousands of streams never run out of source ports. At most C (256) are being opened at
   once. One thread, one epoll, one descriptor per stream.

   When every stream is open (a legacy one has the header of its GET, a modern one its
   acknowledgment) it prints "open COUNT SECONDS", then serves commands read from standard input,
   one per line:
     wait N S   waits until every stream has got N notifications, or S seconds, then prints
                "kinds K1 K2 ..." (for each stream, the notifications it got since it opened, one
                letter each: u resource updated, t tools list changed, p prompts list changed,
                r resources list changed, c cancelled, w a modern line not tagged with its own
                subscription id, x anything else; "-" for none), "times T1 T2 ..." (the
                CLOCK_MONOTONIC nanoseconds at which each stream's first update was read, 0 when
                none), "keepalives COUNT" (comment lines read) and "closed COUNT" (streams that
                ended);
     reset      forgets what the streams got so far (the next wait counts from here), then prints
                "reset";
     quit       exits.
   It exits at the end of its input too, so it never outlives the script that started it. Any
   failure prints "error TEXT" and exits with status 1; so does a stream not open within S (120)
   seconds of the start. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_KINDS 16
#define LINE_CAP 4096

enum { HEAD, BODY_LENGTH, CHUNK_SIZE, CHUNK_DATA, CHUNK_END };
/* The responses a legacy stream reads in turn; a modern one reads its stream alone. */
enum { R_INITIALIZE, R_INITIALIZED, R_SUBSCRIBE, R_STREAM };

struct stream {
  int fd;
  int index;
  unsigned char modern, connected, open, closed;
  unsigned char response; /* R_*: which response is being read */
  unsigned char state;    /* HEAD ...: where in it */
  unsigned char last;     /* the chunk being read is the last */
  unsigned char size_len;
  char size_line[22]; /* a chunk's size line as far as it came */
  int status, chunked;
  size_t remaining; /* of the body or the chunk */
  long content_length;
  char* buf; /* the header being read, then a body or an event stream's line */
  size_t len, cap;
  char session[64];
  char kinds[MAX_KINDS];
  unsigned total; /* notifications since the stream opened */
  uint64_t updated_ns;
};

static struct stream* streams;
static int count, port, legacy_count, first, lists, concurrency = 256, open_timeout = 120;
static int epfd, opened, started, opening, closed_count;
static uint64_t keepalives;
static int wait_target = -1, reached;
static uint64_t wait_deadline;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("error ");
  vprintf(format, args);
  printf("\n");
  va_end(args);
  fflush(stdout);
  exit(1);
}

static void append(struct stream* s, const char* p, size_t n) {
  if (s->len + n > s->cap) {
    size_t cap = s->cap ? s->cap : 256;
    while (cap < s->len + n) cap *= 2;
    if (!(s->buf = realloc(s->buf, cap))) fail("out of memory");
    s->cap = cap;
  }
  memcpy(s->buf + s->len, p, n);
  s->len += n;
}

static void send_all(struct stream* s, const char* text, size_t n) {
  /* A new socket's send buffer takes these few hundred bytes whole. */
  ssize_t w = write(s->fd, text, n);
  if (w != (ssize_t)n) fail("stream %d: write: %s", s->index, w < 0 ? strerror(errno) : "short");
}

static const char kMeta[] =
    "\"_meta\":{\"io.modelcontextprotocol/protocolVersion\":\"2026-07-28\","
    "\"io.modelcontextprotocol/clientInfo\":{\"name\":\"bench\",\"version\":\"1\"},"
    "\"io.modelcontextprotocol/clientCapabilities\":{}}";

static int post(char* out, size_t cap, const char* session, const char* extra, const char* body) {
  char sessionHeader[128] = "";
  if (session)
    snprintf(sessionHeader, sizeof sessionHeader, "Mcp-Session-Id: %s\r\nMCP-Protocol-Version: 2025-06-18\r\n",
             session);
  return snprintf(out, cap,
                  "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
                  "Accept: application/json, text/event-stream\r\n%s%sContent-Length: %zu\r\n\r\n%s",
                  port, sessionHeader, extra, strlen(body), body);
}

static void send_first(struct stream* s) {
  char body[1024], request[2048];
  int n;
  if (s->modern) {
    snprintf(body, sizeof body,
             "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"subscriptions/listen\",\"params\":{\"notifications\":{%s"
             "\"resourceSubscriptions\":[\"test://watched-resource\"]},%s}}",
             s->index, lists ? "\"toolsListChanged\":true,\"promptsListChanged\":true," : "", kMeta);
    n = post(request, sizeof request, NULL, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: subscriptions/listen\r\n",
             body);
  } else {
    n = post(request, sizeof request, NULL, "",
             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\","
             "\"capabilities\":{},\"clientInfo\":{\"name\":\"bench\",\"version\":\"1\"}}}");
  }
  send_all(s, request, (size_t)n);
}

/* The rest of a legacy stream's opening, written at once: the server answers them in turn. */
static void send_rest(struct stream* s) {
  char request[4096];
  int n = post(request, sizeof request, s->session, "", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}");
  n += post(request + n, sizeof request - (size_t)n, s->session, "",
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"resources/subscribe\",\"params\":{\"uri\":\"test://watched-resource\"}}");
  n += snprintf(request + n, sizeof request - (size_t)n,
                "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\nMcp-Session-Id: %s\r\n"
                "MCP-Protocol-Version: 2025-06-18\r\n\r\n",
                port, s->session);
  send_all(s, request, (size_t)n);
}

static void start(int i) {
  struct stream* s = &streams[i];
  s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s->fd < 0) fail("socket: %s", strerror(errno));
  int one = 1;
  /* The port is chosen at connect, for the whole 4-tuple: each source address has them all. */
  setsockopt(s->fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  struct sockaddr_in from = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(0x7f010000u + (uint32_t)(first + i))};
  if (bind(s->fd, (struct sockaddr*)&from, sizeof from)) fail("bind: %s", strerror(errno));
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port),
                           .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (connect(s->fd, (struct sockaddr*)&to, sizeof to) && errno != EINPROGRESS) fail("connect: %s", strerror(errno));
  struct epoll_event e = {.events = EPOLLOUT | EPOLLIN, .data.u32 = (uint32_t)i};
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, s->fd, &e)) fail("epoll_ctl: %s", strerror(errno));
  ++started;
  ++opening;
}

static void mark_open(struct stream* s) {
  s->open = 1;
  ++opened;
  --opening;
  free(s->buf); /* the open stream keeps only its line buffer, made again as lines come */
  s->buf = NULL;
  s->len = s->cap = 0;
}

static int reached_target(const struct stream* s) { return wait_target >= 0 && s->total == (unsigned)wait_target; }

static void notification(struct stream* s, char kind, uint64_t at) {
  if (kind == 'u' && !s->updated_ns) s->updated_ns = at;
  if (s->total < MAX_KINDS) s->kinds[s->total] = kind;
  ++s->total;
  if (reached_target(s)) ++reached;
}

/* One line of an event stream, without its line feed. */
static void line(struct stream* s, const char* p, size_t n, uint64_t at) {
  if (n && p[0] == ':') {
    ++keepalives;
    return;
  }
  if (n < 6 || memcmp(p, "data: ", 6)) return; /* id:, retry:, an empty data: or the end of an event */
  char text[LINE_CAP + 1];
  if (n > LINE_CAP) n = LINE_CAP;
  memcpy(text, p, n);
  text[n] = 0;
  if (strstr(text, "\"notifications/subscriptions/acknowledged\"")) {
    if (!s->modern || s->open) fail("stream %d: an unexpected acknowledgment: %s", s->index, text);
    if (!strstr(text, "\"resourceSubscriptions\":[\"test://watched-resource\"]"))
      fail("stream %d: the watched resource was not acknowledged: %s", s->index, text);
    mark_open(s);
    return;
  }
  char kind = 'x';
  if (strstr(text, "\"notifications/resources/updated\"") && strstr(text, "\"uri\":\"test://watched-resource\""))
    kind = 'u';
  else if (strstr(text, "\"notifications/tools/list_changed\""))
    kind = 't';
  else if (strstr(text, "\"notifications/prompts/list_changed\""))
    kind = 'p';
  else if (strstr(text, "\"notifications/resources/list_changed\""))
    kind = 'r';
  else if (strstr(text, "\"notifications/cancelled\""))
    kind = 'c';
  if (s->modern) {
    char tag[64];
    snprintf(tag, sizeof tag, "\"io.modelcontextprotocol/subscriptionId\":%d}", s->index);
    if (!strstr(text, tag)) kind = 'w';
  }
  notification(s, kind, at);
}

static void stream_bytes(struct stream* s, const char* p, size_t n, uint64_t at) {
  while (n) {
    const char* feed = memchr(p, '\n', n);
    size_t take = feed ? (size_t)(feed - p) : n;
    if (s->len + take <= LINE_CAP) append(s, p, take);
    if (!feed) return;
    line(s, s->buf ? s->buf : "", s->len, at);
    s->len = 0;
    p += take + 1;
    n -= take + 1;
  }
}

static void body_bytes(struct stream* s, const char* p, size_t n, uint64_t at) {
  if (s->response == R_STREAM)
    stream_bytes(s, p, n, at);
  else
    append(s, p, n);
}

static void header_done(struct stream* s) {
  s->buf[s->len] = 0; /* append made room: the header's last bytes are "\r\n\r\n" */
  if (sscanf(s->buf, "HTTP/1.1 %d", &s->status) != 1) fail("stream %d: no status line", s->index);
  s->chunked = strcasestr(s->buf, "\r\ntransfer-encoding: chunked\r\n") != NULL;
  const char* length = strcasestr(s->buf, "\r\ncontent-length:");
  s->content_length = length ? strtol(length + 17, NULL, 10) : -1;
  const char* session = strcasestr(s->buf, "\r\nmcp-session-id:");
  if (session && s->response == R_INITIALIZE) sscanf(session + 17, " %63[0-9a-zA-Z]", s->session);
  s->len = 0;
  if (s->response == R_STREAM) {
    if (s->status != 200 || !s->chunked) fail("stream %d: its stream was answered %d", s->index, s->status);
    if (!s->modern) mark_open(s);
  }
  if (s->chunked)
    s->state = CHUNK_SIZE;
  else if (s->content_length >= 0)
    s->state = BODY_LENGTH, s->remaining = (size_t)s->content_length;
  else
    fail("stream %d: a response of no certain length", s->index);
}

static void response_done(struct stream* s) {
  switch (s->response) {
    case R_INITIALIZE:
      if (s->status != 200 || !s->session[0]) fail("stream %d: initialize answered %d", s->index, s->status);
      send_rest(s);
      break;
    case R_INITIALIZED:
      if (s->status != 202) fail("stream %d: notifications/initialized answered %d", s->index, s->status);
      break;
    case R_SUBSCRIBE:
      append(s, "", 1);
      if (s->status != 200 || !strstr(s->buf, "\"result\":{}")) fail("stream %d: resources/subscribe answered %d %s",
                                                                      s->index, s->status, s->buf);
      break;
    default:
      s->closed = 1;
      ++closed_count;
      return;
  }
  ++s->response;
  s->state = HEAD;
  s->len = 0;
}

/* Feeds what was read to the stream's responses, one after another. */
static void feed(struct stream* s, const char* p, size_t n, uint64_t at) {
  while (n && !s->closed) {
    switch (s->state) {
      case HEAD: {
        size_t old = s->len;
        append(s, p, n);
        append(s, "", 1); /* room for the terminator; not counted */
        --s->len;
        char* end = memmem(s->buf + (old > 3 ? old - 3 : 0), s->len - (old > 3 ? old - 3 : 0), "\r\n\r\n", 4);
        if (!end) {
          if (s->len > 16384) fail("stream %d: a header of over 16 KiB", s->index);
          return;
        }
        size_t used = (size_t)(end + 4 - s->buf) - old;
        s->len = (size_t)(end + 4 - s->buf);
        p += used;
        n -= used;
        header_done(s);
        if (s->state == BODY_LENGTH && !s->remaining) response_done(s);
        break;
      }
      case BODY_LENGTH: {
        size_t take = n < s->remaining ? n : s->remaining;
        body_bytes(s, p, take, at);
        p += take, n -= take, s->remaining -= take;
        if (!s->remaining) response_done(s);
        break;
      }
      case CHUNK_SIZE: {
        /* The size line, a few bytes, may come split between reads. */
        const char* feed_end = memchr(p, '\n', n);
        size_t take = feed_end ? (size_t)(feed_end - p) + 1 : n;
        if (s->size_len + take >= sizeof s->size_line) fail("stream %d: a chunk size line too long", s->index);
        memcpy(s->size_line + s->size_len, p, take);
        s->size_len += take;
        p += take, n -= take;
        if (!feed_end) return;
        s->size_line[s->size_len] = 0;
        s->size_len = 0;
        s->remaining = strtoul(s->size_line, NULL, 16);
        s->last = !s->remaining;
        s->state = s->last ? CHUNK_END : CHUNK_DATA;
        break;
      }
      case CHUNK_DATA: {
        size_t take = n < s->remaining ? n : s->remaining;
        body_bytes(s, p, take, at);
        p += take, n -= take, s->remaining -= take;
        if (!s->remaining) s->state = CHUNK_END;
        break;
      }
      case CHUNK_END: {
        /* The line feed after a chunk's data; after the last chunk's, the response has ended. */
        const char* feed_end = memchr(p, '\n', n);
        if (!feed_end) return;
        size_t take = (size_t)(feed_end - p) + 1;
        p += take, n -= take;
        if (s->last)
          response_done(s);
        else
          s->state = CHUNK_SIZE;
        break;
      }
    }
  }
}

static void report(void) {
  /* One line each; the streams in order. */
  printf("kinds");
  for (int i = 0; i < count; ++i) {
    const struct stream* s = &streams[i];
    printf(" %.*s", s->total ? (int)(s->total < MAX_KINDS ? s->total : MAX_KINDS) : 1, s->total ? s->kinds : "-");
  }
  printf("\ntimes");
  for (int i = 0; i < count; ++i) printf(" %llu", (unsigned long long)streams[i].updated_ns);
  printf("\nkeepalives %llu\nclosed %d\n", (unsigned long long)keepalives, closed_count);
  fflush(stdout);
  wait_target = -1;
}

static void command(const char* text) {
  int target, seconds;
  if (sscanf(text, "wait %d %d", &target, &seconds) == 2) {
    wait_target = target;
    wait_deadline = now_ns() + (uint64_t)seconds * 1000000000u;
    reached = 0;
    for (int i = 0; i < count; ++i)
      if (streams[i].total >= (unsigned)target) ++reached;
  } else if (!strncmp(text, "reset", 5)) {
    for (int i = 0; i < count; ++i) streams[i].total = 0, streams[i].updated_ns = 0;
    printf("reset\n");
    fflush(stdout);
  } else if (!strncmp(text, "quit", 4)) {
    exit(0);
  } else {
    fail("unknown command: %s", text);
  }
}

static void read_commands(void) {
  static char pending[256];
  static size_t len;
  ssize_t n = read(0, pending + len, sizeof pending - 1 - len);
  if (n <= 0) exit(0); /* the script is gone */
  len += (size_t)n;
  char* feed_end;
  while ((feed_end = memchr(pending, '\n', len))) {
    *feed_end = 0;
    command(pending);
    size_t used = (size_t)(feed_end - pending) + 1;
    memmove(pending, feed_end + 1, len - used);
    len -= used;
  }
  if (len == sizeof pending - 1) fail("a command line too long");
}

static int arg(int argc, char** argv, int* i, const char* name) {
  if (strcmp(argv[*i], name)) return 0;
  if (*i + 1 >= argc) fail("%s needs a value", name);
  ++*i;
  return 1;
}

int main(int argc, char** argv) {
  int modern_count = 0;
  for (int i = 1; i < argc; ++i) {
    if (arg(argc, argv, &i, "--port")) port = atoi(argv[i]);
    else if (arg(argc, argv, &i, "--legacy")) legacy_count = atoi(argv[i]);
    else if (arg(argc, argv, &i, "--modern")) modern_count = atoi(argv[i]);
    else if (arg(argc, argv, &i, "--first")) first = atoi(argv[i]);
    else if (arg(argc, argv, &i, "--concurrency")) concurrency = atoi(argv[i]);
    else if (arg(argc, argv, &i, "--timeout")) open_timeout = atoi(argv[i]);
    else if (!strcmp(argv[i], "--lists")) lists = 1;
    else fail("unknown argument %s", argv[i]);
  }
  count = legacy_count + modern_count;
  if (port <= 0 || count <= 0 || concurrency <= 0 || first < 0 || first + count > 0xfeff00)
    fail("usage: bench-streams-client --port P --legacy L --modern M [--first K] [--lists] [--concurrency C] [--timeout S]");

  /* One descriptor per stream, and a few of its own. */
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < (rlim_t)count + 16) {
    limit.rlim_cur = limit.rlim_max;
    if (limit.rlim_cur < (rlim_t)count + 16) fail("the descriptor limit (%llu) is below %d streams",
                                                  (unsigned long long)limit.rlim_max, count);
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  if (!(streams = calloc((size_t)count, sizeof *streams))) fail("out of memory");
  for (int i = 0; i < count; ++i) streams[i].index = i, streams[i].modern = i >= legacy_count, streams[i].fd = -1;
  for (int i = legacy_count; i < count; ++i) streams[i].response = R_STREAM;
  if ((epfd = epoll_create1(EPOLL_CLOEXEC)) < 0) fail("epoll_create1: %s", strerror(errno));
  struct epoll_event in = {.events = EPOLLIN, .data.u32 = UINT32_MAX};
  epoll_ctl(epfd, EPOLL_CTL_ADD, 0, &in);

  uint64_t begun = now_ns(), open_deadline = begun + (uint64_t)open_timeout * 1000000000u;
  int announced = 0;
  static char data[1 << 16];
  struct epoll_event events[1024];
  for (;;) {
    while (started < count && opening < concurrency) start(started);
    if (!announced && opened == count) {
      printf("open %d %.3f\n", count, (double)(now_ns() - begun) / 1e9);
      fflush(stdout);
      announced = 1;
    }
    if (!announced && now_ns() > open_deadline) fail("%d of %d streams open after %d s", opened, count, open_timeout);
    if (wait_target >= 0 && (reached == count || now_ns() > wait_deadline)) report();
    int ready = epoll_wait(epfd, events, 1024, 100);
    if (ready < 0 && errno != EINTR) fail("epoll_wait: %s", strerror(errno));
    for (int k = 0; k < ready; ++k) {
      if (events[k].data.u32 == UINT32_MAX) {
        read_commands();
        continue;
      }
      struct stream* s = &streams[events[k].data.u32];
      if (s->closed) continue;
      if (!s->connected) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error) fail("stream %d: connect: %s", s->index, strerror(error));
        s->connected = 1;
        struct epoll_event e = {.events = EPOLLIN, .data.u32 = (uint32_t)s->index};
        epoll_ctl(epfd, EPOLL_CTL_MOD, s->fd, &e);
        send_first(s);
        continue;
      }
      ssize_t n = read(s->fd, data, sizeof data);
      uint64_t at = now_ns();
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        if (!s->open) fail("stream %d: closed by the server before it opened", s->index);
        s->closed = 1;
        ++closed_count;
        epoll_ctl(epfd, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
        continue;
      }
      feed(s, data, (size_t)n, at);
      if (s->closed) {
        epoll_ctl(epfd, EPOLL_CTL_DEL, s->fd, NULL);
        close(s->fd);
      }
    }
  }
}

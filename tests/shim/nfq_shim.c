/*
 * nfq_shim: preloaded into the daemon (LD_PRELOAD) to record its set-up calls
 * and to make one of them fail. It wraps the libnetfilter_queue calls of queue
 * set-up and teardown, and eventfd and pthread_create, which start a receive
 * loop.
 *
 *   NFQ_SHIM_LOG=path     every wrapped call is appended to `path`, one line
 *                         each, in call order: the function's name and its
 *                         interesting arguments. Library handles read "h1",
 *                         "h2"... in the order nfq_open made them, queue
 *                         handles "q<queue number>"; "h0" and "q-1" are
 *                         NULL or handles the shim did not see made.
 *   NFQ_SHIM_FAULT=fault  "function:nth:mode:errno": the nth call (from 1) of
 *                         `function` is changed by `mode`:
 *                           fail   it gives its failure value (NULL, -1, or
 *                                  for pthread_create the error number) with
 *                                  errno set to `errno`, 0 included. nfq_open,
 *                                  nfq_create_queue, eventfd and
 *                                  pthread_create then make nothing; every
 *                                  other function is really called first, so
 *                                  that what it sets up exists and is cleaned
 *                                  up as usual.
 *                           errno  it is really called and gives its own
 *                                  result, but leaves errno set to `errno`.
 *   NFQ_SHIM_FROZEN_CLOCK=1  the wall clock (CLOCK_REALTIME and its coarse
 *                         form) reads one fixed time, as a frozen or coarse
 *                         clock may read the same for two calls.
 *   NFQ_SHIM_RAISE_AT_LOAD=signal  the shim's initialiser raises that signal
 *                         (a number), as one sent while the shared libraries
 *                         are initialised would come.
 *
 * Set-up runs on one thread, so the bookkeeping takes no lock.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

enum mode { MODE_NONE, MODE_FAIL, MODE_ERRNO };

static struct {
  char function[64];
  long nth;
  enum mode mode;
  int err;
  long calls; /* calls of `function` so far */
} fault;

static int log_fd = -1;
static int frozen_clock;

/* Handles as the log names them. */
enum { MAX_HANDLES = 16 };
static struct nfq_handle* handles[MAX_HANDLES];
static int handle_count;
static struct {
  struct nfq_q_handle* qh;
  unsigned queue;
} queues[MAX_HANDLES];
static int queue_count;

__attribute__((constructor)) static void shim_init(void) {
  const char* path = getenv("NFQ_SHIM_LOG");
  if (path != NULL && *path != '\0') {
    log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  const char* frozen = getenv("NFQ_SHIM_FROZEN_CLOCK");
  frozen_clock = frozen != NULL && strcmp(frozen, "1") == 0;
  const char* wanted = getenv("NFQ_SHIM_FAULT");
  char mode[16];
  if (wanted != NULL && sscanf(wanted, "%63[^:]:%ld:%15[^:]:%d", fault.function, &fault.nth, mode, &fault.err) == 4) {
    fault.mode = strcmp(mode, "fail") == 0 ? MODE_FAIL : strcmp(mode, "errno") == 0 ? MODE_ERRNO : MODE_NONE;
  }
  const char* raised = getenv("NFQ_SHIM_RAISE_AT_LOAD");
  if (raised != NULL && atoi(raised) > 0) {
    raise(atoi(raised));
  }
}

/* Appends one line to the log; errno is left as it was. */
__attribute__((format(printf, 1, 2))) static void log_call(const char* format, ...) {
  if (log_fd < 0) {
    return;
  }
  const int saved = errno;
  char line[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) {
    n = 0;
  } else if ((size_t)n > sizeof line - 2) {
    n = (int)sizeof line - 2;
  }
  line[n++] = '\n';
  /* One write per line, so that a line is never split. */
  if (write(log_fd, line, (size_t)n) < 0) {
    /* Nothing to report it to. */
  }
  errno = saved;
}

/* The fault mode of this call of `function`. */
static enum mode fault_for(const char* function) {
  if (fault.mode == MODE_NONE || strcmp(function, fault.function) != 0) {
    return MODE_NONE;
  }
  return ++fault.calls == fault.nth ? fault.mode : MODE_NONE;
}

/* The real function `name`, found once. */
#define REAL(name)                                            \
  static __typeof__(name)* real_##name;                       \
  if (real_##name == NULL) {                                  \
    real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name); \
  }

/* The number nfq_open gave `h` in the log, or 0 for NULL and handles it never
 * made. The newest match wins: memory of a closed handle may be reused. */
static int handle_label(const struct nfq_handle* h) {
  if (h == NULL) {
    return 0;
  }
  for (int i = (handle_count < MAX_HANDLES ? handle_count : MAX_HANDLES) - 1; i >= 0; --i) {
    if (handles[i] == h) {
      return i + 1;
    }
  }
  return 0;
}

/* The queue number of `qh`, or -1 if the shim never saw it made. */
static long queue_label(const struct nfq_q_handle* qh) {
  for (int i = queue_count - 1; i >= 0; --i) {
    if (queues[i].qh == qh) {
      return queues[i].queue;
    }
  }
  return -1;
}

/* Applies an ERRNO fault, or a FAIL fault of a function that was really called. */
static int after_real(enum mode m, int result, int failure) {
  if (m == MODE_NONE) {
    return result;
  }
  errno = fault.err;
  return m == MODE_FAIL ? failure : result;
}

struct nfq_handle* nfq_open(void) {
  REAL(nfq_open);
  const enum mode m = fault_for("nfq_open");
  log_call("nfq_open h%d", handle_count + 1);
  struct nfq_handle* h = NULL;
  if (m != MODE_FAIL) {
    h = real_nfq_open();
  }
  if (handle_count < MAX_HANDLES) {
    handles[handle_count] = h;
  }
  ++handle_count;
  if (m != MODE_NONE) {
    errno = fault.err;
  }
  return h;
}

int nfq_unbind_pf(struct nfq_handle* h, uint16_t pf) {
  REAL(nfq_unbind_pf);
  const enum mode m = fault_for("nfq_unbind_pf");
  log_call("nfq_unbind_pf h%d %u", handle_label(h), (unsigned)pf);
  return after_real(m, real_nfq_unbind_pf(h, pf), -1);
}

int nfq_bind_pf(struct nfq_handle* h, uint16_t pf) {
  REAL(nfq_bind_pf);
  const enum mode m = fault_for("nfq_bind_pf");
  log_call("nfq_bind_pf h%d %u", handle_label(h), (unsigned)pf);
  return after_real(m, real_nfq_bind_pf(h, pf), -1);
}

struct nfq_q_handle* nfq_create_queue(struct nfq_handle* h, uint16_t num, nfq_callback* cb, void* data) {
  REAL(nfq_create_queue);
  const enum mode m = fault_for("nfq_create_queue");
  log_call("nfq_create_queue h%d %u", handle_label(h), (unsigned)num);
  struct nfq_q_handle* qh = NULL;
  if (m != MODE_FAIL) {
    qh = real_nfq_create_queue(h, num, cb, data);
  }
  if (qh != NULL && queue_count < MAX_HANDLES) {
    queues[queue_count].qh = qh;
    queues[queue_count].queue = num;
    ++queue_count;
  }
  if (m != MODE_NONE) {
    errno = fault.err;
  }
  return qh;
}

int nfq_set_queue_maxlen(struct nfq_q_handle* qh, uint32_t queuelen) {
  REAL(nfq_set_queue_maxlen);
  const enum mode m = fault_for("nfq_set_queue_maxlen");
  log_call("nfq_set_queue_maxlen q%ld %u", queue_label(qh), (unsigned)queuelen);
  return after_real(m, real_nfq_set_queue_maxlen(qh, queuelen), -1);
}

int nfq_set_mode(struct nfq_q_handle* qh, uint8_t mode, uint32_t range) {
  REAL(nfq_set_mode);
  const enum mode m = fault_for("nfq_set_mode");
  log_call("nfq_set_mode q%ld %u %u", queue_label(qh), (unsigned)mode, (unsigned)range);
  return after_real(m, real_nfq_set_mode(qh, mode, range), -1);
}

int nfq_fd(struct nfq_handle* h) {
  REAL(nfq_fd);
  const enum mode m = fault_for("nfq_fd");
  log_call("nfq_fd h%d", handle_label(h));
  return after_real(m, real_nfq_fd(h), -1);
}

int nfq_destroy_queue(struct nfq_q_handle* qh) {
  REAL(nfq_destroy_queue);
  const enum mode m = fault_for("nfq_destroy_queue");
  log_call("nfq_destroy_queue q%ld", queue_label(qh));
  return after_real(m, real_nfq_destroy_queue(qh), -1);
}

int nfq_close(struct nfq_handle* h) {
  REAL(nfq_close);
  const enum mode m = fault_for("nfq_close");
  log_call("nfq_close h%d", handle_label(h));
  return after_real(m, real_nfq_close(h), -1);
}

int eventfd(unsigned int count, int flags) {
  REAL(eventfd);
  const enum mode m = fault_for("eventfd");
  log_call("eventfd");
  if (m == MODE_FAIL) {
    errno = fault.err;
    return -1;
  }
  return after_real(m, real_eventfd(count, flags), -1);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  REAL(pthread_create);
  const enum mode m = fault_for("pthread_create");
  log_call("pthread_create");
  if (m == MODE_FAIL) {
    return fault.err;
  }
  return after_real(m, real_pthread_create(thread, attr, start, arg), 0);
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (frozen_clock && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    now->tv_sec = 1767225600;
    now->tv_nsec = 123456789;
    return 0;
  }
  /* Found on first use, which may come before the constructor, on any thread. */
  static int (*real_clock)(clockid_t, struct timespec*);
  int (*real)(clockid_t, struct timespec*) = __atomic_load_n(&real_clock, __ATOMIC_ACQUIRE);
  if (real == NULL) {
    real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    __atomic_store_n(&real_clock, real, __ATOMIC_RELEASE);
  }
  return real(clock, now);
}

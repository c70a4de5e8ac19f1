/* Preloaded into the agent by the end-to-end tests: while the file named by NORVANE_DESCRIPTOR_FAULT exists,
   every call that makes a descriptor for an event loop, a pipe, a socket or an inotify instance fails with
   EMFILE, as it does in a process that has run out of descriptors. Regular files still open, so that the
   agent can go on logging (but see NORVANE_OPEN_FAULT below). */
#define _GNU_SOURCE
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

/* The sanitizers' runtime makes pipes of its own to check memory; those are left alone. */
static int Failing(const void* caller) {
  const char* trigger = getenv("NORVANE_DESCRIPTOR_FAULT");
  Dl_info info;
  if (trigger == NULL || access(trigger, F_OK) != 0) return 0;
  return !(dladdr(caller, &info) != 0 && info.dli_fname != NULL && strstr(info.dli_fname, "san.so") != NULL);
}

#define FAULTY(name, params, args)                                \
  int name params {                                               \
    static int(*real) params = NULL;                              \
    if (Failing(__builtin_return_address(0))) {                   \
      errno = EMFILE;                                             \
      return -1;                                                  \
    }                                                             \
    if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, #name); \
    return real args;                                             \
  }

FAULTY(epoll_create, (int size), (size))
FAULTY(epoll_create1, (int flags), (flags))
FAULTY(eventfd, (unsigned int value, int flags), (value, flags))
FAULTY(pipe, (int fds[2]), (fds))
FAULTY(pipe2, (int fds[2], int flags), (fds, flags))
FAULTY(socket, (int domain, int type, int protocol), (domain, type, protocol))
FAULTY(inotify_init, (void), ())
FAULTY(inotify_init1, (int flags), (flags))

/* While the file named by NORVANE_WATCH_FAULT exists, inotify_add_watch fails with ENOSPC, as it does once
   the user's limit of inotify watches (fs.inotify.max_user_watches) is reached. */
int inotify_add_watch(int fd, const char* path, unsigned int mask) {
  static int (*real)(int, const char*, unsigned int) = NULL;
  const char* trigger = getenv("NORVANE_WATCH_FAULT");
  if (trigger != NULL && access(trigger, F_OK) == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "inotify_add_watch");
  return real(fd, path, mask);
}

/* While the file named by NORVANE_STALL_WRITE exists, the first write whose bytes hold the file's content
   (the text of a log line) renames it to "<name>.held" and waits until that file is removed: the thread that
   logs the line is held there, at that point of its work, while the test changes the files around it. Every
   other thread that logs waits behind it for the log. */
static void Stall(const struct iovec* parts, int count) {
  const char* trigger = getenv("NORVANE_STALL_WRITE");
  char text[1024];
  char held[4096];
  int saved = errno;
  if (trigger == NULL || access(trigger, F_OK) != 0) {
    errno = saved;
    return;
  }
  int fd = open(trigger, O_RDONLY | O_CLOEXEC);
  ssize_t size = fd < 0 ? -1 : read(fd, text, sizeof text);
  if (fd >= 0) close(fd);
  int found = 0;
  for (int i = 0; size > 0 && i < count && !found; ++i)
    found = memmem(parts[i].iov_base, parts[i].iov_len, text, (size_t)size) != NULL;
  /* Renaming the trigger decides which write it is, also between threads. */
  snprintf(held, sizeof held, "%s.held", trigger);
  if (found && rename(trigger, held) == 0) {
    const struct timespec pause = {0, 10 * 1000 * 1000};
    while (access(held, F_OK) == 0) nanosleep(&pause, NULL);
  }
  errno = saved;
}

ssize_t write(int fd, const void* data, size_t size) {
  static ssize_t (*real)(int, const void*, size_t) = NULL;
  const struct iovec part = {(void*)data, size};
  Stall(&part, 1);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "write");
  return real(fd, data, size);
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
  static ssize_t (*real)(int, const struct iovec*, int) = NULL;
  Stall(parts, count);
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "writev");
  return real(fd, parts, count);
}

/* While the file named by NORVANE_OPEN_FAULT exists, opening a file whose path begins with
   NORVANE_OPEN_FAULT_PREFIX fails with EMFILE: the followed files find no descriptor, as in a process whose
   descriptors are all taken, however quick or slow the agent is to look at them. NORVANE_OPEN_FAULT_ERRNO
   (a number) gives another error: ENOENT (2) makes the file look gone each time it is opened. */
static int OpenFailing(const char* path) {
  const char* trigger = getenv("NORVANE_OPEN_FAULT");
  const char* prefix = getenv("NORVANE_OPEN_FAULT_PREFIX");
  if (trigger == NULL || prefix == NULL || path == NULL || strncmp(path, prefix, strlen(prefix)) != 0)
    return 0;
  return access(trigger, F_OK) == 0;
}

static int OpenError(void) {
  const char* error = getenv("NORVANE_OPEN_FAULT_ERRNO");
  return error != NULL ? atoi(error) : EMFILE;
}

/* Preloaded into logrotate: while NORVANE_HOLD_DIR is set, a copy-and-truncate rotation is held until the
   test lets it go, right after the copy's file NORVANE_HOLD_COPY was made (still empty), and just before a
   file is truncated. At each moment the file "<dir>/<moment>" appears ("copy-made", "truncating"); the
   rotation goes on once the test has made "<dir>/<moment>.go", and both are removed then, for the next
   rotation. Without NORVANE_HOLD_COPY only the truncation is held. */
static void Hold(const char* moment) {
  const char* dir = getenv("NORVANE_HOLD_DIR");
  char reached[4096];
  char go[4096];
  FILE* mark;
  if (dir == NULL) return;
  snprintf(reached, sizeof reached, "%s/%s", dir, moment);
  snprintf(go, sizeof go, "%s/%s.go", dir, moment);
  mark = fopen(reached, "w");
  if (mark != NULL) fclose(mark);
  while (access(go, F_OK) != 0) usleep(1000);
  unlink(reached);
  unlink(go);
}

static void HoldAfterOpening(const char* path, int flags, int fd) {
  const char* copy = getenv("NORVANE_HOLD_COPY");
  if (fd >= 0 && (flags & O_CREAT) != 0 && copy != NULL && path != NULL && strcmp(path, copy) == 0)
    Hold("copy-made");
}

int ftruncate(int fd, off_t length) {
  static int (*real)(int, off_t) = NULL;
  Hold("truncating");
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "ftruncate");
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  static int (*real)(int, off64_t) = NULL;
  Hold("truncating");
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "ftruncate64");
  return real(fd, length);
}

/* While the file named by NORVANE_EMPTY_FAULT exists, pread of a descriptor of the file at the path
   NORVANE_EMPTY_PATH reads nothing, as if that file were still empty: a copy that is being filled looks
   unfinished to the agent until the test removes the trigger. */
static int ReadsEmpty(int fd) {
  const char* trigger = getenv("NORVANE_EMPTY_FAULT");
  const char* target = getenv("NORVANE_EMPTY_PATH");
  char link[64];
  char path[4096];
  ssize_t length;
  if (trigger == NULL || target == NULL || access(trigger, F_OK) != 0) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  length = readlink(link, path, sizeof path - 1);
  if (length < 0) return 0;
  path[length] = '\0';
  return strcmp(path, target) == 0;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  static ssize_t (*real)(int, void*, size_t, off_t) = NULL;
  if (ReadsEmpty(fd)) return 0;
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "pread");
  return real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  static ssize_t (*real)(int, void*, size_t, off64_t) = NULL;
  if (ReadsEmpty(fd)) return 0;
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "pread64");
  return real(fd, buffer, count, offset);
}

/* While the file named by NORVANE_VANISH_FAULT exists, the first opening of the path NORVANE_VANISH_PATH
   removes the trigger and that path just before the file is opened: the file vanishes between being found
   under that name and being opened, as when another process deletes it at that moment. */
static void Vanish(const char* path) {
  const char* trigger = getenv("NORVANE_VANISH_FAULT");
  const char* target = getenv("NORVANE_VANISH_PATH");
  if (trigger == NULL || target == NULL || path == NULL || strcmp(path, target) != 0) return;
  /* Removing the trigger decides which opening it is, also between threads. */
  if (unlink(trigger) == 0) unlink(path);
}

#define FAULTY_OPEN(name)                                             \
  int name(const char* path, int flags, ...) {                        \
    static int (*real)(const char*, int, ...) = NULL;                 \
    mode_t mode = 0;                                                  \
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
      va_list args;                                                   \
      va_start(args, flags);                                          \
      mode = va_arg(args, mode_t);                                    \
      va_end(args);                                                   \
    }                                                                 \
    Vanish(path);                                                     \
    if (OpenFailing(path)) {                                          \
      errno = OpenError();                                            \
      return -1;                                                      \
    }                                                                 \
    if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, #name);     \
    int fd = real(path, flags, mode);                                 \
    HoldAfterOpening(path, flags, fd);                                \
    return fd;                                                        \
  }

FAULTY_OPEN(open)
FAULTY_OPEN(open64)

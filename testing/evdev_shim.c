// Loaded (LD_PRELOAD) into the recorder by the click tests only; never installed. A machine
// without input devices (a virtual machine or CI) has no /dev/input and cannot make one, so this
// stands in for the kernel's input devices in a folder the test names:
//
//   PELLUMO_TEST_INPUT_FOLDER  stands for /dev/input: opening /dev/input or a file in it opens
//                              the same name in this folder. Device nodes made there with mknod
//                              are the kernel's own (their permissions and errors are real).
//   Regular files in it are mice or keyboards: their text is the key codes the device has
//   ("272 273" is a left and a right button). The codes held down now are the text of the file
//   of the same name in its "held" folder (none when it is missing); the test replaces that file
//   whole (rename), so a reader never sees half of it.
//   PELLUMO_TEST_INPUT_LOG     every question the program asks of such a device is appended as a
//                              line, after the moment of the answer on the monotonic clock in
//                              nanoseconds: "123 has event0 272 273", "124 held event0 272",
//                              "125 read event0".
//
// Only the two questions the recorder asks are answered, EVIOCGBIT(EV_KEY) and EVIOCGKEY, as
// the kernel answers them (a bit map of key codes, the number of bytes written); everything else
// goes to the real calls.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/input.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kDevInput[] = "/dev/input";

static void* real(const char* name) { return dlsym(RTLD_NEXT, name); }

// The test's folder for a path under /dev/input, written into `out`; the path itself otherwise.
static const char* redirect(const char* path, char* out, size_t size) {
    const char* folder = getenv("PELLUMO_TEST_INPUT_FOLDER");
    const size_t n = sizeof kDevInput - 1;
    if (!folder || !path || strncmp(path, kDevInput, n) != 0 || (path[n] != '\0' && path[n] != '/')) return path;
    if ((size_t)snprintf(out, size, "%s%s", folder, path + n) >= size) return path;
    return out;
}

// The name of a stand-in device open on `fd` ("event0"), or NULL when it is anything else.
static const char* device_name(int fd, char* path, size_t size) {
    const char* folder = getenv("PELLUMO_TEST_INPUT_FOLDER");
    struct stat st;
    if (!folder || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return NULL;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, path, size - 1);
    if (len <= 0) return NULL;
    path[len] = '\0';
    const size_t n = strlen(folder);
    if (strncmp(path, folder, n) != 0 || path[n] != '/' || strchr(path + n + 1, '/')) return NULL;
    return path + n + 1;
}

static void log_line(const char* what, const char* name, const char* codes) {
    const char* log = getenv("PELLUMO_TEST_INPUT_LOG");
    if (!log) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[PATH_MAX + 4096];
    const int len = snprintf(line, sizeof line, "%lld %s %s%s%s\n",
                             (long long)now.tv_sec * 1000000000LL + now.tv_nsec, what, name, codes[0] ? " " : "", codes);
    if (len <= 0 || (size_t)len >= sizeof line) return;
    int (*open_real)(const char*, int, ...) = (int (*)(const char*, int, ...))real("open");
    const int fd = open_real(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write with O_APPEND: lines of several threads never mix.
    if (write(fd, line, (size_t)len) < 0) { /* the test sees the line missing */ }
    close(fd);
}

// Sets the bits of the key codes listed in `file` into `bits` (`size` bytes); the codes it set,
// as text, into `codes`.
static void read_codes(const char* file, unsigned char* bits, size_t size, char* codes, size_t codes_size) {
    memset(bits, 0, size);
    codes[0] = '\0';
    FILE* in = fopen(file, "re");
    if (!in) return;
    unsigned code;
    size_t used = 0;
    while (fscanf(in, "%u", &code) == 1) {
        if (code / 8 >= size) continue;
        bits[code / 8] |= (unsigned char)(1u << (code % 8));
        if (used + 16 < codes_size) used += (size_t)snprintf(codes + used, codes_size - used, "%s%u", used ? " " : "", code);
    }
    fclose(in);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int (*ioctl_real)(int, unsigned long, void*) = (int (*)(int, unsigned long, void*))real("ioctl");
    char path[PATH_MAX];
    const char* name;
    if (_IOC_TYPE(request) != 'E' || !(name = device_name(fd, path, sizeof path))) return ioctl_real(fd, request, arg);

    const size_t size = _IOC_SIZE(request) < (KEY_MAX / 8 + 1) ? _IOC_SIZE(request) : (KEY_MAX / 8 + 1);
    char codes[4096];
    if (request == (unsigned long)EVIOCGBIT(EV_KEY, _IOC_SIZE(request))) {
        read_codes(path, arg, size, codes, sizeof codes);
        log_line("has", name, codes);
        return (int)size;
    }
    if (request == (unsigned long)EVIOCGKEY(_IOC_SIZE(request))) {
        char held[PATH_MAX];
        snprintf(held, sizeof held, "%s/held/%s", getenv("PELLUMO_TEST_INPUT_FOLDER"), name);
        read_codes(held, arg, size, codes, sizeof codes);
        log_line("held", name, codes);
        return (int)size;
    }
    errno = EINVAL;
    return -1;
}

// Reading a device gives its events, keys typed among them: the log shows whether it happened.
ssize_t read(int fd, void* buffer, size_t count) {
    ssize_t (*read_real)(int, void*, size_t) = (ssize_t(*)(int, void*, size_t))real("read");
    char path[PATH_MAX];
    const char* name;
    // Only the test's process reads its devices through here; a cheap look first.
    if (getenv("PELLUMO_TEST_INPUT_FOLDER") && (name = device_name(fd, path, sizeof path))) log_line("read", name, "");
    return read_real(fd, buffer, count);
}

DIR* opendir(const char* path) {
    char to[PATH_MAX];
    DIR* (*opendir_real)(const char*) = (DIR * (*)(const char*)) real("opendir");
    return opendir_real(redirect(path, to, sizeof to));
}

// The mode is passed on only when the flags say there is one.
#define MODE_ARG(flags, mode)                                               \
    do {                                                                    \
        if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) {    \
            va_list args;                                                   \
            va_start(args, flags);                                          \
            mode = va_arg(args, mode_t);                                    \
            va_end(args);                                                   \
        }                                                                   \
    } while (0)

#define OPEN_LIKE(fn)                                                                      \
    int fn(const char* path, int flags, ...) {                                             \
        mode_t mode = 0;                                                                   \
        MODE_ARG(flags, mode);                                                             \
        char to[PATH_MAX];                                                                 \
        int (*fn_real)(const char*, int, ...) = (int (*)(const char*, int, ...))real(#fn); \
        return fn_real(redirect(path, to, sizeof to), flags, mode);                        \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(fn)                                                                              \
    int fn(int dir, const char* path, int flags, ...) {                                              \
        mode_t mode = 0;                                                                             \
        MODE_ARG(flags, mode);                                                                       \
        char to[PATH_MAX];                                                                           \
        int (*fn_real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))real(#fn); \
        return fn_real(dir, redirect(path, to, sizeof to), flags, mode);                             \
    }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

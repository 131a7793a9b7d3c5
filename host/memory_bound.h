/* What a call may ask the host for: the memory this process may use, read
 * anew by every call on the calling thread, and the refusal of a call that
 * needs more, shared by every extension.
 *
 * Why refuse at all: with Linux's default overcommit the host's allocation
 * of a block larger than the process may use does not fail; the zero fill
 * that follows brings the kernel's out-of-memory killer, which ends the host
 * process, its workspace and all, without a message.  The same happens at a
 * container's memory limit.  So each extension works out the bytes of its
 * result and of its own blocks before it creates anything, and refuses the
 * call when they exceed the bound:
 *
 *   memory_need need = check_memory_need(bytes);
 *   if (!need.fits) {
 *       char message[memory_message_bytes];
 *       format_memory_refusal(message, sizeof message, "A 1000 x 5 result", &need,
 *                             "Ask for fewer test codes a call.");
 *       mexErrMsgTxt(message);
 *   }
 *
 * The bound is the smaller of physical memory plus swap and the lowest
 * memory limit on the path of the process's memory cgroup (v1
 * memory.limit_in_bytes, v2 memory.max, in every directory from the
 * process's own up to the hierarchy's mount).  A file that is missing or
 * unreadable, or says "max", is no limit.  It is what the process may use,
 * not what is free: no call that fits is refused for what the rest of the
 * machine holds at the moment, and a call near the bound may still fail in
 * the host's allocator, which then ends the call with its own message. */
#ifndef MEMORY_BOUND_H
#define MEMORY_BOUND_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include "threads.h"

/* ---- constants ------------------------------------------------------------ */

enum {
    /* Room for what a refused call asked for, and for how to ask for less;
     * and for the refusal's whole text, which holds both. */
    memory_part_bytes = 256,
    memory_message_bytes = 1024,
    /* Room for a path of the cgroup file system, and a line that holds one. */
    cgroup_path_bytes = 4096,
    cgroup_line_bytes = 3 * cgroup_path_bytes
};

static const uint64_t no_memory_limit = UINT64_MAX;
static const double bytes_per_gb = 1e9;

static const char cgroup_list_file[] = "/proc/self/cgroup";
static const char mount_list_file[] = "/proc/self/mountinfo";
static const char cgroup_v1_limit_file[] = "memory.limit_in_bytes";
static const char cgroup_v2_limit_file[] = "memory.max";

/* A test build of an extension (TEST_MEMORY_BOUND) takes the bound from this
 * variable, in bytes, when it holds digits only, so that the refusals and the
 * calls just under them can be checked on any machine. */
#if defined(TEST_MEMORY_BOUND)
static const char memory_bound_variable[] = "NEARCODES_TEST_MEMORY_BOUND";
#endif

/* Where the process sees each cgroup hierarchy: for v1's hierarchy that has
 * the memory controller and for v2's, whether it is mounted, the directory of
 * the hierarchy the mount shows, and where. */
typedef struct cgroup_mount {
    bool mounted;
    char root[cgroup_path_bytes];
    char mount_point[cgroup_path_bytes];
} cgroup_mount;

typedef struct cgroup_mounts {
    bool read;
    cgroup_mount v1;
    cgroup_mount v2;
} cgroup_mounts;

/* A call's need against the bound read for it. */
typedef struct memory_need {
    bool fits;
    uint64_t need_bytes;
    uint64_t bound_bytes;
} memory_need;

/* ---- state between calls ----------------------------------------------------- */

/* The mount table is read once per load: generating /proc/self/mountinfo
 * costs the kernel about 50 us a read, two thirds of what every call paid
 * for its bound when it was read each call (RESULTS.md, "What the memory
 * check costs a call"), and where a hierarchy is mounted does not change
 * under a running host.  The limits and the process's own cgroup, which do
 * change, are still read by every call. */
static cgroup_mounts known_mounts;

/* ---- reading the limits ------------------------------------------------------ */

/* Digits only, as a count of bytes; no_memory_limit for anything else ("max",
 * empty, a sign) and for a value past 64 bits. */
static inline uint64_t parse_byte_count(const char *text)
{
    if (text == NULL || *text < '0' || *text > '9')
        return no_memory_limit;
    uint64_t value = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        const uint64_t digit = (uint64_t)(*c - '0');
        if (value > (no_memory_limit - digit) / 10)
            return no_memory_limit;
        value = value * 10 + digit;
    }
    return *c == '\0' || *c == '\n' ? value : no_memory_limit;
}

/* The limit a file of the cgroup file system states. */
static inline uint64_t read_limit_file(const char *path)
{
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return no_memory_limit;
    char text[64];
    const bool read = fgets(text, sizeof text, file) != NULL;
    fclose(file);
    return read ? parse_byte_count(text) : no_memory_limit;
}

/* One line of a file, false at its end; the rest of a line longer than the
 * buffer is skipped, so such a line never reads as the next one. */
static inline bool read_line(FILE *file, char *line, size_t size)
{
    if (fgets(line, (int)size, file) == NULL)
        return false;
    const size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
        line[length - 1] = '\0';
    } else {
        int c;
        while ((c = fgetc(file)) != EOF && c != '\n') {
        }
    }
    return true;
}

/* Whether the comma-separated list holds the word. */
static inline bool list_has(const char *list, const char *word)
{
    const size_t length = strlen(word);
    for (const char *at = list; *at != '\0';) {
        const char *end = strchr(at, ',');
        const size_t item = end != NULL ? (size_t)(end - at) : strlen(at);
        if (item == length && strncmp(at, word, length) == 0)
            return true;
        if (end == NULL)
            break;
        at = end + 1;
    }
    return false;
}

/* The kernel writes a space, tab, newline or backslash of a mount's path as
 * a backslash and three octal digits; the path decoded in place. */
static inline void decode_mount_path(char *path)
{
    char *out = path;
    for (const char *in = path; *in != '\0'; ++in) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' &&
            in[3] >= '0' && in[3] <= '7') {
            *out++ = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

/* Where the process sees the hierarchy: v1's that has the memory controller
 * (v2 false), or the v2 one.  root is the directory of the hierarchy that the
 * mount shows at mount_point.  False when there is no such mount. */
static inline bool find_cgroup_mount(bool v2, char *root, char *mount_point)
{
    FILE *file = fopen(mount_list_file, "r");
    if (file == NULL)
        return false;
    char line[cgroup_line_bytes];
    bool found = false;
    while (!found && read_line(file, line, sizeof line)) {
        /* id parent major:minor root mount-point options [optional...] - type source super-options */
        const char *tail = strstr(line, " - ");
        if (tail == NULL)
            continue;
        char type[32], source[cgroup_path_bytes], options[cgroup_path_bytes];
        if (sscanf(tail + 3, "%31s %4095s %4095s", type, source, options) != 3)
            continue;
        const bool wanted = v2 ? strcmp(type, "cgroup2") == 0
                               : strcmp(type, "cgroup") == 0 && list_has(options, "memory");
        if (!wanted)
            continue;
        found = sscanf(line, "%*s %*s %*s %4095s %4095s", root, mount_point) == 2;
    }
    fclose(file);
    if (found) {
        decode_mount_path(root);
        decode_mount_path(mount_point);
    }
    return found;
}

/* The process's cgroup in each hierarchy, from /proc/self/cgroup in one
 * read: the line of the v1 memory controller, and v2's line "0::path".  An
 * empty path where it has none. */
static inline void find_own_cgroups(char *v1_path, char *v2_path)
{
    v1_path[0] = '\0';
    v2_path[0] = '\0';
    FILE *file = fopen(cgroup_list_file, "r");
    if (file == NULL)
        return;
    char line[cgroup_line_bytes];
    while (read_line(file, line, sizeof line)) {
        char *controllers = strchr(line, ':');
        if (controllers == NULL)
            continue;
        *controllers++ = '\0';
        char *own = strchr(controllers, ':');
        if (own == NULL)
            continue;
        *own++ = '\0';
        if (strlen(own) >= cgroup_path_bytes || *own == '\0')
            continue;
        if (strcmp(line, "0") == 0 && *controllers == '\0')
            strcpy(v2_path, own);
        else if (list_has(controllers, "memory"))
            strcpy(v1_path, own);
    }
    fclose(file);
}

/* The mount table's cgroup hierarchies, read at the first call. */
static inline const cgroup_mounts *cgroup_mounts_known(void)
{
    if (!known_mounts.read) {
        known_mounts.v1.mounted =
            find_cgroup_mount(false, known_mounts.v1.root, known_mounts.v1.mount_point);
        known_mounts.v2.mounted =
            find_cgroup_mount(true, known_mounts.v2.root, known_mounts.v2.mount_point);
        known_mounts.read = true;
    }
    return &known_mounts;
}

/* The lowest limit from the process's cgroup directory `own` up to the
 * mount: each directory's own limit file, whichever of them exist. */
static inline uint64_t cgroup_limit(const cgroup_mount *mount, const char *own,
                                    const char *file_name)
{
    if (!mount->mounted || own[0] == '\0')
        return no_memory_limit;
    const char *root = mount->root;
    const char *mount_point = mount->mount_point;
    /* A mount of part of the hierarchy (a container's) shows only what lies
     * below its root; the path is taken as relative to it. */
    const char *below = own;
    const size_t root_length = strlen(root);
    if (strcmp(root, "/") != 0 && strncmp(own, root, root_length) == 0 &&
        (own[root_length] == '/' || own[root_length] == '\0'))
        below = own + root_length;
    char directory[2 * cgroup_path_bytes];
    snprintf(directory, sizeof directory, "%s%s", mount_point, below);
    const size_t top = strlen(mount_point);
    uint64_t lowest = no_memory_limit;
    for (;;) {
        size_t length = strlen(directory);
        while (length > top && directory[length - 1] == '/')
            directory[--length] = '\0';
        char file[sizeof directory + sizeof cgroup_v1_limit_file + 1];
        snprintf(file, sizeof file, "%s/%s", directory, file_name);
        const uint64_t limit = read_limit_file(file);
        if (limit < lowest)
            lowest = limit;
        char *slash = strrchr(directory, '/');
        if (length <= top || slash == NULL || (size_t)(slash - directory) < top)
            break;
        *slash = '\0';
    }
    return lowest;
}

/* Physical memory plus swap. */
static inline uint64_t physical_memory_bytes(void)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return no_memory_limit;
    const uint64_t unit = info.mem_unit > 0 ? (uint64_t)info.mem_unit : 1;
    return ((uint64_t)info.totalram + (uint64_t)info.totalswap) * unit;
}

/* ---- the bound and the refusal ------------------------------------------------- */

/* The bytes this process may use, read now. */
static inline uint64_t memory_bound_bytes(void)
{
#if defined(TEST_MEMORY_BOUND)
    const uint64_t forced = parse_byte_count(getenv(memory_bound_variable));
    if (forced != no_memory_limit)
        return forced;
#endif
    uint64_t bound = physical_memory_bytes();
    const cgroup_mounts *mounts = cgroup_mounts_known();
    char own_v1[cgroup_path_bytes], own_v2[cgroup_path_bytes];
    find_own_cgroups(own_v1, own_v2);
    const uint64_t v1 = cgroup_limit(&mounts->v1, own_v1, cgroup_v1_limit_file);
    const uint64_t v2 = cgroup_limit(&mounts->v2, own_v2, cgroup_v2_limit_file);
    if (v1 < bound)
        bound = v1;
    if (v2 < bound)
        bound = v2;
    return bound;
}

/* The most the process has held resident at once: the bound is at least
 * this, since the process held it under every limit it runs under. */
static inline uint64_t peak_resident_bytes(void)
{
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0)
        return 0;
    return (uint64_t)usage.ru_maxrss * 1024;
}

/* Whether need_bytes fit under the bound, read for this call.  need_bytes
 * are the result and one worker's blocks, worker_bytes what each further
 * worker's blocks add.  Where the result and the blocks of every worker the
 * call may run fit in what the process has already held, they fit for
 * certain, and the limits' files (tens of microseconds, which small calls
 * would feel: RESULTS.md, "What the memory check costs a call") are left
 * unread; the bound given back is then that peak, a lower bound of the true
 * one that still holds every worker's blocks, so the call's plan is the one
 * the true bound gives.  A call whose workers take no blocks (worker_bytes
 * 0) is judged by its need alone, whatever the thread limit: reckoned at
 * the whole need a worker, bitgap's row read the files under a limit of 15
 * threads and not of 2 (RESULTS.md, "The pool of workers"). */
static inline memory_need check_memory_need_with(uint64_t need_bytes, uint64_t worker_bytes)
{
    memory_need need;
    need.need_bytes = need_bytes;
#if !defined(TEST_MEMORY_BOUND)
    const uint64_t peak = peak_resident_bytes();
    if (need_bytes <= peak &&
        (worker_bytes == 0 ||
         worker_bytes <= (peak - need_bytes) / uint64_t(thread_limit()))) {
        need.bound_bytes = peak;
        need.fits = true;
        return need;
    }
#else
    (void)worker_bytes;
#endif
    need.bound_bytes = memory_bound_bytes();
    need.fits = need_bytes <= need.bound_bytes;
    return need;
}

/* The same, each further worker reckoned at the whole need: more than its
 * blocks add, for a call that does not count them apart. */
static inline memory_need check_memory_need(uint64_t need_bytes)
{
    return check_memory_need_with(need_bytes, need_bytes);
}

/* "<asked> needs N GB, more than the B GB of memory that this process may
 * use. <ask_less>": asked names what the call asked for, ask_less how to ask
 * for less.  The figures get as many decimals as tell them apart (at most
 * 9, a byte), so that a need just over the bound never reads as equal to it. */
static inline void format_memory_refusal(char *message, size_t size, const char *asked,
                                         const memory_need *need, const char *ask_less)
{
    char need_text[32], bound_text[32];
    for (int decimals = 1; decimals <= 9; ++decimals) {
        snprintf(need_text, sizeof need_text, "%.*f", decimals,
                 (double)need->need_bytes / bytes_per_gb);
        snprintf(bound_text, sizeof bound_text, "%.*f", decimals,
                 (double)need->bound_bytes / bytes_per_gb);
        if (strcmp(need_text, bound_text) != 0)
            break;
    }
    snprintf(message, size, "%s needs %s GB, more than the %s GB of memory that this process may use. %s",
             asked, need_text, bound_text, ask_less);
}

#endif /* MEMORY_BOUND_H */

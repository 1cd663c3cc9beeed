/* Has the preloads behind this one (umockdev's) look up their next
 * definitions now, while the process has one thread.
 *
 * umockdev's preload finds libc's definition of each call it wraps with a
 * dlsym on the wrapper's first call. dlsym waits for the loader's lock. When
 * a library being dlopen'ed starts a thread in its constructor and waits for
 * it (lttng-ust does: its listener connects to a session daemon), the
 * thread's first socket() or connect() waits for the lock the dlopen holds,
 * and the dlopen for the thread: the process hangs, with every signal but
 * SIGKILL blocked. One harmless call of every wrapper here, from this
 * preload's constructor, fills umockdev's pointers before any such thread can
 * exist; later first calls find them filled. Each call fails or does nothing
 * (no file is made, changed or kept open); errno is kept. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

/* The next definition of name (NULL when none is behind this preload). */
#define NEXT(type, name) ((type)dlsym(RTLD_NEXT, name))

/* A path that exists nowhere, inside and outside umockdev's test bed. */
#define NOWHERE_DEV "/dev/senvora-preload-warm-nowhere"
#define NOWHERE "/nonexistent-senvora-preload-warm/x"

/* Closes what a call that should have failed opened. */
static void drop(int fd)
{
    if (fd >= 0)
        close(fd);
}

/* Path calls: once with a path umockdev redirects, once with one it passes. */
static void warm_paths(void)
{
    static const char* const paths[] = {NOWHERE_DEV, NOWHERE};
    char buf[256];
    struct stat st;
    struct statfs sf;
    struct statx sx;
    typedef int (*path_int)(const char*, int);
    typedef int (*path_stat)(const char*, struct stat*);
    typedef int (*path_statfs)(const char*, struct statfs*);
    typedef int (*open_fn)(const char*, int, ...);
    typedef int (*openat_fn)(int, const char*, int, ...);
    typedef int (*fstatat_fn)(int, const char*, struct stat*, int);
    typedef int (*statx_fn)(int, const char*, int, unsigned, struct statx*);
    typedef ssize_t (*readlink_fn)(const char*, char*, size_t);
    typedef ssize_t (*readlinkat_fn)(int, const char*, char*, size_t);
    typedef ssize_t (*getxattr_fn)(const char*, const char*, void*, size_t);
    typedef int (*chmod_fn)(const char*, mode_t);
    typedef char* (*realpath_fn)(const char*, char*);
    typedef char* (*canon_fn)(const char*);
    typedef FILE* (*fopen_fn)(const char*, const char*);
    typedef DIR* (*opendir_fn)(const char*);
    typedef int (*inotify_fn)(int, const char*, uint32_t);
    for (size_t i = 0; i < sizeof paths / sizeof *paths; i++) {
        const char* p = paths[i];
        path_int f_access = NEXT(path_int, "access");
        if (f_access) f_access(p, F_OK);
        static const char* const stats[] = {"stat", "stat64", "lstat", "lstat64"};
        for (size_t k = 0; k < sizeof stats / sizeof *stats; k++) {
            path_stat f = NEXT(path_stat, stats[k]);
            if (f) f(p, &st);
        }
        static const char* const statfss[] = {"statfs", "statfs64"};
        for (size_t k = 0; k < sizeof statfss / sizeof *statfss; k++) {
            path_statfs f = NEXT(path_statfs, statfss[k]);
            if (f) f(p, &sf);
        }
        static const char* const fstatats[] = {"fstatat", "fstatat64"};
        for (size_t k = 0; k < sizeof fstatats / sizeof *fstatats; k++) {
            fstatat_fn f = NEXT(fstatat_fn, fstatats[k]);
            if (f) f(AT_FDCWD, p, &st, 0);
        }
        statx_fn f_statx = NEXT(statx_fn, "statx");
        if (f_statx) f_statx(AT_FDCWD, p, 0, STATX_BASIC_STATS, &sx);
        static const char* const opens[] = {"open", "open64"};
        for (size_t k = 0; k < sizeof opens / sizeof *opens; k++) {
            open_fn f = NEXT(open_fn, opens[k]);
            if (f) drop(f(p, O_RDONLY));
        }
        static const char* const open2s[] = {"__open_2", "__open64_2"};
        for (size_t k = 0; k < sizeof open2s / sizeof *open2s; k++) {
            path_int f = NEXT(path_int, open2s[k]);
            if (f) drop(f(p, O_RDONLY));
        }
        /* openat relative to a directory descriptor reads the directory's
         * link; an absolute path does not. */
        static const char* const openats[] = {"openat", "openat64"};
        int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t k = 0; k < sizeof openats / sizeof *openats; k++) {
            openat_fn f = NEXT(openat_fn, openats[k]);
            if (f) {
                drop(f(AT_FDCWD, p, O_RDONLY));
                if (dir >= 0) drop(f(dir, p + 1, O_RDONLY));
            }
        }
        readlink_fn f_readlink = NEXT(readlink_fn, "readlink");
        if (f_readlink) f_readlink(p, buf, sizeof buf);
        readlinkat_fn f_readlinkat = NEXT(readlinkat_fn, "readlinkat");
        if (f_readlinkat) f_readlinkat(AT_FDCWD, p, buf, sizeof buf);
        typedef ssize_t (*readlinkat_chk_fn)(int, const char*, char*, size_t, size_t);
        readlinkat_chk_fn f_readlinkat_chk = NEXT(readlinkat_chk_fn, "__readlinkat_chk");
        if (f_readlinkat_chk) f_readlinkat_chk(AT_FDCWD, p, buf, sizeof buf, sizeof buf);
        static const char* const xattrs[] = {"getxattr", "lgetxattr"};
        for (size_t k = 0; k < sizeof xattrs / sizeof *xattrs; k++) {
            getxattr_fn f = NEXT(getxattr_fn, xattrs[k]);
            if (f) f(p, "user.senvora", buf, sizeof buf);
        }
        chmod_fn f_chmod = NEXT(chmod_fn, "chmod");
        if (f_chmod) f_chmod(p, 0);
        chmod_fn f_mkdir = NEXT(chmod_fn, "mkdir");
        if (f_mkdir) f_mkdir(p, 0700); /* its parent does not exist */
        char rbuf[PATH_MAX];
        realpath_fn f_realpath = NEXT(realpath_fn, "realpath");
        if (f_realpath) f_realpath(p, rbuf);
        typedef char* (*realpath_chk_fn)(const char*, char*, size_t);
        realpath_chk_fn f_realpath_chk = NEXT(realpath_chk_fn, "__realpath_chk");
        if (f_realpath_chk) f_realpath_chk(p, rbuf, sizeof rbuf);
        canon_fn f_canon = NEXT(canon_fn, "canonicalize_file_name");
        if (f_canon) free(f_canon(p));
        fopen_fn f_fopen = NEXT(fopen_fn, "fopen");
        FILE* f = f_fopen ? f_fopen(p, "r") : NULL;
        if (f) fclose(f);
        fopen_fn f_fopen64 = NEXT(fopen_fn, "fopen64");
        f = f_fopen64 ? f_fopen64(p, "r") : NULL;
        if (f) fclose(f);
        opendir_fn f_opendir = NEXT(opendir_fn, "opendir");
        DIR* d = f_opendir ? f_opendir(p) : NULL;
        if (d) closedir(d);
        inotify_fn f_inotify = NEXT(inotify_fn, "inotify_add_watch");
        if (f_inotify) f_inotify(-1, p, IN_CREATE);
        if (dir >= 0) close(dir);
    }
}

/* Descriptor and stream calls on descriptors that are not open, and one
 * stream of the root directory (reading a directory fails). */
static void warm_descriptors(void)
{
    char buf[16];
    struct statfs sf;
    typedef ssize_t (*rw_fn)(int, void*, size_t);
    typedef ssize_t (*sr_fn)(int, void*, size_t, int);
    typedef ssize_t (*recvmsg_fn)(int, struct msghdr*, int);
    typedef int (*fd_int)(int);
    typedef int (*ioctl_fn)(int, unsigned long, ...);
    typedef int (*fstatfs_fn)(int, struct statfs*);
    typedef char* (*getcwd_fn)(char*, size_t);
    typedef char* (*getcwd_chk_fn)(char*, size_t, size_t);
    typedef FILE* (*fopen_fn)(const char*, const char*);
    typedef size_t (*fread_fn)(void*, size_t, size_t, FILE*);
    typedef char* (*fgets_fn)(char*, int, FILE*);
    typedef int (*fclose_fn)(FILE*);
    static const char* const rws[] = {"read", "write"};
    for (size_t k = 0; k < sizeof rws / sizeof *rws; k++) {
        rw_fn f = NEXT(rw_fn, rws[k]);
        if (f) f(-1, buf, 0);
    }
    static const char* const srs[] = {"recv", "send"};
    for (size_t k = 0; k < sizeof srs / sizeof *srs; k++) {
        sr_fn f = NEXT(sr_fn, srs[k]);
        if (f) f(-1, buf, 0, 0);
    }
    recvmsg_fn f_recvmsg = NEXT(recvmsg_fn, "recvmsg");
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    if (f_recvmsg) f_recvmsg(-1, &msg, 0);
    ioctl_fn f_ioctl = NEXT(ioctl_fn, "ioctl");
    if (f_ioctl) f_ioctl(-1, 0, NULL);
    fd_int f_isatty = NEXT(fd_int, "isatty");
    if (f_isatty) {
        f_isatty(-1);
        f_isatty(2); /* an open descriptor reads its link */
    }
    static const char* const fstatfss[] = {"fstatfs", "fstatfs64"};
    for (size_t k = 0; k < sizeof fstatfss / sizeof *fstatfss; k++) {
        fstatfs_fn f = NEXT(fstatfs_fn, fstatfss[k]);
        if (f) f(-1, &sf);
    }
    fd_int f_close = NEXT(fd_int, "close");
    if (f_close) f_close(-1);
    typedef int (*chdir_fn)(const char*);
    chdir_fn f_chdir = NEXT(chdir_fn, "chdir");
    if (f_chdir) f_chdir("."); /* stays where it is */
    char cwd[PATH_MAX];
    getcwd_fn f_getcwd = NEXT(getcwd_fn, "getcwd");
    if (f_getcwd) f_getcwd(cwd, sizeof cwd);
    getcwd_chk_fn f_getcwd_chk = NEXT(getcwd_chk_fn, "__getcwd_chk");
    if (f_getcwd_chk) f_getcwd_chk(cwd, sizeof cwd, sizeof cwd);
    fopen_fn f_fopen = NEXT(fopen_fn, "fopen");
    FILE* f = f_fopen ? f_fopen("/", "r") : NULL;
    if (f) {
        fread_fn f_fread = NEXT(fread_fn, "fread");
        if (f_fread) f_fread(buf, 1, sizeof buf, f);
        fgets_fn f_fgets = NEXT(fgets_fn, "fgets");
        if (f_fgets) f_fgets(buf, sizeof buf, f);
        typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);
        fwrite_fn f_fwrite = NEXT(fwrite_fn, "fwrite");
        if (f_fwrite) f_fwrite(buf, 1, 0, f);
        fclose_fn f_fclose = NEXT(fclose_fn, "fclose");
        if (f_fclose) f_fclose(f);
        else fclose(f);
    }
}

/* Sockets: a local one and a kernel-event one (which umockdev emulates),
 * each bound and connected to nowhere, then closed. */
static void warm_sockets(void)
{
    typedef int (*socket_fn)(int, int, int);
    typedef int (*addr_fn)(int, const struct sockaddr*, socklen_t);
    typedef int (*fd_int)(int);
    socket_fn f_socket = NEXT(socket_fn, "socket");
    addr_fn f_bind = NEXT(addr_fn, "bind");
    addr_fn f_connect = NEXT(addr_fn, "connect");
    fd_int f_close = NEXT(fd_int, "close");
    if (!f_socket || !f_close)
        return;
    struct sockaddr_un un;
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, NOWHERE);
    int s = f_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        if (f_connect) f_connect(s, (const struct sockaddr*)&un, sizeof un);
        f_close(s);
    }
    s = f_socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        /* An abstract name: binding it makes no file. */
        struct sockaddr_un ab;
        memset(&ab, 0, sizeof ab);
        ab.sun_family = AF_UNIX;
        if (f_bind) f_bind(s, (const struct sockaddr*)&ab, sizeof(sa_family_t));
        f_close(s);
    }
    s = f_socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (s >= 0) {
        struct sockaddr_nl nl;
        memset(&nl, 0, sizeof nl);
        nl.nl_family = AF_NETLINK;
        if (f_bind) f_bind(s, (const struct sockaddr*)&nl, sizeof nl);
        f_close(s);
    }
}

/* Called once by this preload's constructor. */
__attribute__((visibility("hidden"))) void senvora_preload_warm_next(void)
{
    int saved = errno;
    warm_paths();
    warm_descriptors();
    warm_sockets();
    errno = saved;
}

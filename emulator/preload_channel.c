/* The program's end of a channel to a bus of another process (see
 * preload_abi.h): right after the greeting the preload asks for a channel;
 * with one, the node's bulk and control submissions go through its shared
 * memory to a thread of the bus that serves this connection alone, and the
 * reaps are answered here, from the ring of completions the bus posts. The
 * node's descriptor becomes the channel's FIFO: ready exactly while the
 * ring holds a completion. Every other ioctl of the node still goes through
 * umockdev's socket, and so does everything in a forked child (its
 * descriptor copies the channel, not its connection). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <linux/usbdevice_fs.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "preload_abi.h"
#include "preload_channel.h"
#include "preload_maps.h"

/* usbfs mappings of a channel: address and length in this process. */
#define MAX_CHAN_MAPS 256

struct channel {
    struct senvora_emu_chan* shm;
    struct senvora_emu_usbfs* usbfs; /* the bus's usbfs count */
    int fifo_fd;          /* the FIFO, for readiness */
    pid_t pid;            /* the process that opened it */
    pthread_mutex_t slot; /* one request at a time */
    pthread_mutex_t reap; /* one reap at a time */
    /* Submissions made: released by the submitting thread, acquired by the
     * reaping one, so that the program's writes of a URB come before the
     * reap writes its status (the bus's process in between orders them, as
     * a kernel does, but no tool inside the program can see that). */
    uint64_t submitted; /* atomic */
    /* Its usbfs mappings (slot mutex held): transfers into them count no
     * buffer against the usbfs limit. */
    struct {
        uint64_t addr, len;
    } maps[MAX_CHAN_MAPS];
    int nmaps;
};

/* Every channel's usbfs mappings of this process, for munmap: entries under
 * g_maps_mu, taken before a channel's slot mutex; g_nmaps atomic for the
 * unlocked look of every munmap. A channel's entries go before it does. */
#define MAX_MAPS 1024
static struct senvora_preload_map g_maps[MAX_MAPS];
static int g_nmaps;
static pthread_mutex_t g_maps_mu = PTHREAD_MUTEX_INITIALIZER;

/* Channels of open nodes, by descriptor (atomic pointers). */
#define MAX_FDS 4096
static struct channel* g_chan[MAX_FDS];

static const char g_page[4096];

static long futex(uint32_t* word, int op, uint32_t val, const struct timespec* ts)
{
    return syscall(SYS_futex, word, op, val, ts, NULL, 0);
}

/* Takes a channel for node descriptor fd from the bus, when it gives one. */
void senvora_preload_channel_open(int fd, senvora_ioctl_fn real_ioctl, senvora_open_fn real_open)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    struct senvora_emu_channel_req rq;
    memset(&rq, 0, sizeof rq);
    rq.size = sizeof rq;
    const int saved = errno;
    if (real_ioctl(fd, SENVORA_EMU_CHANNEL, &rq) != 0 || !rq.ok || !memchr(rq.path, 0, sizeof rq.path)) {
        errno = saved;
        return;
    }
    char fifo[sizeof rq.path + 8];
    strcpy(fifo, rq.path);
    strcat(fifo, ".fifo");
    const int mfd = real_open(rq.path, O_RDWR | O_CLOEXEC);
    const int ffd = real_open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    unlink(rq.path);
    unlink(fifo);
    void* count = MAP_FAILED;
    if (rq.usbfs_path[0] && memchr(rq.usbfs_path, 0, sizeof rq.usbfs_path)) {
        const int cfd = real_open(rq.usbfs_path, O_RDWR | O_CLOEXEC);
        if (cfd >= 0) {
            count = mmap(NULL, sizeof(struct senvora_emu_usbfs), PROT_READ | PROT_WRITE, MAP_SHARED, cfd, 0);
            close(cfd);
        }
        if (count != MAP_FAILED && ((struct senvora_emu_usbfs*)count)->size != sizeof(struct senvora_emu_usbfs)) {
            munmap(count, sizeof(struct senvora_emu_usbfs));
            count = MAP_FAILED;
        }
    }
    void* p = MAP_FAILED;
    if (mfd >= 0)
        p = mmap(NULL, sizeof(struct senvora_emu_chan), PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (mfd >= 0)
        close(mfd);
    struct channel* ch = NULL;
    if (p != MAP_FAILED && ffd >= 0 && count != MAP_FAILED) {
        struct senvora_emu_chan* shm = p;
        const int fdflags = fcntl(fd, F_GETFD);
        if (shm->size == sizeof *shm && shm->version == SENVORA_EMU_CHAN_VERSION &&
            dup3(ffd, fd, (fdflags >= 0 && (fdflags & FD_CLOEXEC)) ? O_CLOEXEC : 0) == fd)
            ch = calloc(1, sizeof *ch);
    }
    if (!ch) {
        /* The bus's thread ends with the connection; until then the node
         * goes on through umockdev. */
        if (p != MAP_FAILED)
            munmap(p, sizeof(struct senvora_emu_chan));
        if (count != MAP_FAILED)
            munmap(count, sizeof(struct senvora_emu_usbfs));
        if (ffd >= 0)
            close(ffd);
        errno = saved;
        return;
    }
    ch->shm = p;
    ch->usbfs = count;
    ch->fifo_fd = ffd;
    ch->pid = getpid();
    pthread_mutex_init(&ch->slot, NULL);
    pthread_mutex_init(&ch->reap, NULL);
    __atomic_store_n(&g_chan[fd], ch, __ATOMIC_RELEASE);
    __atomic_store_n(&ch->shm->attached, 1u, __ATOMIC_SEQ_CST);
    errno = saved;
}

/* The channel of fd in this process, or NULL. */
static struct channel* channel_of(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return NULL;
    struct channel* ch = __atomic_load_n(&g_chan[fd], __ATOMIC_ACQUIRE);
    return ch && ch->pid == getpid() ? ch : NULL;
}

/* Tells the bus's thread that the slot or the submission ring has news;
 * the URB is not read after this. */
static void ring_bell(struct channel* ch)
{
    struct senvora_emu_chan* shm = ch->shm;
    __atomic_fetch_add(&ch->submitted, 1, __ATOMIC_RELEASE);
    __atomic_fetch_add(&shm->bell, 1u, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&shm->sleeping, __ATOMIC_SEQ_CST))
        futex(&shm->bell, FUTEX_WAKE, INT_MAX, NULL);
}

/* Counts n bytes of usbfs memory against the bus's limit, as the bus does;
 * 0 when that passes the limit (nothing counted). */
static int usbfs_charge(struct senvora_emu_usbfs* u, uint64_t n)
{
    const uint64_t limit = __atomic_load_n(&u->limit, __ATOMIC_SEQ_CST);
    const uint64_t now = __atomic_add_fetch(&u->used, n, __ATOMIC_SEQ_CST);
    if (limit && now > limit) {
        __atomic_fetch_sub(&u->used, n, __ATOMIC_SEQ_CST);
        return 0;
    }
    return 1;
}

/* Sends the request of the slot (its fields written) and waits for the
 * bus's answer: its result, or -1 with *err (ENODEV when the bus's process
 * has gone). Slot mutex held. */
static int request(struct channel* ch, uint32_t kind, int* err)
{
    struct senvora_emu_chan* shm = ch->shm;
    __atomic_store_n(&shm->req_kind, kind, __ATOMIC_RELAXED);
    const uint32_t seq = __atomic_load_n(&shm->req_seq, __ATOMIC_RELAXED) + 1;
    __atomic_store_n(&shm->req_seq, seq, __ATOMIC_SEQ_CST);
    ring_bell(ch);
    for (;;) {
        const uint32_t ans = __atomic_load_n(&shm->ans_seq, __ATOMIC_ACQUIRE);
        if (ans == seq)
            break;
        const struct timespec ts = {0, 200 * 1000 * 1000};
        futex(&shm->ans_seq, FUTEX_WAIT, ans, &ts);
        if (__atomic_load_n(&shm->ans_seq, __ATOMIC_ACQUIRE) != seq && kill(shm->bus_pid, 0) != 0 &&
            errno == ESRCH) {
            *err = ENODEV;
            return -1;
        }
    }
    *err = shm->err;
    return shm->result;
}

/* Whether n bytes at a lie in a usbfs mapping of ch. Slot mutex held. */
static int mapped(const struct channel* ch, uint64_t a, uint64_t n)
{
    for (int i = 0; i < ch->nmaps; i++)
        if (a >= ch->maps[i].addr && n <= ch->maps[i].len && a - ch->maps[i].addr <= ch->maps[i].len - n)
            return 1;
    return 0;
}

/* A bulk IN submission queued in the ring without waiting for the bus:
 * checked and counted here as the bus would (ENODEV once the device is
 * gone, ENOMEM past the usbfs limit). Returns 1 when it was queued (r and
 * err set), 0 when it must go through the slot. Slot mutex held. */
static int submit_bulk(struct channel* ch, struct usbdevfs_urb* urb, int* r, int* err)
{
    struct senvora_emu_chan* shm = ch->shm;
    if (!ch->usbfs || urb->type != USBDEVFS_URB_TYPE_BULK || !(urb->endpoint & 0x80) || urb->buffer_length < 0)
        return 0;
    const uint64_t head = __atomic_load_n(&shm->sub_head, __ATOMIC_RELAXED);
    if (head - __atomic_load_n(&shm->sub_tail, __ATOMIC_ACQUIRE) >= SENVORA_EMU_CHAN_RING)
        return 0;
    if (__atomic_load_n(&shm->gone, __ATOMIC_SEQ_CST)) {
        *r = -1;
        *err = ENODEV;
        return 1;
    }
    /* As the kernel: a buffer in usbfs memory is counted as mapped. */
    const uint64_t len = (uint64_t)urb->buffer_length;
    const uint64_t charge =
        SENVORA_EMU_URB_BOOKKEEPING + (mapped(ch, (uint64_t)(uintptr_t)urb->buffer, len) ? 0 : len);
    if (!usbfs_charge(ch->usbfs, charge)) {
        *r = -1;
        *err = ENOMEM;
        return 1;
    }
    struct senvora_emu_chan_submit* e = &shm->subs[head % SENVORA_EMU_CHAN_RING];
    e->urb = (uint64_t)(uintptr_t)urb;
    e->buffer = (uint64_t)(uintptr_t)urb->buffer;
    e->length = urb->buffer_length;
    e->endpoint = urb->endpoint;
    e->charge = charge;
    __atomic_store_n(&shm->sub_head, head + 1, __ATOMIC_SEQ_CST);
    ring_bell(ch);
    *r = 0;
    *err = 0;
    return 1;
}

/* SUBMITURB: a bulk IN transfer through the ring; any other through the
 * slot, waiting for the bus's answer (ENODEV when the bus's process has
 * gone). */
static int submit(struct channel* ch, struct usbdevfs_urb* urb, int* err)
{
    struct senvora_emu_chan* shm = ch->shm;
    pthread_mutex_lock(&ch->slot);
    int queued;
    if (submit_bulk(ch, urb, &queued, err)) {
        pthread_mutex_unlock(&ch->slot);
        return queued;
    }
    memcpy(shm->urb_copy, urb, sizeof *urb);
    shm->urb_addr = (uint64_t)(uintptr_t)urb;
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL)
        memcpy(shm->data, urb->buffer, (size_t)urb->buffer_length);
    const int r = request(ch, SENVORA_EMU_CHAN_REQ_SUBMIT, err);
    pthread_mutex_unlock(&ch->slot);
    return r;
}

/* Whether the ring holds a completion. */
static int ring_empty(struct senvora_emu_chan* shm, uint64_t tail)
{
    return __atomic_load_n(&shm->head, __ATOMIC_SEQ_CST) == tail;
}

/* The ring is empty: the FIFO becomes full (not ready), unless the bus
 * posted meanwhile (it drains a page after each post). */
static void settle(struct channel* ch, uint64_t tail)
{
    if (write(ch->fifo_fd, g_page, sizeof g_page) < 0) {
    }
    if (!ring_empty(ch->shm, tail)) {
        char page[sizeof g_page];
        if (read(ch->fifo_fd, page, sizeof page) < 0) {
        }
    }
}

/* REAPURB(NDELAY) from the ring: writes the URB's status and length and
 * returns its address; EAGAIN when nothing is done (ENODEV once the device
 * is gone). */
static int reap(struct channel* ch, void** arg, int* err)
{
    struct senvora_emu_chan* shm = ch->shm;
    pthread_mutex_lock(&ch->reap);
    (void)__atomic_load_n(&ch->submitted, __ATOMIC_ACQUIRE);
    const uint64_t tail = __atomic_load_n(&shm->tail, __ATOMIC_RELAXED);
    if (ring_empty(shm, tail)) {
        settle(ch, tail);
        pthread_mutex_unlock(&ch->reap);
        *err = __atomic_load_n(&shm->gone, __ATOMIC_SEQ_CST) ? ENODEV : EAGAIN;
        return -1;
    }
    const struct senvora_emu_chan_done d = shm->ring[tail % SENVORA_EMU_CHAN_RING];
    struct usbdevfs_urb* urb = (struct usbdevfs_urb*)(uintptr_t)d.urb;
    urb->status = d.status;
    urb->actual_length = d.actual;
    if (ch->usbfs)
        __atomic_fetch_sub(&ch->usbfs->used, d.charge, __ATOMIC_SEQ_CST);
    __atomic_store_n(&shm->tail, tail + 1, __ATOMIC_SEQ_CST);
    if (ring_empty(shm, tail + 1))
        settle(ch, tail + 1);
    pthread_mutex_unlock(&ch->reap);
    *arg = urb;
    return 0;
}

int senvora_preload_channel_ioctl(int fd, unsigned long request, void* arg, int* handled)
{
    struct channel* ch = channel_of(fd);
    *handled = 0;
    if (!ch)
        return 0;
    int err = 0, r;
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        r = reap(ch, (void**)arg, &err);
    } else if (request == USBDEVFS_SUBMITURB) {
        struct usbdevfs_urb* urb = arg;
        /* A control transfer larger than the slot goes through umockdev. */
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL &&
            (urb->buffer_length < 0 || (size_t)urb->buffer_length > SENVORA_EMU_CHAN_DATA))
            return 0;
        r = submit(ch, urb, &err);
    } else {
        return 0;
    }
    *handled = 1;
    if (r < 0)
        errno = err;
    return r;
}

SENVORA_PRELOAD_UNCHECKED void senvora_preload_channel_close(int fd)
{
    if (fd < 0 || fd >= MAX_FDS)
        return;
    struct channel* ch = __atomic_exchange_n(&g_chan[fd], NULL, __ATOMIC_ACQ_REL);
    if (!ch)
        return;
    if (ch->pid != getpid())
        return; /* a forked child's copy: the parent's channel stays */
    /* Its mappings stay mapped (the bus stops counting them with the
     * connection); munmap no longer tells anyone. */
    pthread_mutex_lock(&g_maps_mu);
    const int n = __atomic_load_n(&g_nmaps, __ATOMIC_RELAXED);
    __atomic_store_n(&g_nmaps, senvora_preload_maps_drop_owner(g_maps, n, ch), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_maps_mu);
    munmap(ch->shm, sizeof(struct senvora_emu_chan));
    if (ch->usbfs)
        munmap(ch->usbfs, sizeof(struct senvora_emu_usbfs));
    close(ch->fifo_fd);
    pthread_mutex_destroy(&ch->slot);
    pthread_mutex_destroy(&ch->reap);
    free(ch);
}

/* usbfs memory of a channel's node: a file of this process's own (memfd)
 * mapped here, which the bus maps too (REQ_MAP) and counts against its
 * usbfs limit, so that bulk transfers into it are written by the bus as
 * into its own memory. */
SENVORA_PRELOAD_UNCHECKED void* senvora_preload_channel_mmap(int fd, void* addr, size_t len, int prot, int flags, off_t off,
                                   senvora_mmap_fn real_mmap, int* handled)
{
    struct channel* ch = channel_of(fd);
    *handled = ch != NULL;
    if (!ch)
        return MAP_FAILED;
    if (off != 0 || !(flags & MAP_SHARED) || len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    const int mfd = (int)syscall(SYS_memfd_create, "senvora-usbfs", MFD_CLOEXEC);
    if (mfd < 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    void* p = MAP_FAILED;
    if (ftruncate(mfd, (off_t)len) == 0)
        p = real_mmap(addr, len, prot, MAP_SHARED | (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)), mfd, 0);
    if (p == MAP_FAILED) {
        close(mfd);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    int err = 0, r = -1;
    pthread_mutex_lock(&g_maps_mu);
    pthread_mutex_lock(&ch->slot);
    if (__atomic_load_n(&g_nmaps, __ATOMIC_RELAXED) >= MAX_MAPS || ch->nmaps >= MAX_CHAN_MAPS) {
        err = ENOMEM;
    } else {
        ch->shm->map_addr = (uint64_t)(uintptr_t)p;
        ch->shm->map_len = len;
        ch->shm->map_fd = mfd;
        r = request(ch, SENVORA_EMU_CHAN_REQ_MAP, &err);
    }
    if (r == 0) {
        ch->maps[ch->nmaps].addr = (uint64_t)(uintptr_t)p;
        ch->maps[ch->nmaps].len = len;
        ch->nmaps++;
        const int n = __atomic_load_n(&g_nmaps, __ATOMIC_RELAXED);
        g_maps[n] = (struct senvora_preload_map){.addr = p, .len = len, .owner = ch, .pid = getpid()};
        __atomic_store_n(&g_nmaps, n + 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&ch->slot);
    pthread_mutex_unlock(&g_maps_mu);
    close(mfd); /* the bus has its own mapping now */
    if (r != 0) {
        munmap(p, len);
        errno = err ? err : ENODEV;
        return MAP_FAILED;
    }
    return p;
}

/* Before munmap of addr: a channel's usbfs mapping there is given back to
 * the bus first (so that no transfer is written into what this process maps
 * at addr next). */
SENVORA_PRELOAD_UNCHECKED void senvora_preload_channel_munmap(void* addr)
{
    if (__atomic_load_n(&g_nmaps, __ATOMIC_ACQUIRE) == 0)
        return;
    pthread_mutex_lock(&g_maps_mu);
    const int n = __atomic_load_n(&g_nmaps, __ATOMIC_RELAXED);
    const int i = senvora_preload_maps_find(g_maps, n, addr, getpid());
    if (i >= 0) {
        struct channel* ch = g_maps[i].owner;
        __atomic_store_n(&g_nmaps, senvora_preload_maps_drop(g_maps, n, i), __ATOMIC_RELEASE);
        pthread_mutex_lock(&ch->slot);
        for (int j = 0; j < ch->nmaps; j++)
            if (ch->maps[j].addr == (uint64_t)(uintptr_t)addr) {
                ch->maps[j] = ch->maps[--ch->nmaps];
                break;
            }
        int err;
        ch->shm->map_addr = (uint64_t)(uintptr_t)addr;
        (void)request(ch, SENVORA_EMU_CHAN_REQ_UNMAP, &err);
        pthread_mutex_unlock(&ch->slot);
    }
    pthread_mutex_unlock(&g_maps_mu);
}

/* What the emulator's preload (fast_preload.c) and the emulated bus
 * (usbdevfs.cpp) say to each other. C, included by both.
 *
 * Two ways for a program's usbdevfs ioctls to reach an emulated device:
 *  - through umockdev's socket to the bus's worker thread (any process that
 *    runs under the preloads); the preload greets the bus with its pid right
 *    after the open (SENVORA_EMU_HELLO), so that bulk data can be written
 *    straight into the program's buffers;
 *  - in the process that owns the bus, straight into it: the bus registers
 *    its entry points with the preload (senvora_emu_preload_register), and
 *    the preload hands every ioctl, mmap and close of a node the bus serves
 *    to them, on the calling thread, as the kernel runs an ioctl on the
 *    caller's thread. No socket, no shared worker: boards pumped by
 *    different threads do not wait for one another.
 * A program of another process then asks for a channel of its own
 * (SENVORA_EMU_CHANNEL): shared memory with the bus through which its bulk
 * submissions go to a thread of the bus that serves only this connection
 * (a futex hand-over, no socket) and its completions come back in a ring
 * that the program reaps in its own process; the node's descriptor becomes
 * the channel's FIFO, whose readiness follows the ring. Its usbfs mappings
 * are files that the bus maps too, so that the controller writes bulk data
 * into them as into memory of its own. Everything else still goes through
 * umockdev's socket. */
#ifndef SENVORA_EMU_PRELOAD_ABI_H
#define SENVORA_EMU_PRELOAD_ABI_H

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The greeting: the client's pid, and a cookie read back to verify access. */
struct senvora_emu_hello {
    uint64_t magic; /* SENVORA_EMU_HELLO_MAGIC */
    int64_t pid;    /* the client's getpid() */
    uint64_t cookie;
};
#define SENVORA_EMU_HELLO_MAGIC 0x53454E564F454D55ull /* "SENVOEMU" */
/* Type 'S' is not used by usbdevfs ('U'). */
#define SENVORA_EMU_HELLO _IOW('S', 0x7E, struct senvora_emu_hello)

/* The channel request, sent after the greeting: the bus answers with the
 * path of the channel's shared memory (PATH) and of its FIFO (PATH.fifo),
 * both in the bus's directory; ok is 0 when the bus gives no channel (then
 * everything goes through umockdev's socket). The program removes both
 * names once it has them open. */
struct senvora_emu_channel_req {
    uint32_t size; /* sizeof(struct senvora_emu_channel_req) */
    uint32_t ok;
    char path[240];
    char usbfs_path[240]; /* the bus's usbfs count (struct senvora_emu_usbfs) */
};

/* The bus's usbfs memory count, shared with the programs of its channels,
 * which count their bulk submissions themselves: used may pass limit (when
 * not 0) only by a submission that is then refused with ENOMEM and takes
 * its bytes back. Accessed atomically. */
struct senvora_emu_usbfs {
    uint32_t size; /* sizeof(struct senvora_emu_usbfs) */
    uint32_t version;
    uint64_t limit;
    uint64_t used;
};
/* usbfs bookkeeping counted per transfer in flight (the kernel's records of
 * the URB and its completion, with the scatter list). */
#define SENVORA_EMU_URB_BOOKKEEPING 512
#define SENVORA_EMU_CHANNEL _IOWR('S', 0x7F, struct senvora_emu_channel_req)

/* One completed URB in the channel's ring. */
struct senvora_emu_chan_done {
    uint64_t urb;    /* the URB's address in the program */
    int32_t status;  /* written into the URB at its reap */
    int32_t actual;
    uint64_t charge; /* usbfs memory the bus counts until the reap */
};

#define SENVORA_EMU_CHAN_RING 4096       /* entries, a power of two */
#define SENVORA_EMU_CHAN_DATA (65535 + 8) /* a control transfer's setup and data */
#define SENVORA_EMU_CHAN_VERSION 3

/* What the request of the slot asks (senvora_emu_chan.req_kind). */
#define SENVORA_EMU_CHAN_REQ_SUBMIT 0 /* SUBMITURB of urb_copy */
/* usbfs memory: the program mapped map_len bytes of its file map_fd (a
 * descriptor of the program, opened by the bus through /proc) at map_addr;
 * the bus maps the same file, counts it against the usbfs limit and writes
 * bulk transfers whose buffer lies in it straight into its own view. */
#define SENVORA_EMU_CHAN_REQ_MAP 1
/* The mapping at map_addr goes (before the program unmaps it). */
#define SENVORA_EMU_CHAN_REQ_UNMAP 2

/* One bulk IN submission, queued without waiting for the bus: the program
 * counted its usbfs memory (charge) already. */
struct senvora_emu_chan_submit {
    uint64_t urb;
    uint64_t buffer;
    int32_t length;
    uint8_t endpoint;
    uint8_t pad[3];
    uint64_t charge;
};

/* The channel's shared memory. Bulk IN submissions go into the submission
 * ring (sub_head by the program, sub_tail by the bus); any other submission
 * is a request in the slot (req_seq bumped by the program; the bus answers
 * and sets ans_seq to it, a futex). After either the program bumps bell and
 * wakes it (a futex) when the bus's thread said it sleeps (sleeping). The
 * bus drains the submission ring before it answers a request, so transfers
 * queue in submission order. Only the bus writes head and the ring of
 * completions, only the program tail; the program takes a reaped
 * completion's usbfs memory back itself. All counters are accessed
 * atomically. */
struct senvora_emu_chan {
    uint32_t size;    /* sizeof(struct senvora_emu_chan) */
    uint32_t version; /* SENVORA_EMU_CHAN_VERSION */
    int32_t bus_pid;  /* the process that serves the channel */
    uint32_t gone;    /* the device was unplugged: an empty ring reaps ENODEV */
    uint32_t req_seq;
    uint32_t ans_seq;
    uint64_t head;          /* completions posted */
    uint64_t tail;          /* completions reaped */
    uint32_t bell;
    uint32_t sleeping;
    uint32_t attached; /* the program uses the channel: completions go to its ring */
    uint32_t req_kind; /* SENVORA_EMU_CHAN_REQ_*, written before req_seq */
    uint64_t sub_head;
    uint64_t sub_tail;
    struct senvora_emu_chan_done ring[SENVORA_EMU_CHAN_RING];
    struct senvora_emu_chan_submit subs[SENVORA_EMU_CHAN_RING];
    /* The request slot (req_kind): SUBMITURB of the URB at urb_addr, a copy
     * of it in urb_copy (struct usbdevfs_urb) and, for a control URB, of its
     * buffer in data; or a mapping's news (map_*); the answer in result and
     * err. */
    uint64_t urb_addr;
    int32_t result;
    int32_t err;
    uint64_t map_addr; /* REQ_MAP, REQ_UNMAP */
    uint64_t map_len;  /* REQ_MAP */
    int32_t map_fd;    /* REQ_MAP */
    int32_t pad2;
    uint8_t urb_copy[64];
    uint8_t data[SENVORA_EMU_CHAN_DATA];
};

/* The bus's entry points for nodes of its own process. Every call may come
 * from any thread of the process. */
struct senvora_emu_direct_ops {
    uint32_t size; /* sizeof(struct senvora_emu_direct_ops) */
    /* A connection to devnode (/dev/bus/usb/BBB/DDD) when the bus serves it,
     * else NULL: one per successful open. */
    void* (*attach)(const char* devnode);
    /* One ioctl: returns its result (>= 0), or -1 with *err set. */
    int (*ioctl)(void* conn, unsigned long request, void* arg, int* err);
    /* usbfs memory: the preload has mapped len bytes of shared memory at
     * addr for conn; returns 0 to keep it, or an errno (ENOMEM: over the
     * bus's usbfs memory limit) to refuse the mapping. */
    int (*map)(void* conn, void* addr, size_t len);
    /* The mapping at addr of len bytes goes (munmap). */
    void (*unmap)(void* conn, void* addr, size_t len);
    /* The node was closed: conn is gone, with its pending transfers. */
    void (*detach)(void* conn);
};

/* Defined by the preload. The bus calls it with its entry points when it is
 * created and with NULL when it goes; the preload uses them only in the
 * registering process (a forked child has a copy of the bus, not the bus). */
typedef void (*senvora_emu_preload_register_fn)(const struct senvora_emu_direct_ops* ops);
#define SENVORA_EMU_PRELOAD_REGISTER "senvora_emu_preload_register"

#ifdef __cplusplus
}
#endif

#endif

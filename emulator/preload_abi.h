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
 *    different threads do not wait for one another. */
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

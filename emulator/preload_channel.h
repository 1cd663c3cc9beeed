/* The program's end of a channel to a bus of another process
 * (preload_channel.c), for fast_preload.c. */
#ifndef SENVORA_PRELOAD_CHANNEL_H
#define SENVORA_PRELOAD_CHANNEL_H

#include <stddef.h>
#include <sys/types.h>

/* On the calls that a thread sanitizer's own symbolizer makes (mmap,
 * munmap, close, while it prints a report): there its interceptors are off,
 * so it does not see the map tables' mutex, and it would report the tables'
 * plain accesses as a race from inside the report it is printing, which
 * deadlocks on its own lock. The tables stay guarded by their mutex. */
#define SENVORA_PRELOAD_UNCHECKED __attribute__((no_sanitize("thread")))

typedef int (*senvora_ioctl_fn)(int, unsigned long, ...);
typedef int (*senvora_open_fn)(const char*, int, ...);
typedef void* (*senvora_mmap_fn)(void*, size_t, int, int, int, off_t);

/* Asks the bus behind node descriptor fd for a channel (after the greeting)
 * and, given one, makes fd the channel's FIFO; errno is kept. */
__attribute__((visibility("hidden"))) void senvora_preload_channel_open(int fd, senvora_ioctl_fn real_ioctl,
                                                                        senvora_open_fn real_open);
/* One ioctl of fd through its channel: *handled is 1 when it was, with the
 * result (or -1 and errno); 0 when fd has no channel in this process or the
 * request is not one the channel carries. */
__attribute__((visibility("hidden"))) int senvora_preload_channel_ioctl(int fd, unsigned long request, void* arg,
                                                                        int* handled);
/* mmap of fd: *handled is 1 when fd has a channel in this process, with the
 * usbfs mapping made with real_mmap (or MAP_FAILED and errno). */
__attribute__((visibility("hidden"))) void* senvora_preload_channel_mmap(int fd, void* addr, size_t len, int prot,
                                                                         int flags, off_t off, senvora_mmap_fn real_mmap,
                                                                         int* handled);
/* Called before munmap of addr: a channel's usbfs mapping there goes. */
__attribute__((visibility("hidden"))) void senvora_preload_channel_munmap(void* addr);
/* fd closes: its channel goes. */
__attribute__((visibility("hidden"))) void senvora_preload_channel_close(int fd);

#endif

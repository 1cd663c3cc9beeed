/* A preload's list of the usbfs mappings it made, for munmap and close: an
 * entry per mapping, owned by what made it (a node's connection in
 * fast_preload.c, a channel in preload_channel.c). Each list has its own
 * mutex, held by the callers of these. */
#ifndef SENVORA_PRELOAD_MAPS_H
#define SENVORA_PRELOAD_MAPS_H

#include <stddef.h>
#include <sys/types.h>

#include "preload_channel.h"

struct senvora_preload_map {
    void* addr;
    size_t len;
    void* owner;
    pid_t pid; /* the process that mapped it; 0: any */
};

/* The entry of the mapping at addr made by process pid (0: by any), or -1. */
SENVORA_PRELOAD_UNCHECKED static inline int senvora_preload_maps_find(const struct senvora_preload_map* maps, int n,
                                                                      const void* addr, pid_t pid)
{
    for (int i = 0; i < n; i++)
        if (maps[i].addr == addr && (pid == 0 || maps[i].pid == pid))
            return i;
    return -1;
}

/* Drops entry i of maps[0, n); returns the new count. */
SENVORA_PRELOAD_UNCHECKED static inline int senvora_preload_maps_drop(struct senvora_preload_map* maps, int n, int i)
{
    maps[i] = maps[n - 1];
    return n - 1;
}

/* Drops every entry of owner from maps[0, n) (its mappings stay mapped; no
 * one is told of them any more); returns the new count. */
SENVORA_PRELOAD_UNCHECKED static inline int senvora_preload_maps_drop_owner(struct senvora_preload_map* maps, int n,
                                                                            const void* owner)
{
    for (int i = 0; i < n;) {
        if (maps[i].owner == owner)
            n = senvora_preload_maps_drop(maps, n, i);
        else
            i++;
    }
    return n;
}

#endif

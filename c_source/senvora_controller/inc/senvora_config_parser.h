/* The control definition record shared with C callers and with Python ctypes
 * arrays. Natural C layout; do not reorder fields. */
#ifndef SENVORA_CONFIG_PARSER_H
#define SENVORA_CONFIG_PARSER_H

#include <stdint.h>

typedef struct {
    int64_t min;      /* lowest value passed to the control function */
    int64_t max;      /* highest value passed to the control function */
    int32_t step;     /* for the caller */
    int64_t def;      /* for the caller */
    uint32_t flags;   /* for the caller */
    char name[128];   /* display name, NUL-terminated */
    char func[128];   /* name of the global Lua function that applies the control */
    char* code;       /* Lua chunk defining func */
} Control;

#endif

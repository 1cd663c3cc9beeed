/* Script controller: one Lua 5.4 interpreter running application-defined
 * camera controls. It knows nothing of cameras: scripts reach the board only
 * through the owner's callbacks. */
#ifndef SENVORA_CONTROLLER_H
#define SENVORA_CONTROLLER_H

#include <stdint.h>
#include "senvora_config_parser.h"

#if defined(SENVORA_BUILDING_LIBRARY)
/* Keeps these functions exported even if the library is compiled with hidden visibility. */
#define SENVORA_CTRL_API __attribute__((visibility("default")))
#else
#define SENVORA_CTRL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Points to a controller_state; load_ctrls and get_ctrl cast it back after checking only for null. */
typedef void* CONTROLLER_HANDLE;

/* userdata comes from the call that runs the script, since init_controller takes none. */
typedef int (*read_reg_cb_t)(uint32_t reg, uint32_t* val, void* userdata);
typedef int (*write_reg_cb_t)(uint32_t reg, uint32_t val, void* userdata);
typedef int (*vr_cb_t)(uint8_t u8Command, uint16_t u16Value, uint16_t u16Index,
                       uint32_t u32BufSize, uint8_t* pu8Buf, void* userdata);
typedef void (*log_cb_t)(const char* msg);

/* Declared here so that C callers need no Lua headers. */
struct lua_State;

SENVORA_CTRL_API int init_controller(CONTROLLER_HANDLE* handle, read_reg_cb_t read_reg,
                                     write_reg_cb_t write_reg, vr_cb_t get_vr, vr_cb_t send_vr,
                                     log_cb_t log);
SENVORA_CTRL_API struct lua_State* init_lua(void);
/* The array is borrowed, not copied, so it must outlive its use by set_ctrl; a successful
   load_ctrls replaces it with its own out array. */
SENVORA_CTRL_API int register_ctrls(CONTROLLER_HANDLE handle, Control* controls,
                                    uint32_t controls_length);
SENVORA_CTRL_API int set_ctrl(CONTROLLER_HANDLE handle, const char* func_name, int64_t val,
                              void* userdata);
/* describe_controls also ends its scratch controller here, even after a script error. */
SENVORA_CTRL_API void deinit_controller(CONTROLLER_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif

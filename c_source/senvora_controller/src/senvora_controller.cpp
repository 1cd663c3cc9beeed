#include "senvora_controller.h"
// placeholder: to be implemented
int init_controller(CONTROLLER_HANDLE* h, read_reg_cb_t, write_reg_cb_t, vr_cb_t, vr_cb_t, log_cb_t) { *h = nullptr; return 0; }
struct lua_State* init_lua(void) { return nullptr; }
int register_ctrls(CONTROLLER_HANDLE, Control*, uint32_t) { return -1; }
int set_ctrl(CONTROLLER_HANDLE, const char*, int64_t, void*) { return -1; }
void deinit_controller(CONTROLLER_HANDLE) {}

/* Library-internal additions to the script controller: the declaration
 * reader behind Senvora_describeControls and the stop request behind
 * Senvora_interruptCtrl, the getter call behind Senvora_getCtrl and the
 * one-run load behind Senvora_loadCtrls. Not
 * exported; the C interface forwards to them. */
#ifndef SENVORA_CONTROLLER_EXTRAS_H
#define SENVORA_CONTROLLER_EXTRAS_H

#include <stdint.h>
#include "senvora_config_parser.h"
#include "senvora_controller.h"

#ifdef __cplusplus
extern "C" {
#endif

int describe_controls(const char* script, Control* out, uint32_t max, log_cb_t log);
void interrupt_ctrl(CONTROLLER_HANDLE handle);
int get_ctrl(CONTROLLER_HANDLE handle, const char* func_name, int64_t* value, void* userdata);
int load_ctrls(CONTROLLER_HANDLE handle, const char* script, Control* out, uint32_t max, void* userdata);

#ifdef __cplusplus
}
#endif

#endif

// senvorasrc's properties (the settings, the statistics) and its action
// signals (set-control, software-trigger).
#ifndef SENVORA_GST_SRC_PROPERTIES_H
#define SENVORA_GST_SRC_PROPERTIES_H

#include "src_state.h"

namespace senvora_gst {

// Installs the properties and the action signals, and their enum types.
void install_properties(GObjectClass* object);
void src_set_property(GObject* object, guint id, const GValue* v, GParamSpec* pspec);
void src_get_property(GObject* object, guint id, GValue* v, GParamSpec* pspec);
// Sets the control values on the open board when they changed after the
// settings' change count was `serial` (while start prepared the board with
// the values of that count).
void apply_controls_since(GstSenvoraSrc* src, guint64 serial);

}  // namespace senvora_gst

#endif

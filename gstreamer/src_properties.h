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

}  // namespace senvora_gst

#endif

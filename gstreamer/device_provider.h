/* senvoradeviceprovider: the attached boards as GstDevices (class
 * Video/Source) for gst-device-monitor-1.0 and any application's camera
 * list, each with a ready-made senvorasrc; added and removed as boards come
 * and go. */
#ifndef SENVORA_GST_DEVICE_PROVIDER_H
#define SENVORA_GST_DEVICE_PROVIDER_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_SENVORA_DEVICE_PROVIDER (gst_senvora_device_provider_get_type())
G_DECLARE_FINAL_TYPE(GstSenvoraDeviceProvider, gst_senvora_device_provider, GST, SENVORA_DEVICE_PROVIDER,
                     GstDeviceProvider)

#define GST_TYPE_SENVORA_DEVICE (gst_senvora_device_get_type())
G_DECLARE_FINAL_TYPE(GstSenvoraDevice, gst_senvora_device, GST, SENVORA_DEVICE, GstDevice)

G_END_DECLS

#endif

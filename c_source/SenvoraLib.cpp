// The exported C interface: create, forward, destroy. Holds no state; the
// handle is the address of a GjUsbCameraLib seen through UsbCameraLib.
#include "SenvoraLib.h"

#include "GjUsbCameraLib.h"

namespace {
inline UsbCameraLib* cam(SenvoraHandle h) { return static_cast<UsbCameraLib*>(h); }
}  // namespace

// Creates a camera, stores its handle, then runs the automatic open. The
// handle is stored whatever open returns and must be given to Senvora_close.
Uint32 Senvora_autoopen(SenvoraHandle& useHandle, SenvoraCfg* useCfg) {
    UsbCameraLib* c = new GjUsbCameraLib();
    useHandle = c;
    return c->open(useCfg);
}

// As Senvora_autoopen, selecting the usbIdx-th accepted board (the index scan reports).
Uint32 Senvora_open(SenvoraHandle& useHandle, SenvoraCfg* useCfg, Uint32 usbIdx) {
    UsbCameraLib* c = new GjUsbCameraLib();
    useHandle = c;
    return c->open(useCfg, usbIdx);
}

// Closes whatever the camera holds open and frees it. Always USB_CAMERA_NO_ERROR.
Uint32 Senvora_close(SenvoraHandle useHandle) {
    UsbCameraLib* c = cam(useHandle);
    c->close();
    delete c;
    return USB_CAMERA_NO_ERROR;
}

// Lists accepted boards on a temporary camera: the count, or USB_CAMERA_USB_CREATE_ERROR.
Uint32 Senvora_scan(SenvoraIndexinfo* pstUsbIdxArray) {
    UsbCameraLib* c = new GjUsbCameraLib();
    Uint32 r = c->scan(pstUsbIdxArray);
    delete c;
    return r;
}

// 1-based list positions of the devices of one vendor: the count, or USB_CAMERA_USB_CREATE_ERROR.
Uint32 Senvora_scan_old(Uint32* pUsbIdxArray, Uint16 useVID) {
    UsbCameraLib* c = new GjUsbCameraLib();
    Uint32 r = c->scan(pUsbIdxArray, useVID);
    delete c;
    return r;
}

// Starts capture and the stream statistics afresh (beginCapture).
Uint32 Senvora_beginCaptureImage(SenvoraHandle h) { return cam(h)->beginCapture(); }
Uint32 Senvora_endCaptureImage(SenvoraHandle h) { return cam(h)->endCapture(); }
Uint32 Senvora_shot(SenvoraHandle h) { return cam(h)->shot(); }
Uint32 Senvora_captureImage(SenvoraHandle h) { return cam(h)->capture(); }
Uint32 Senvora_readImage(SenvoraHandle h, const SenvoraOutData*& pstFrameData) {
    SenvoraOutData* p = nullptr;
    Uint32 r = cam(h)->read(p);
    pstFrameData = p;
    return r;
}
Uint32 Senvora_del(SenvoraHandle h) { return cam(h)->del(); }
Uint32 Senvora_flush(SenvoraHandle h) { return cam(h)->flush(); }
Uint32 Senvora_availableImage(SenvoraHandle h) { return cam(h)->available(); }
Uint32 Senvora_writeSensorReg(SenvoraHandle h, Uint32 regAddr, Uint32 val) { return cam(h)->writeSensorReg(regAddr, val); }
Uint32 Senvora_readSensorReg(SenvoraHandle h, Uint32 regAddr, Uint32* pval) { return cam(h)->readSensorReg(regAddr, pval); }
Uint32 Senvora_getSensorCfg(SenvoraHandle h, SenvoraCfg* useCfg) { return cam(h)->getSensorCfg(useCfg); }
Uint32 Senvora_writeReg_8_8(SenvoraHandle h, Uint32 s, Uint32 r, Uint32 v) { return cam(h)->writeReg_8_8(s, r, v); }
Uint32 Senvora_readReg_8_8(SenvoraHandle h, Uint32 s, Uint32 r, Uint32* p) { return cam(h)->readReg_8_8(s, r, p); }
Uint32 Senvora_writeReg_8_16(SenvoraHandle h, Uint32 s, Uint32 r, Uint32 v) { return cam(h)->writeReg_8_16(s, r, v); }
Uint32 Senvora_readReg_8_16(SenvoraHandle h, Uint32 s, Uint32 r, Uint32* p) { return cam(h)->readReg_8_16(s, r, p); }
Uint32 Senvora_writeReg_16_8(SenvoraHandle h, Uint32 s, Uint32 r, Uint32 v) { return cam(h)->writeReg_16_8(s, r, v); }
Uint32 Senvora_readReg_16_8(SenvoraHandle h, Uint32 s, Uint32 r, Uint32* p) { return cam(h)->readReg_16_8(s, r, p); }
Uint32 Senvora_writeReg_16_16(SenvoraHandle h, Uint32 s, Uint32 r, Uint32 v) { return cam(h)->writeReg_16_16(s, r, v); }
Uint32 Senvora_readReg_16_16(SenvoraHandle h, Uint32 s, Uint32 r, Uint32* p) { return cam(h)->readReg_16_16(s, r, p); }
Uint32 Senvora_writeReg_16_32(SenvoraHandle h, Uint32 s, Uint32 r, Uint32 v) { return cam(h)->writeReg_16_32(s, r, v); }
Uint32 Senvora_readReg_16_32(SenvoraHandle h, Uint32 s, Uint32 r, Uint32* p) { return cam(h)->readReg_16_32(s, r, p); }
Uint32 Senvora_VRCMD(SenvoraHandle h, Uint8 u8Command, Uint8 u8Direction, Uint16 u16Vvalue, Uint16 u16Index,
                     Uint32 u32BufSize, Uint8* pu8Buf, Uint32* pu32DataNum) {
    return cam(h)->SendVRCommand(u8Command, u8Direction, u16Vvalue, u16Index, u32BufSize, pu8Buf, pu32DataNum);
}
void Senvora_enableForceRead(SenvoraHandle h) { cam(h)->enableForceRead(); }
void Senvora_disableForceRead(SenvoraHandle h) { cam(h)->disableForceRead(); }
// Host-to-device vendor request; the byte count is dropped (Senvora_VRCMD reports it).
Uint32 Senvora_setboardConfig(SenvoraHandle h, Uint8 u8Command, Uint16 u16Value, Uint16 u16Index,
                              Uint32 u32BufSize, Uint8* pu8Buf) {
    Uint32 n = 0;
    return cam(h)->SendVRCommand(u8Command, 0x00, u16Value, u16Index, u32BufSize, pu8Buf, &n);
}
// Device-to-host vendor request; the byte count is dropped.
Uint32 Senvora_getboardConfig(SenvoraHandle h, Uint8 u8Command, Uint16 u16Value, Uint16 u16Index,
                              Uint32 u32BufSize, Uint8* pu8Buf) {
    Uint32 n = 0;
    return cam(h)->SendVRCommand(u8Command, 0x80, u16Value, u16Index, u32BufSize, pu8Buf, &n);
}
Uint32 Senvora_readUserData(SenvoraHandle h, Uint16 a, Uint8 l, Uint8* d) { return cam(h)->readUserData(a, l, d); }
Uint32 Senvora_writeUserData(SenvoraHandle h, Uint16 a, Uint8 l, Uint8* d) { return cam(h)->writeUserData(a, l, d); }
Uint32 Senvora_getSingleFrame(SenvoraHandle h, const SenvoraOutData*& pstFrameData, int time_out) {
    SenvoraOutData* p = nullptr;
    Uint32 r = cam(h)->getSingleFrame(p, time_out);
    pstFrameData = p;
    return r;
}
Uint32 Senvora_softTrigger(SenvoraHandle h) { return cam(h)->softTrigger(); }
Uint32 Senvora_setMode(SenvoraHandle h, int mode) { return cam(h)->setMode(mode); }
Uint32 Senvora_isFrameReady(SenvoraHandle h) { return cam(h)->isFrameReady(); }
Uint32 Senvora_getUsbType(SenvoraHandle h, Uint8* d, Uint8* i) { return cam(h)->getUsbType(d, i); }
Int32 Senvora_registerCtrls(SenvoraHandle h, Control* controls, Uint32 n) { return cam(h)->registerCtrls(controls, n); }
// The handle itself is the user data that the control's script callbacks act on.
Int32 Senvora_setCtrl(SenvoraHandle h, const char* func_name, Int64 val) { return cam(h)->setCtrl(func_name, val, h); }
Uint32 Senvora_setCamCfg(SenvoraHandle h, SenvoraCfg* cfg) { return cam(h)->setCamCfg(cfg); }
Uint32 Senvora_isRecording(SenvoraHandle h) { return h && static_cast<GjUsbCameraLib*>(cam(h))->recorder() ? 1 : 0; }

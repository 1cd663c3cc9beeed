/* The Senvora SDK's C interface: every function creates, destroys or forwards
 * to one camera object named by an opaque SenvoraHandle.
 *
 * In C++ the out-parameters of open, readImage and getSingleFrame are
 * references; a C compiler sees pointers of the same ABI. */
#ifndef SENVORA_SENVORALIB_H
#define SENVORA_SENVORALIB_H

#include "common.h"
#include "senvora_config_parser.h"

#if defined(SENVORA_BUILDING_LIBRARY)
#define SENVORA_API __attribute__((visibility("default")))
#else
#define SENVORA_API
#endif

typedef void* SenvoraHandle;

#ifdef __cplusplus
#define SENVORA_REF(T) T&
extern "C" {
#else
#define SENVORA_REF(T) T*
#endif

SENVORA_API Uint32 Senvora_autoopen(SENVORA_REF(SenvoraHandle) useHandle, SenvoraCfg* useCfg);
SENVORA_API Uint32 Senvora_open(SENVORA_REF(SenvoraHandle) useHandle, SenvoraCfg* useCfg, Uint32 usbIdx);
SENVORA_API Uint32 Senvora_close(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_scan(SenvoraIndexinfo* pstUsbIdxArray);

SENVORA_API Uint32 Senvora_beginCaptureImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_endCaptureImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_captureImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_readImage(SenvoraHandle useHandle, SENVORA_REF(const SenvoraOutData*) pstFrameData);
SENVORA_API Uint32 Senvora_del(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_flush(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_availableImage(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_writeSensorReg(SenvoraHandle useHandle, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readSensorReg(SenvoraHandle useHandle, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_getSensorCfg(SenvoraHandle useHandle, SenvoraCfg* useCfg);
SENVORA_API Uint32 Senvora_writeReg_8_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_8_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_8_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_8_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_16_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_16_8(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_16_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_16_16(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API Uint32 Senvora_writeReg_16_32(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32 val);
SENVORA_API Uint32 Senvora_readReg_16_32(SenvoraHandle useHandle, Uint32 shipAddr, Uint32 regAddr, Uint32* pval);
SENVORA_API void Senvora_enableForceRead(SenvoraHandle useHandle);
SENVORA_API void Senvora_disableForceRead(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_setboardConfig(SenvoraHandle useHandle, Uint8 u8Command, Uint16 u16Value,
                                          Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf);
SENVORA_API Uint32 Senvora_getboardConfig(SenvoraHandle useHandle, Uint8 u8Command, Uint16 u16Value,
                                          Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf);
SENVORA_API Uint32 Senvora_readUserData(SenvoraHandle useHandle, Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data);
SENVORA_API Uint32 Senvora_writeUserData(SenvoraHandle useHandle, Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data);
SENVORA_API Uint32 Senvora_getSingleFrame(SenvoraHandle useHandle, SENVORA_REF(const SenvoraOutData*) pstFrameData,
                                          int time_out);
SENVORA_API Uint32 Senvora_softTrigger(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_setMode(SenvoraHandle useHandle, int mode);
SENVORA_API Uint32 Senvora_isFrameReady(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_getUsbType(SenvoraHandle useHandle, Uint8* pu8DevUsbType, Uint8* pu8InfUsbType);
SENVORA_API Int32 Senvora_registerCtrls(SenvoraHandle useHandle, Control* controls, Uint32 controls_length);
SENVORA_API Int32 Senvora_setCtrl(SenvoraHandle useHandle, const char* func_name, Int64 val);
SENVORA_API Uint32 Senvora_setCamCfg(SenvoraHandle useHandle, SenvoraCfg* pstUseCfg);

/* Keep a frame's data (pu8ImageData of a frame handed out by
 * Senvora_readImage or Senvora_getSingleFrame) allocated until the matching
 * release, even across Senvora_setCamCfg and Senvora_close. The bytes stay
 * readable; while the camera still owns the slot, later frames may overwrite
 * them after the frame is released with Senvora_del. */
SENVORA_API void Senvora_retainImageData(const Uint8* data);
SENVORA_API void Senvora_releaseImageData(const Uint8* data);

/* The status code as its name, e.g. "USB_CAMERA_DATA_LEN_ERROR"; "UNKNOWN_STATUS" otherwise. */
SENVORA_API const char* Senvora_statusText(Uint32 status);

#ifdef __cplusplus
}

/* These three keep C++ linkage. */
SENVORA_API Uint32 Senvora_shot(SenvoraHandle useHandle);
SENVORA_API Uint32 Senvora_VRCMD(SenvoraHandle useHandle, Uint8 u8Command, Uint8 u8Direction, Uint16 u16Vvalue,
                                 Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf, Uint32* pu32DataNum);
SENVORA_API Uint32 Senvora_scan_old(Uint32* pUsbIdxArray, Uint16 useVID);
#endif

#undef SENVORA_REF
#endif

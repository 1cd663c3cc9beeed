/* The camera interface: 39 operations in a fixed slot order. The C interface
 * and the script callbacks reach the camera only through it. */
#ifndef SENVORA_USBCAMERALIB_H
#define SENVORA_USBCAMERALIB_H

#include "common.h"
#include "senvora_config_parser.h"

/* Abstract base between callers and the concrete camera: the C functions cast their opaque handle
   back to this type and dispatch through the virtual table. An opened camera is driven through the
   capture and read calls, then closed and deleted; one made only to scan is deleted without open
   or close. The class has no data members, so all state lives in the implementing class. The
   numbers beside the methods count slots after the destructor, and inserting or reordering a
   method would shift every later slot. */
class UsbCameraLib {
public:
    /* Must stay virtual: Senvora_close and the scan functions delete a GjUsbCameraLib through a
       pointer of this type. */
    virtual ~UsbCameraLib() {}

    virtual Uint32 open(SenvoraCfg* pstUseCfg) = 0;                                   /* 0 */
    virtual Uint32 close() = 0;                                                       /* 1 */
    virtual Uint32 capture() = 0;                                                     /* 2 */
    /* The pointer is an output. Senvora_readImage presets it to null and copies it out whatever
       the status, so an implementation that leaves it alone on failure gives the caller null. */
    virtual Uint32 read(SenvoraOutData*& pstFrameData) = 0;                           /* 3 */
    virtual Uint32 del() = 0;                                                         /* 4 */
    virtual Uint32 flush() = 0;                                                       /* 5 */
    virtual Uint32 available() = 0;                                                   /* 6 */
    virtual Uint32 writeSensorReg(Uint32 u32RegAddr, Uint32 u32Val) = 0;              /* 7 */
    virtual Uint32 readSensorReg(Uint32 u32RegAddr, Uint32* pu32Val) = 0;             /* 8 */
    virtual Uint32 getSensorCfg(SenvoraCfg* pstUseCfg) = 0;                           /* 9 */
    virtual Uint32 scan(Uint32* pu32UsbIdxArray, Uint16 u16UseVID) = 0;               /* 10 */
    /* Count and error code share the one return value, so callers must test for
       USB_CAMERA_USB_CREATE_ERROR before using the result as a count. */
    virtual Uint32 scan(SenvoraIndexinfo* pstUsbIdxArray) = 0;                        /* 11 */
    virtual Uint32 open(SenvoraCfg* pstUseCfg, Uint32 u32UsbIndex) = 0;               /* 12 */
    virtual Uint32 beginCapture() = 0;                                                /* 13 */
    virtual Uint32 endCapture() = 0;                                                  /* 14 */
    virtual Uint32 shot() = 0;                                                        /* 15 */
    /* In the register calls address, register and value are all Uint32, so swapped arguments
       compile without a warning. */
    virtual Uint32 writeReg_8_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) = 0;    /* 16 */
    virtual Uint32 readReg_8_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) = 0;   /* 17 */
    virtual Uint32 writeReg_8_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) = 0;   /* 18 */
    virtual Uint32 readReg_8_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) = 0;  /* 19 */
    virtual Uint32 writeReg_16_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) = 0;   /* 20 */
    virtual Uint32 readReg_16_8(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) = 0;  /* 21 */
    virtual Uint32 writeReg_16_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) = 0;  /* 22 */
    virtual Uint32 readReg_16_16(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) = 0; /* 23 */
    virtual Uint32 writeReg_16_32(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32 u32Val) = 0;  /* 24 */
    virtual Uint32 readReg_16_32(Uint32 u32ShipAddr, Uint32 u32RegAddr, Uint32* pu32Val) = 0; /* 25 */
    /* Direction 0x00 sends pu8Buf to the device and 0x80 fills it from the device; the byte count
       comes back through pu32DataNum. */
    virtual Uint32 SendVRCommand(Uint8 u8Command, Uint8 u8Direction, Uint16 u16Value,
                                 Uint16 u16Index, Uint32 u32BufSize, Uint8* pu8Buf,
                                 Uint32* pu32DataNum) = 0;                            /* 26 */
    virtual void enableForceRead() = 0;                                               /* 27 */
    virtual void disableForceRead() = 0;                                              /* 28 */
    /* The Uint8 length limits one call to 255 bytes; passing 256 would wrap to 0. */
    virtual Uint32 readUserData(Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data) = 0;     /* 29 */
    virtual Uint32 writeUserData(Uint16 u16Addr, Uint8 u8Len, Uint8* pu8Data) = 0;    /* 30 */
    virtual Uint32 softTrigger() = 0;                                                 /* 31 */
    virtual Uint32 isFrameReady() = 0;                                                /* 32 */
    virtual Uint32 getSingleFrame(SenvoraOutData*& pstFrameData, int time_out) = 0;   /* 33 */
    virtual Uint32 setMode(int mode) = 0;                                             /* 34 */
    virtual Uint32 getUsbType(Uint8* pu8DevUsbType, Uint8* pu8InfUsbType) = 0;        /* 35 */
    virtual Int32 registerCtrls(Control* controls, Uint32 controls_length) = 0;       /* 36 */
    /* The C interface passes the camera's own handle as userdata, which the script callbacks use
       to reach this object. */
    virtual Int32 setCtrl(const char* func_name, Int64 val, void* userdata) = 0;      /* 37 */
    virtual Uint32 setCamCfg(SenvoraCfg* pstUseCfg) = 0;                              /* 38 */
};

#endif

/* Camera controls as Lua scripts, from C.
 *
 * Opens the first board (sensor at I2C address 0x36 with 16-bit registers
 * and 16-bit values), registers three controls of which one is broken on
 * purpose, sets the two good ones with values outside their limits and reads
 * the sensor registers back: they hold the clamped values.
 *
 *   controls_example [usb-index]
 *
 * Exit status 0 when everything behaved as described, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "SenvoraLib.h"

#define EXPOSURE_REG 0x3501
#define GAIN_REG 0x350A

/* The control scripts. Each defines the global function named in its record;
 * writeReg reaches the sensor in the register family configured at open. */
static char exposure_code[] =
    "function exposure(v)\n"
    "  local status = writeReg(0x3501, v)\n"
    "  if status ~= 0 then error(('exposure: writeReg failed with 0x%X'):format(status)) end\n"
    "end\n";
static char gain_code[] =
    "function gain(v)\n"
    "  local status = writeReg(0x350A, v)\n"
    "  if status ~= 0 then error(('gain: writeReg failed with 0x%X'):format(status)) end\n"
    "end\n";
static char broken_code[] = "function broken(v) writeReg(0x3000, v)\n"; /* missing 'end' */

static Control make_control(const char* func, int64_t min, int64_t max, int64_t def, char* code) {
    Control c;
    memset(&c, 0, sizeof c);
    c.min = min;
    c.max = max;
    c.step = 1;
    c.def = def;
    snprintf(c.name, sizeof c.name, "%s", func);
    snprintf(c.func, sizeof c.func, "%s", func);
    c.code = code;
    return c;
}

/* Reads one sensor register and compares it with what it should hold. */
static int expect_register(SenvoraHandle cam, Uint32 reg, Uint32 want) {
    Uint32 val = 0;
    Uint32 status = Senvora_readSensorReg(cam, reg, &val);
    if (status != USB_CAMERA_NO_ERROR) {
        printf("reading register 0x%04X failed: %s\n", (unsigned)reg, Senvora_statusText(status));
        return 0;
    }
    printf("register 0x%04X = %u (expected %u)\n", (unsigned)reg, (unsigned)val, (unsigned)want);
    return val == want;
}

int main(int argc, char** argv) {
    Uint32 index = argc > 1 ? (Uint32)strtoul(argv[1], NULL, 0) : 0;
    SenvoraCfg cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.u32Width = 640;
    cfg.u32Height = 480;
    cfg.u8PixelBytes = 1;
    cfg.u8PixelBits = 8;
    cfg.u32I2cAddr = 0x36;
    cfg.emI2cMode = I2C_MODE_16_16;
    cfg.emImageFmtMode = FORMAT_MODE_RAW;

    SenvoraHandle cam = NULL;
    Uint32 status = Senvora_open(&cam, &cfg, index);
    if (status != USB_CAMERA_NO_ERROR) {
        printf("open failed: %s\n", Senvora_statusText(status));
        Senvora_close(cam); /* the handle exists even when open fails */
        return 1;
    }

    /* The array stays ours; it must stay alive while controls are set. */
    Control controls[3];
    controls[0] = make_control("exposure", 1, 1000, 100, exposure_code);
    controls[1] = make_control("broken", 0, 1, 0, broken_code);
    controls[2] = make_control("gain", 16, 248, 16, gain_code);

    int ok = 1;
    /* The broken chunk's syntax error is printed; the other two load. */
    Int32 failed = Senvora_registerCtrls(cam, controls, 3);
    printf("registerCtrls: %d\n", (int)failed);
    ok &= failed == -1;

    /* Outside the limits: exposure arrives as 1000, gain as 16. */
    ok &= Senvora_setCtrl(cam, "exposure", 5000) == 0;
    ok &= Senvora_setCtrl(cam, "gain", 0) == 0;
    ok &= expect_register(cam, EXPOSURE_REG, 1000);
    ok &= expect_register(cam, GAIN_REG, 16);

    Senvora_close(cam);
    printf("%s\n", ok ? "controls behaved as expected" : "controls did NOT behave as expected");
    return ok ? 0 : 1;
}

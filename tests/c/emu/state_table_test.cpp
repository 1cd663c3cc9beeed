// Every public C call in every state a user can put a camera in.
//
// The columns are the states, the rows the calls. Each cell is checked on a
// fresh emulated bus with a fresh camera: the camera is driven into the
// state, the call is made once with arguments that are valid on an open
// camera, and the camera is closed; close must leave no transfer queued at
// the board (and, in the ASan build, no memory behind).
//
// States (the frame queue they leave in brackets):
//   NoBoard           Senvora_autoopen with no board attached [empty]
//   IndexBeyond       Senvora_open with index 1 and one board attached [empty]
//   Idle              open USB 2 board [empty]
//   Streaming         after Senvora_beginCaptureImage and one frame captured [frames]
//   StoppedByError    streaming until a bulk transfer stalled: capture refuses [empty]
//   StoppedAfterShot  after one Senvora_shot on an idle camera [frames]
//   Ended             streaming, one frame captured, Senvora_endCaptureImage [frames]
//   ExternalTrigger   USB 2 board switched to external-trigger mode [empty]
//   Usb3              open USB 3 board (no single-frame support) [empty]
// and, in tables of their own at the end, TriggerAfterStreaming and
// WaitingCapture (another thread's single-frame call waits for a trigger).
#include "capture_emu.h"
#include "core_emu.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Column {
    kNoBoard,
    kIndexBeyond,
    kIdle,
    kStreaming,
    kStoppedByError,
    kStoppedAfterShot,
    kEnded,
    kExternalTrigger,
    kUsb3,
    kColumns
};

const char* const kColumnNames[kColumns] = {"NoBoard", "IndexBeyond", "Idle", "Streaming", "StoppedByError",
                                            "StoppedAfterShot", "Ended", "ExternalTrigger", "Usb3"};

constexpr int kExternalTriggerMode = 1;
constexpr int kContinuousMode = 2;

// What a cell expects of a call's result.
struct Expect {
    enum Kind { kExact, kCount, kFrames, kVoid } kind;
    Uint32 value;
};

constexpr Expect is(Uint32 v) { return {Expect::kExact, v}; }
constexpr Expect OK = is(USB_CAMERA_NO_ERROR);
constexpr Expect CREATE = is(USB_CAMERA_USB_CREATE_ERROR);
constexpr Expect TASK = is(USB_CAMERA_USB_TASK_ERROR);
constexpr Expect FW = is(USB_BOARD_FW_VERSION_NOT_SUPPORT_ERROR);
constexpr Expect EMPTY = is(USB_CAMERA_READ_EMPTY_ERROR);
constexpr Expect NODEL = is(USB_CAMERA_DEL_EMPTY_ERROR);
constexpr Expect TIMEOUT = is(USB_CAMERA_USB_TIMEOUT_ERROR);
constexpr Expect INTERRUPTED = is(USB_CAMERA_INTERRUPTED);
constexpr Expect BUSY = is(USB_CAMERA_CAPTURE_BUSY_ERROR);
constexpr Expect FAIL = is(Uint32(-1));               // Int32 -1 of the control calls
constexpr Expect COUNT = {Expect::kCount, 0};         // any count 0..255 (no status)
constexpr Expect FRAMES = {Expect::kFrames, 0};       // a count 1..255
constexpr Expect VOID = {Expect::kVoid, 0};           // the call has no result

bool matches(const Expect& e, Uint32 r) {
    switch (e.kind) {
    case Expect::kExact: return r == e.value;
    case Expect::kCount: return r <= 255;
    case Expect::kFrames: return r >= 1 && r <= 255;
    case Expect::kVoid: return true;
    }
    return false;
}

std::string describe(Uint32 r) {
    if (r == Uint32(-1)) return "-1";
    if (r <= 255) return std::to_string(r);
    return std::to_string(r) + " (" + Senvora_statusText(r) + ")";
}

std::string describe(const Expect& e) {
    switch (e.kind) {
    case Expect::kExact: return describe(e.value);
    case Expect::kCount: return "a count 0..255";
    case Expect::kFrames: return "a frame count 1..255";
    case Expect::kVoid: return "no result";
    }
    return "?";
}

// What a call sees of its cell. A call that closes the camera sets cam to null.
struct Cell {
    SenvoraHandle cam;
    senvora_emu_board* board;  // null when no board is attached
    const char* preset;        // the board's preset ("usb2" when none is attached)
    SenvoraCfg cfg;            // the configuration the camera was opened with
};

using Call = Uint32 (*)(Cell&);

// ---- the calls, with arguments valid on an open camera ----

constexpr Uint32 kSensor = 0x36;
constexpr Uint32 kReg = 0x3500;

Uint32 capture(Cell& c) { return Senvora_captureImage(c.cam); }

Uint32 read_image(Cell& c) {
    const SenvoraOutData* f = reinterpret_cast<const SenvoraOutData*>(&c);
    const Uint32 r = Senvora_readImage(c.cam, f);
    if ((r == 0) != (f != nullptr)) ADD_FAILURE() << "readImage: frame pointer does not match status " << describe(r);
    return r;
}

Uint32 del(Cell& c) { return Senvora_del(c.cam); }
Uint32 flush(Cell& c) { return Senvora_flush(c.cam); }
Uint32 available(Cell& c) { return Senvora_availableImage(c.cam); }
Uint32 enable_force_read(Cell& c) { Senvora_enableForceRead(c.cam); return 0; }
Uint32 disable_force_read(Cell& c) { Senvora_disableForceRead(c.cam); return 0; }
Uint32 write_sensor(Cell& c) { return Senvora_writeSensorReg(c.cam, kReg, 0x12); }
Uint32 read_sensor(Cell& c) { Uint32 v = 0; return Senvora_readSensorReg(c.cam, kReg, &v); }
Uint32 get_sensor_cfg(Cell& c) { SenvoraCfg out{}; return Senvora_getSensorCfg(c.cam, &out); }

Uint32 write_8_8(Cell& c) { return Senvora_writeReg_8_8(c.cam, kSensor, 0x10, 0x5A); }
Uint32 read_8_8(Cell& c) { Uint32 v = 0; return Senvora_readReg_8_8(c.cam, kSensor, 0x10, &v); }
Uint32 write_8_16(Cell& c) { return Senvora_writeReg_8_16(c.cam, kSensor, 0x10, 0x1234); }
Uint32 read_8_16(Cell& c) { Uint32 v = 0; return Senvora_readReg_8_16(c.cam, kSensor, 0x10, &v); }
Uint32 write_16_8(Cell& c) { return Senvora_writeReg_16_8(c.cam, kSensor, kReg, 0x5A); }
Uint32 read_16_8(Cell& c) { Uint32 v = 0; return Senvora_readReg_16_8(c.cam, kSensor, kReg, &v); }
Uint32 write_16_16(Cell& c) { return Senvora_writeReg_16_16(c.cam, kSensor, kReg, 0x1234); }
Uint32 read_16_16(Cell& c) { Uint32 v = 0; return Senvora_readReg_16_16(c.cam, kSensor, kReg, &v); }
Uint32 write_16_32(Cell& c) { return Senvora_writeReg_16_32(c.cam, kSensor, kReg, 0x11223344); }
Uint32 read_16_32(Cell& c) { Uint32 v = 0; return Senvora_readReg_16_32(c.cam, kSensor, kReg, &v); }

// Firmware version request through the raw call; the byte count is the length asked.
Uint32 vrcmd(Cell& c) {
    Uint8 buf[2] = {};
    Uint32 n = 0;
    const Uint32 r = Senvora_VRCMD(c.cam, 0x80, 0x80, 0, 0, 2, buf, &n);
    if (r == 0 && n != 2) ADD_FAILURE() << "VRCMD: byte count " << n << ", want 2";
    return r;
}

// User-data write at address 0 as a raw host-to-device request.
Uint32 set_board_config(Cell& c) {
    Uint8 buf[4] = {1, 2, 3, 4};
    return Senvora_setboardConfig(c.cam, 0xF8, 0x1C00, 4 * 256, 4, buf);
}

Uint32 get_board_config(Cell& c) {
    Uint8 buf[2] = {};
    return Senvora_getboardConfig(c.cam, 0x80, 0, 0, 2, buf);
}

// The serial number; when the read succeeds it must be the board's.
Uint32 read_user_data(Cell& c) {
    Uint8 got[16] = {};
    const Uint32 r = Senvora_readUserData(c.cam, 1008, 16, got);
    if (r == 0) {
        Uint8 want[16] = {};
        senvora_emu_board_userdata_read(c.board, 1008, want, 16);
        if (std::memcmp(got, want, 16) != 0) ADD_FAILURE() << "readUserData: not the board's serial number";
    }
    return r;
}

Uint32 write_user_data(Cell& c) {
    Uint8 buf[4] = {9, 8, 7, 6};
    return Senvora_writeUserData(c.cam, 0, 4, buf);
}

Uint32 soft_trigger(Cell& c) { return Senvora_softTrigger(c.cam); }
Uint32 set_mode_continuous(Cell& c) { return Senvora_setMode(c.cam, kContinuousMode); }
Uint32 set_mode_trigger(Cell& c) { return Senvora_setMode(c.cam, kExternalTriggerMode); }
Uint32 is_frame_ready(Cell& c) { return Senvora_isFrameReady(c.cam); }

// The types must be those of the board: 2 and 2 for USB 2 on high speed,
// 3 and 3 for USB 3 on SuperSpeed.
Uint32 get_usb_type(Cell& c) {
    Uint8 dev = 0, inf = 0;
    const Uint32 r = Senvora_getUsbType(c.cam, &dev, &inf);
    const Uint8 want = std::strcmp(c.preset, "usb3") == 0 ? 3 : 2;
    if (r == 0 && (dev != want || inf != want))
        ADD_FAILURE() << "getUsbType: " << int(dev) << ", " << int(inf) << "; want " << int(want) << " twice";
    return r;
}

// A control whose script fails unless its sensor write reaches the board.
char kControlCode[] =
    "function tbl_gain(v)\n"
    "  local s = writeReg(0x3500, v)\n"
    "  if s ~= 0 then error('writeReg status ' .. s) end\n"
    "end\n";

Control gain_control() {
    Control k{};
    k.min = 0;
    k.max = 255;
    k.step = 1;
    std::strcpy(k.name, "Gain");
    std::strcpy(k.func, "tbl_gain");
    k.code = kControlCode;
    return k;
}

Uint32 register_ctrls(Cell& c) {
    static Control k = gain_control();
    return Uint32(Senvora_registerCtrls(c.cam, &k, 1));
}

Uint32 set_ctrl(Cell& c) {
    static Control k = gain_control();
    if (Senvora_registerCtrls(c.cam, &k, 1) != 0) ADD_FAILURE() << "setCtrl: the control did not register";
    return Uint32(Senvora_setCtrl(c.cam, "tbl_gain", 7));
}

Uint32 get_single_frame(Cell& c) {
    const SenvoraOutData* f = reinterpret_cast<const SenvoraOutData*>(&c);
    const Uint32 r = Senvora_getSingleFrame(c.cam, f, 1000);
    if (r <= 255 && (r == 0) != (f != nullptr))
        ADD_FAILURE() << "getSingleFrame: frame pointer does not match status " << describe(r);
    return r;
}

Uint32 shot(Cell& c) { return Senvora_shot(c.cam); }
Uint32 interrupt_capture(Cell& c) {
    Senvora_interruptCapture(c.cam);
    return 0;
}
Uint32 begin_capture(Cell& c) { return Senvora_beginCaptureImage(c.cam); }
Uint32 end_capture(Cell& c) { return Senvora_endCaptureImage(c.cam); }
Uint32 set_cam_cfg(Cell& c) { return Senvora_setCamCfg(c.cam, &c.cfg); }

Uint32 close_camera(Cell& c) {
    const Uint32 r = Senvora_close(c.cam);
    c.cam = nullptr;
    return r;
}

// Entries of the scan; the one board it finds carries the board's serial number.
Uint32 scan(Cell& c) {
    SenvoraIndexinfo found[16] = {};
    const Uint32 r = Senvora_scan(found);
    if (r == 1) {
        Uint8 want[16] = {};
        senvora_emu_board_userdata_read(c.board, 1008, want, 16);
        if (found[0].u8UsbIndex != 0 || std::memcmp(found[0].u8SerialNum, want, 16) != 0)
            ADD_FAILURE() << "scan: entry 0 is not the board";
    }
    return r;
}

Uint32 scan_old(Cell& c) {
    Uint32 found[16] = {};
    return Senvora_scan_old(found, core_emu::preset(c.preset).vid);
}

// ---- probes that tell the state a call left ----

// No bulk transfer of the camera may stay queued at the board.
void expect_no_transfer_queued(const Cell& c, const char* after) {
    if (!c.board) return;
    senvora_emu_stream_state st{};
    senvora_emu_board_stream_state(c.board, &st);
    EXPECT_EQ(st.urbs_pending, 0u) << "transfers still queued at the board after " << after;
}

Uint32 probe_capture(Cell& c) { return Senvora_captureImage(c.cam); }

Uint32 probe_capture_nothing_queued(Cell& c) {
    expect_no_transfer_queued(c, "endCaptureImage");
    return Senvora_captureImage(c.cam);
}

// The queue after a reconfiguration: empty, and read hands out nothing.
Uint32 probe_queue_emptied(Cell& c) {
    const SenvoraOutData* f = reinterpret_cast<const SenvoraOutData*>(&c);
    EXPECT_EQ(Senvora_readImage(c.cam, f), Uint32(USB_CAMERA_READ_EMPTY_ERROR));
    EXPECT_EQ(f, nullptr);
    return Senvora_availableImage(c.cam);
}

// An interrupt made while no capture call runs ends the next one at once
// (whatever it would have done) and only that one: returns the result of
// the capture call after it.
Uint32 probe_interrupt_ends_next_capture(Cell& c) {
    const Uint32 first = Senvora_captureImage(c.cam);
    if (first != USB_CAMERA_INTERRUPTED)
        ADD_FAILURE() << "the capture call after the interrupt returned " << describe(first);
    return Senvora_captureImage(c.cam);
}

// After close the board is free: a new camera opens it.
Uint32 probe_reopen(Cell& c) {
    expect_no_transfer_queued(c, "close");
    SenvoraHandle other = nullptr;
    SenvoraCfg cfg = c.cfg;
    const Uint32 r = Senvora_open(other, &cfg, 0);
    if (other) Senvora_close(other);
    return r;
}

struct Row {
    const char* name;
    Call call;
    Expect expect[kColumns];
};

// Calls that leave the state as it is (apart from the queue and the mode).
// writeUserData: 0 is the documented answer even without a device; the library reports
// the request's status instead (deliberate, see the device core), so a
// camera without a device answers USB_CAMERA_USB_CREATE_ERROR.
// clang-format off
const Row kRows[] = {
//   call                  function             NoBoard IdxBeyond Idle    Streaming StopErr StopShot Ended   Trigger Usb3
    {"captureImage",       capture,            {TASK,   TASK,     TASK,   FRAMES,   TASK,   TASK,    TASK,   TASK,   TASK}},
    {"readImage",          read_image,         {EMPTY,  EMPTY,    EMPTY,  OK,       EMPTY,  OK,      OK,     EMPTY,  EMPTY}},
    {"del",                del,                {NODEL,  NODEL,    NODEL,  OK,       NODEL,  OK,      OK,     NODEL,  NODEL}},
    {"flush",              flush,              {OK,     OK,       OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"availableImage",     available,          {is(0),  is(0),    is(0),  FRAMES,   is(0),  FRAMES,  FRAMES, is(0),  is(0)}},
    {"enableForceRead",    enable_force_read,  {VOID,   VOID,     VOID,   VOID,     VOID,   VOID,    VOID,   VOID,   VOID}},
    {"disableForceRead",   disable_force_read, {VOID,   VOID,     VOID,   VOID,     VOID,   VOID,    VOID,   VOID,   VOID}},
    {"writeSensorReg",     write_sensor,       {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readSensorReg",      read_sensor,        {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"getSensorCfg",       get_sensor_cfg,     {OK,     OK,       OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"writeReg_8_8",       write_8_8,          {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readReg_8_8",        read_8_8,           {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"writeReg_8_16",      write_8_16,         {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readReg_8_16",       read_8_16,          {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"writeReg_16_8",      write_16_8,         {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readReg_16_8",       read_16_8,          {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"writeReg_16_16",     write_16_16,        {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readReg_16_16",      read_16_16,         {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"writeReg_16_32",     write_16_32,        {FW,     FW,       OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readReg_16_32",      read_16_32,         {FW,     FW,       OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"VRCMD",              vrcmd,              {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"setboardConfig",     set_board_config,   {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"getboardConfig",     get_board_config,   {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"readUserData",       read_user_data,     {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"writeUserData",      write_user_data,    {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"softTrigger",        soft_trigger,       {FW,     FW,       OK,     OK,       OK,     OK,      OK,     OK,     FW}},
    {"setMode(continuous)",set_mode_continuous,{CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"setMode(trigger)",   set_mode_trigger,   {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     FW}},
    {"isFrameReady",       is_frame_ready,     {FW,     FW,       COUNT,  COUNT,    COUNT,  COUNT,   COUNT,  COUNT,  FW}},
    {"getUsbType",         get_usb_type,       {CREATE, CREATE,   OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"registerCtrls",      register_ctrls,     {OK,     OK,       OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"setCtrl",            set_ctrl,           {FAIL,   FAIL,     OK,     OK,       OK,     OK,      OK,     OK,     OK}},
    {"scan",               scan,               {is(0),  is(1),    is(1),  is(1),    is(1),  is(1),   is(1),  is(1),  is(1)}},
    {"scan_old",           scan_old,           {is(0),  is(1),    is(1),  is(1),    is(1),  is(1),   is(1),  is(1),  is(1)}},
};

struct Transition {
    const char* name;
    Call call;
    Expect expect[kColumns];
    const char* probe_name;
    Call probe;
    Expect after[kColumns];
};

// Calls that change the state, each followed by a probe of the state it left.
// beginCapture and getSingleFrame on a camera without a device fail with
// USB_CAMERA_USB_TASK_ERROR instead of handing libusb a null device handle;
// shot reports that status when it cannot start capture.
const Transition kTransitions[] = {
//   call / probe                            NoBoard IdxBeyond Idle    Streaming StopErr StopShot Ended   Trigger  Usb3
    {"beginCaptureImage", begin_capture,    {TASK,   TASK,     OK,     OK,       OK,     OK,      OK,     OK,      OK},
     "captureImage",      probe_capture,    {TASK,   TASK,     FRAMES, FRAMES,   TASK,   TASK,    FRAMES, FRAMES,  FRAMES}},
    {"endCaptureImage",   end_capture,      {OK,     OK,       OK,     OK,       OK,     OK,      OK,     OK,      OK},
     "captureImage",      probe_capture_nothing_queued,
                                            {TASK,   TASK,     TASK,   TASK,     TASK,   TASK,    TASK,   TASK,    TASK}},
    {"shot",              shot,             {TASK,   TASK,     FRAMES, FRAMES,   COUNT,  FRAMES,  FRAMES, FRAMES,  FRAMES},
     "captureImage",      probe_capture,    {TASK,   TASK,     TASK,   TASK,     TASK,   TASK,    TASK,   TASK,    TASK}},
    {"getSingleFrame",    get_single_frame, {TASK,   TASK,     OK,     OK,       OK,     OK,      OK,     TIMEOUT, OK},
     "captureImage",      probe_capture,    {TASK,   TASK,     TASK,   TASK,     TASK,   TASK,    TASK,   TASK,    TASK}},
    {"setCamCfg",         set_cam_cfg,      {OK,     OK,       OK,     OK,       OK,     OK,      OK,     OK,      OK},
     "availableImage",    probe_queue_emptied,
                                            {is(0),  is(0),    is(0),  is(0),    is(0),  is(0),   is(0),  is(0),   is(0)}},
    {"close",             close_camera,     {OK,     OK,       OK,     OK,       OK,     OK,      OK,     OK,      OK},
     "open again",        probe_reopen,     {CREATE, OK,       OK,     OK,       OK,     OK,      OK,     OK,      OK}},
    {"interruptCapture, capture", interrupt_capture,{VOID,   VOID,     VOID,   VOID,     VOID,   VOID,    VOID,   VOID,    VOID},
     "captureImage twice",probe_interrupt_ends_next_capture,
                                            {TASK,   TASK,     TASK,   FRAMES,   TASK,   TASK,    TASK,   TASK,    TASK}},
    {"interruptCapture, single frame", interrupt_capture,{VOID,   VOID,     VOID,   VOID,     VOID,   VOID,    VOID,   VOID,    VOID},
     "getSingleFrame",    get_single_frame, {INTERRUPTED, INTERRUPTED, INTERRUPTED, INTERRUPTED, INTERRUPTED,
                                             INTERRUPTED, INTERRUPTED, INTERRUPTED, INTERRUPTED}},
};
// clang-format on

class StateTable : public capture_emu::Camera, public ::testing::WithParamInterface<int> {
protected:
    const char* preset = "usb2";

    // Pumps capture until a frame is queued.
    void capture_a_frame() {
        for (int i = 0; i < 50 && Senvora_availableImage(cam) == 0; i++) {
            const Uint32 r = Senvora_captureImage(cam);
            ASSERT_LE(r, 255u) << Senvora_statusText(r);
        }
        ASSERT_GE(Senvora_availableImage(cam), 1u);
    }

    // Drives a fresh camera into state col.
    void enter(Column col) {
        fresh_bus();
        if (HasFatalFailure()) return;
        preset = col == kUsb3 ? "usb3" : "usb2";
        switch (col) {
        case kNoBoard:
            cfg = core_emu::default_cfg();
            ASSERT_EQ(Senvora_autoopen(cam, &cfg), Uint32(USB_CAMERA_USB_CREATE_ERROR));
            ASSERT_NE(cam, nullptr);
            return;
        case kIndexBeyond: {
            senvora_emu_board_config bc = core_emu::preset(preset);
            board = senvora_emu_add_board(emu, &bc);
            ASSERT_NE(board, nullptr);
            cfg = core_emu::default_cfg();
            ASSERT_EQ(Senvora_open(cam, &cfg, 1), Uint32(USB_CAMERA_USB_CREATE_ERROR));
            ASSERT_NE(cam, nullptr);
            return;
        }
        default:
            break;
        }
        open_board(preset);
        if (HasFatalFailure()) return;
        switch (col) {
        case kStreaming:
            ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
            capture_a_frame();
            return;
        case kStoppedByError: {
            ASSERT_EQ(senvora_emu_board_bulk_fault(board, SENVORA_EMU_BULK_STALL, 1, 0), 0);
            ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
            Uint32 r = 0;
            for (int i = 0; i < 50 && r != USB_CAMERA_USB_TASK_ERROR; i++) r = Senvora_captureImage(cam);
            ASSERT_EQ(r, Uint32(USB_CAMERA_USB_TASK_ERROR)) << "capture did not stop after the stall";
            return;
        }
        case kStoppedAfterShot: {
            const Uint32 r = Senvora_shot(cam);
            ASSERT_GE(r, 1u);
            ASSERT_LE(r, 255u) << Senvora_statusText(r);
            return;
        }
        case kEnded:
            ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
            capture_a_frame();
            if (HasFatalFailure()) return;
            ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
            return;
        case kExternalTrigger:
            ASSERT_EQ(Senvora_setMode(cam, kExternalTriggerMode), 0u);
            return;
        default:
            return;
        }
    }

    Cell cell() { return Cell{cam, board, preset, cfg}; }

    // The final close of a cell: it succeeds and leaves nothing queued.
    void close_cell(Cell& c) {
        if (c.cam) {
            EXPECT_EQ(Senvora_close(c.cam), 0u);
        }
        cam = nullptr;
        expect_no_transfer_queued(c, "the final close");
    }

    void check(const char* row, const char* what, const Expect& e, Uint32 r) {
        const Column col = Column(GetParam());
        EXPECT_TRUE(matches(e, r)) << "row " << row << ", column " << kColumnNames[col] << ", " << what
                                   << ": expected " << describe(e) << ", observed " << describe(r);
    }
};

TEST_P(StateTable, Calls) {
    const Column col = Column(GetParam());
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        enter(col);
        if (HasFatalFailure()) return;
        Cell c = cell();
        check(row.name, "result", row.expect[col], row.call(c));
        close_cell(c);
    }
}

TEST_P(StateTable, Transitions) {
    const Column col = Column(GetParam());
    for (const Transition& t : kTransitions) {
        SCOPED_TRACE(t.name);
        enter(col);
        if (HasFatalFailure()) return;
        Cell c = cell();
        check(t.name, "result", t.expect[col], t.call(c));
        const std::string what = std::string("then ") + t.probe_name;
        check(t.name, what.c_str(), t.after[col], t.probe(c));
        close_cell(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Column, StateTable, ::testing::Range(0, int(kColumns)),
                         [](const ::testing::TestParamInfo<int>& info) { return kColumnNames[info.param]; });

// ---- one more state: external-trigger mode entered after free-running capture ----
// Streaming, one frame captured, Senvora_endCaptureImage, then
// Senvora_setMode(trigger) [frames; the stream's unfinished frame behind].
// Its cells are listed by row name, every row of the tables above among
// them (a row added there without a cell here fails), then the calls only
// this state needs.

struct NamedCell {
    const char* row;
    Expect expect;
    Expect after;  // transitions: the probe's result
};

// clang-format off
const NamedCell kTriggerAfterStreaming[] = {
    {"captureImage", TASK, VOID},        {"readImage", OK, VOID},           {"del", OK, VOID},
    {"flush", OK, VOID},                 {"availableImage", FRAMES, VOID},  {"enableForceRead", VOID, VOID},
    {"disableForceRead", VOID, VOID},    {"writeSensorReg", OK, VOID},      {"readSensorReg", OK, VOID},
    {"getSensorCfg", OK, VOID},          {"writeReg_8_8", OK, VOID},        {"readReg_8_8", OK, VOID},
    {"writeReg_8_16", OK, VOID},         {"readReg_8_16", OK, VOID},        {"writeReg_16_8", OK, VOID},
    {"readReg_16_8", OK, VOID},          {"writeReg_16_16", OK, VOID},      {"readReg_16_16", OK, VOID},
    {"writeReg_16_32", OK, VOID},        {"readReg_16_32", OK, VOID},       {"VRCMD", OK, VOID},
    {"setboardConfig", OK, VOID},        {"getboardConfig", OK, VOID},      {"readUserData", OK, VOID},
    {"writeUserData", OK, VOID},         {"softTrigger", OK, VOID},         {"setMode(continuous)", OK, VOID},
    {"setMode(trigger)", OK, VOID},      {"isFrameReady", COUNT, VOID},     {"getUsbType", OK, VOID},
    {"registerCtrls", OK, VOID},         {"setCtrl", OK, VOID},             {"scan", is(1), VOID},
    {"scan_old", is(1), VOID},
    {"beginCaptureImage", OK, FRAMES},   {"endCaptureImage", OK, TASK},     {"shot", FRAMES, TASK},
    {"getSingleFrame", TIMEOUT, TASK},   {"setCamCfg", OK, is(0)},          {"close", OK, OK},
    {"interruptCapture, capture", VOID, TASK}, {"interruptCapture, single frame", VOID, INTERRUPTED},
};
// clang-format on

// A software trigger, then the single frame: it must be a whole frame of
// the board's pattern, not the stream's unfinished frame glued to it.
Uint32 triggered_whole_frame(Cell& c) {
    if (Senvora_softTrigger(c.cam) != 0) ADD_FAILURE() << "softTrigger failed";
    const SenvoraOutData* f = nullptr;
    const Uint32 r = Senvora_getSingleFrame(c.cam, f, 1500);
    if (r != 0 || !f) return r;
    const Uint8* d = f->pu8ImageData;
    const uint64_t n = (uint64_t(d[0]) << 24) | (uint64_t(d[1]) << 16) | (uint64_t(d[2]) << 8) | d[3];
    std::vector<Uint8> want(senvora_emu_board_expected_frame(c.board, n, nullptr, 0));
    senvora_emu_board_expected_frame(c.board, n, want.data(), want.size());
    if (f->stImagePara.u32Size != want.size() || std::memcmp(d, want.data(), want.size()) != 0)
        ADD_FAILURE() << "the triggered frame (" << f->stImagePara.u32Size << " bytes) is not frame " << n
                      << " of the board (" << want.size() << " bytes)";
    return r;
}

Uint32 probe_available(Cell& c) { return Senvora_availableImage(c.cam); }

const Transition kTriggerAfterStreamingOnly[] = {
    {"softTrigger + getSingleFrame", triggered_whole_frame, {}, "availableImage", probe_available, {}},
};
const NamedCell kTriggerAfterStreamingOnlyCells[] = {
    {"softTrigger + getSingleFrame", OK, is(1)},
};

class TriggerAfterStreaming : public StateTable {
protected:
    void enter_state() {
        fresh_bus();
        if (HasFatalFailure()) return;
        preset = "usb2";
        open_board(preset);
        if (HasFatalFailure()) return;
        ASSERT_EQ(Senvora_beginCaptureImage(cam), 0u);
        capture_a_frame();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Senvora_endCaptureImage(cam), 0u);
        ASSERT_EQ(Senvora_setMode(cam, kExternalTriggerMode), 0u);
    }

    const NamedCell* cell_of(const char* row) {
        for (const NamedCell& k : kTriggerAfterStreaming)
            if (std::strcmp(k.row, row) == 0) return &k;
        for (const NamedCell& k : kTriggerAfterStreamingOnlyCells)
            if (std::strcmp(k.row, row) == 0) return &k;
        ADD_FAILURE() << "no cell for row " << row << " in state TriggerAfterStreaming";
        return nullptr;
    }

    void expect(const char* row, const char* what, const Expect& e, Uint32 r) {
        EXPECT_TRUE(matches(e, r)) << "row " << row << ", state TriggerAfterStreaming, " << what << ": expected "
                                   << describe(e) << ", observed " << describe(r);
    }

    void run(const char* name, Call call, const char* probe_name, Call probe) {
        SCOPED_TRACE(name);
        const NamedCell* k = cell_of(name);
        if (!k) return;
        enter_state();
        if (HasFatalFailure()) return;
        Cell c = cell();
        expect(name, "result", k->expect, call(c));
        if (probe) expect(name, (std::string("then ") + probe_name).c_str(), k->after, probe(c));
        close_cell(c);
    }
};

TEST_F(TriggerAfterStreaming, EveryCall) {
    for (const Row& row : kRows) run(row.name, row.call, nullptr, nullptr);
    for (const Transition& t : kTransitions) run(t.name, t.call, t.probe_name, t.probe);
    for (const Transition& t : kTriggerAfterStreamingOnly) run(t.name, t.call, t.probe_name, t.probe);
}

// ---- one more state: another thread's capture call waits ----
// External-trigger mode, a single-frame call with a 20 s time-out waiting on
// another thread for a trigger that does not come. A capture call is refused
// with USB_CAMERA_CAPTURE_BUSY_ERROR and does nothing; a set-up call or an
// interrupt ends the wait with USB_CAMERA_INTERRUPTED and then runs. Where
// the call does not end the wait, an interrupt does, and the waiting call
// must return USB_CAMERA_INTERRUPTED either way.

Uint32 single_frame_1s(Cell& c) {
    const SenvoraOutData* f = nullptr;
    return Senvora_getSingleFrame(c.cam, f, 1000);
}

struct WaitingRow {
    const char* name;
    Call call;
    Expect expect;
    bool ends_wait;
};

// clang-format off
const WaitingRow kWaitingRows[] = {
    {"captureImage",        capture,             BUSY,        false},
    {"getSingleFrame",      single_frame_1s,     BUSY,        false},
    {"shot",                shot,                BUSY,        false},
    {"interruptCapture",    interrupt_capture,   VOID,        true},
    {"beginCaptureImage",   begin_capture,       OK,          true},
    {"endCaptureImage",     end_capture,         OK,          true},
    {"setMode(continuous)", set_mode_continuous, OK,          true},
    {"setCamCfg",           set_cam_cfg,         OK,          true},
    {"close",               close_camera,        OK,          true},
    {"readSensorReg",       read_sensor,         OK,          false},
    {"availableImage",      available,           is(0),       false},
};
// clang-format on

TEST_F(StateTable, WhileAnotherThreadsCaptureCallWaits) {
    for (const WaitingRow& row : kWaitingRows) {
        SCOPED_TRACE(row.name);
        fresh_bus();
        if (HasFatalFailure()) return;
        open_board("usb2");
        if (HasFatalFailure()) return;
        ASSERT_EQ(Senvora_setMode(cam, kExternalTriggerMode), 0u);
        senvora_emu_board_log_clear(board);
        Uint32 waited = 0;
        SenvoraHandle h = cam;
        std::thread waiter([&] {
            const SenvoraOutData* f = nullptr;
            waited = Senvora_getSingleFrame(h, f, 20000);
        });
        // The waiting call holds the camera from before its register 8
        // write (0x00, just before it waits) until it returns.
        const auto start = capture_emu::Clock::now();
        while (capture_emu::cpld_writes(board, 8).empty() && capture_emu::ms_since(start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(capture_emu::cpld_writes(board, 8).empty()) << "the single-frame call did not start";
        Cell c = cell();
        const Uint32 r = row.call(c);
        EXPECT_TRUE(matches(row.expect, r)) << "row " << row.name << ", while a capture call waits: expected "
                                            << describe(row.expect) << ", observed " << describe(r);
        if (!row.ends_wait) Senvora_interruptCapture(h);
        waiter.join();
        EXPECT_EQ(waited, Uint32(USB_CAMERA_INTERRUPTED)) << "the waiting call returned " << describe(waited);
        cam = c.cam;
        close_cell(c);
    }
}

}  // namespace

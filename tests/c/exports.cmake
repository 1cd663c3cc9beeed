# Export check: libsenvora.so exports exactly the C interface (three of its
# functions with C++ linkage, hence mangled) and the script controller.
#
# Included by tests/CMakeLists.txt to register the test; run with -P by ctest
# to do the check.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(SENVORA_NM NAMES nm)
  if(SENVORA_NM)
    add_test(NAME exports
             COMMAND ${CMAKE_COMMAND} -DNM=${SENVORA_NM} -DLIB=$<TARGET_FILE:senvora>
                     -P ${CMAKE_CURRENT_LIST_FILE})
  endif()
  return()
endif()

set(expected
  # C linkage
  Senvora_autoopen Senvora_open Senvora_close Senvora_scan
  Senvora_beginCaptureImage Senvora_endCaptureImage Senvora_captureImage
  Senvora_readImage Senvora_del Senvora_flush Senvora_availableImage
  Senvora_writeSensorReg Senvora_readSensorReg Senvora_getSensorCfg
  Senvora_writeReg_8_8 Senvora_readReg_8_8 Senvora_writeReg_8_16 Senvora_readReg_8_16
  Senvora_writeReg_16_8 Senvora_readReg_16_8 Senvora_writeReg_16_16 Senvora_readReg_16_16
  Senvora_writeReg_16_32 Senvora_readReg_16_32
  Senvora_enableForceRead Senvora_disableForceRead
  Senvora_setboardConfig Senvora_getboardConfig
  Senvora_readUserData Senvora_writeUserData
  Senvora_getSingleFrame Senvora_softTrigger Senvora_setMode Senvora_isFrameReady
  Senvora_getUsbType Senvora_registerCtrls Senvora_setCtrl Senvora_setCamCfg
  # additions of this library: frame-data lifetime and status names
  Senvora_retainImageData Senvora_releaseImageData Senvora_statusText
  # additions: logging
  Senvora_setLogHandler Senvora_getLogHandler Senvora_setLogLevel Senvora_getLogLevel
  # additions: a libusb context per camera
  Senvora_setUsbContextPerCamera
  # additions: stream statistics
  Senvora_getStreamStats
  # additions: frame length (the Python views' rule)
  Senvora_frameLength
  # additions: control scripts
  Senvora_describeControls Senvora_loadCtrls
  # additions: stopping a running control script
  Senvora_interruptCtrl
  # additions: reading a control through the get function its script declares
  Senvora_getCtrl
  # additions: the capture life cycle (ending a capture wait)
  Senvora_interruptCapture
  # additions: recording what a board sent
  Senvora_setRecordFile Senvora_isRecording
  # additions: a frame's time in nanoseconds since 1970, why an open failed
  Senvora_frameTimeNs Senvora_lastOpenError
  # additions: what a frame's bytes are, the board table and whether a board can be opened
  Senvora_frameLayout Senvora_boardType Senvora_listBoards Senvora_boardAccess
  # C++ linkage: Senvora_shot(void*), Senvora_VRCMD(void*, u8, u8, u16, u16, u32, u8*, u32*),
  # Senvora_scan_old(u32*, u16)
  _Z12Senvora_shotPv _Z13Senvora_VRCMDPvhhttjPhPj _Z16Senvora_scan_oldPjt
  # the script controller
  init_controller init_lua register_ctrls set_ctrl deinit_controller)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
                OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(actual)
foreach(line ${lines})
  # "<address> <type> <name>"; the linker's own markers are not exports.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
      list(APPEND actual "${name}")
    endif()
  endif()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
list(LENGTH expected n_expected)
if(missing OR extra)
  message(FATAL_ERROR "export list differs from the ${n_expected} expected symbols\n"
                      "missing: ${missing}\nunexpected: ${extra}")
endif()
message(STATUS "libsenvora exports exactly the ${n_expected} expected symbols")

-- Controls of the emulated board's sensor (I2C address 0x36, 16-bit
-- registers): exposure, analog gain, automatic exposure and frame rate.
--
--   senvora-capture --controls examples/controls/emulated_sensor.lua -c exposure=2000 -n 5
--   senvora-view --controls examples/controls/emulated_sensor.lua
--
-- A script for a real sensor has the same shape: one function per control
-- that writes the sensor's registers (the datasheet's), one `get` function
-- that reads them back, and the `controls` table that declares each with
-- the range the sensor takes. See docs/controls.md, "Controls out of the box".

local EXPOSURE = 0x3500      -- integration time in rows; 1000: the picture as it comes
local AUTO_EXPOSURE = 0x3503 -- 1: the sensor picks its exposure itself
local ANALOG_GAIN = 0x3508   -- in 1/16 steps; 16: x1
local FRAME_RATE = 0x3520    -- frames per second; 0: the board's own rate

-- Writes one register and raises an error naming the control when the
-- sensor does not take it (the error reaches the caller's log).
local function write(what, reg, value)
  local status = writeReg(reg, value)
  if status ~= 0 then
    error(("%s: writing register 0x%04X failed with status 0x%X"):format(what, reg, status))
  end
end

-- Reads one register back for a `get` function.
local function read(what, reg)
  local status, value = readReg(reg)
  if status ~= 0 then
    error(("%s: reading register 0x%04X failed with status 0x%X"):format(what, reg, status))
  end
  return value
end

function exposure(v) write("exposure", EXPOSURE, v) end
function get_exposure() return read("exposure", EXPOSURE) end

function auto_exposure(v) write("auto_exposure", AUTO_EXPOSURE, v ~= 0 and 1 or 0) end
function get_auto_exposure() return read("auto_exposure", AUTO_EXPOSURE) end

function analog_gain(v) write("analog_gain", ANALOG_GAIN, v) end
function get_analog_gain() return read("analog_gain", ANALOG_GAIN) end

function frame_rate(v) write("frame_rate", FRAME_RATE, v) end
function get_frame_rate() return read("frame_rate", FRAME_RATE) end

controls = {
  { func = "exposure", name = "Exposure (rows)", min = 1, max = 20000, step = 1, default = 1000,
    get = "get_exposure" },
  { func = "auto_exposure", name = "Auto exposure", min = 0, max = 1, step = 1, default = 0,
    get = "get_auto_exposure" },
  { func = "analog_gain", name = "Analog gain (1/16)", min = 16, max = 255, step = 1, default = 16,
    get = "get_analog_gain" },
  { func = "frame_rate", name = "Frame rate (fps)", min = 1, max = 120, step = 1, default = 30,
    get = "get_frame_rate" },
}

-- The control script of the browser test: a declared control whose
-- function writes the sensor's exposure register, and one whose function
-- fails.
controls = {
  { func = "exposure", name = "Exposure", min = 1, max = 4000, step = 1, default = 100 },
  { func = "gain", name = "Gain", min = 0, max = 10, default = 0 },
}

function exposure(v)
  assert(writeReg(0x3501, math.floor(v)) == 0, "exposure: register write failed")
end

function gain(v)
  error("gain: this sensor has no gain register")
end

-- The control script of the browser test: one declared control whose
-- function writes the sensor's exposure register.
controls = {
  { func = "exposure", name = "Exposure", min = 1, max = 4000, step = 1, default = 100 },
}

function exposure(v)
  assert(writeReg(0x3501, math.floor(v)) == 0, "exposure: register write failed")
end

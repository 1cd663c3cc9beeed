// Fuzz target: the marker-framed stream assembler (DecodeFrameUseMarker)
// under every format, frame size, slot size, packet size, force-read setting
// and queue state that the input chooses. The checks are in
// assembler_harness.h.
#include "assembler_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::AssemblerHarness harness(fuzz::Framing::Marker);
    harness.run(data, size);
    return 0;
}

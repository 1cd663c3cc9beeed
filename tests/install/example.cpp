// A small program built against the installed SDK: lists the boards and,
// with --capture W H, opens board 0, takes one raw frame and prints its size.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SenvoraLib.h>

int main(int argc, char** argv) {
    SenvoraIndexinfo boards[64];
    Uint32 n = Senvora_scan(boards);
    if (n == USB_CAMERA_USB_CREATE_ERROR) {
        std::printf("scan failed\n");
        return 1;
    }
    std::printf("boards: %u\n", n);
    if (argc < 4 || std::strcmp(argv[1], "--capture") != 0) return 0;

    SenvoraCfg cfg{};
    cfg.u32Width = static_cast<Uint32>(std::atoi(argv[2]));
    cfg.u32Height = static_cast<Uint32>(std::atoi(argv[3]));
    cfg.u8PixelBytes = 1;
    cfg.u8PixelBits = 8;
    cfg.emImageFmtMode = FORMAT_MODE_RAW;
    SenvoraHandle h = nullptr;
    Uint32 st = Senvora_open(h, &cfg, 0);
    int rc = 1;
    if (st == USB_CAMERA_NO_ERROR && Senvora_beginCaptureImage(h) == USB_CAMERA_NO_ERROR) {
        for (int tries = 0; tries < 50 && Senvora_availableImage(h) == 0; ++tries) Senvora_captureImage(h);
        const SenvoraOutData* f = nullptr;
        if (Senvora_readImage(h, f) == USB_CAMERA_NO_ERROR) {
            std::printf("frame: %u bytes\n", f->stImagePara.u32Size);
            Senvora_del(h);
            rc = 0;
        }
        Senvora_endCaptureImage(h);
    } else {
        std::printf("open: %s\n", Senvora_statusText(st));
    }
    Senvora_close(h);
    return rc;
}

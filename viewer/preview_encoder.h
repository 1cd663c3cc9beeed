// Preview images shared between the clients that ask for the same one, and
// JPEG encoding kept to a share of the machine.
//
// Every page asks for the next frame at its own size; fifty pages at the
// same size would otherwise encode the same frame fifty times. The encoder
// keeps the last few images by (frame copy, size, colour filter): a page
// that asks for one being encoded waits for it, one that asks for one done
// gets it at once. At most encoders() images are encoded at a time; a
// request past that is dropped (the page asks again) rather than queued, so
// that previews, not capture, give way when the clients ask for more than
// the share. The connection threads also run at a lower priority than the
// capture thread (connection_guard.cpp).
#ifndef SENVORA_VIEW_PREVIEW_ENCODER_H
#define SENVORA_VIEW_PREVIEW_ENCODER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "frame_image.h"

namespace senvora_view {

struct PreviewImage {
    std::string jpeg;
    int width = 0, height = 0;
};

class PreviewEncoder {
public:
    explicit PreviewEncoder(int quality);

    // The JPEG of frame f with colour filter bayer fitted into maxW x maxH
    // (0: full size). Null when the frame has no picture, or when encoding
    // is at its share and the image is not among those made or being made
    // (dropped). Any thread.
    std::shared_ptr<const PreviewImage> get(const FrameCopy& f, Bayer bayer, int maxW, int maxH);

    // Images encoded at once at most: a quarter of the processors, at least 1.
    static int encoders();

private:
    bool encode(const FrameCopy& f, Bayer bayer, int maxW, int maxH, PreviewImage& image) const;

    struct Entry {
        Uint64 seq;
        int maxW, maxH;
        Bayer bayer;
        bool pending;
        std::shared_ptr<const PreviewImage> image;  // null when it has no picture
    };
    static constexpr size_t kEntries = 8;

    const int quality_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Entry>> entries_;  // newest first
    int encoding_ = 0;
};

}  // namespace senvora_view

#endif

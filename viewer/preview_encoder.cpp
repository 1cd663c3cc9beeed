// Shared preview images under an encoding share. See preview_encoder.h.
#include "preview_encoder.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "jpeg_codec.h"

namespace senvora_view {

PreviewEncoder::PreviewEncoder(int quality) : quality_(quality) {}

// See the header. Any thread.
int PreviewEncoder::encoders() {
    static const int n = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));
    return n;
}

// Renders and compresses the image of f into image: a YUYV frame straight
// from its own planes (no RGB in between, the cheaper way by half), any other
// through its display rendering. False when it has no picture. Any thread.
bool PreviewEncoder::encode(const FrameCopy& f, Bayer bayer, int maxW, int maxH, PreviewImage& image) const {
    tool::JpegCodec& codec = tool::JpegCodec::forThread();
    Yuv420 planes;
    if (yuyvPlanes(f, maxW, maxH, planes)) {
        image.width = planes.width;
        image.height = planes.height;
        return codec.encodeYuv420(planes.y.data(), planes.cb.data(), planes.cr.data(), planes.width, planes.height,
                                  quality_, image.jpeg);
    }
    Image8 img;
    if (!renderFrame(f, bayer, maxW, maxH, img)) return false;
    image.width = img.width;
    image.height = img.height;
    return codec.encode(img, quality_, image.jpeg);
}

// See the header: a made image is returned at once, one being made is
// waited for (up to a second), a new one is made only within the share.
// Any thread.
std::shared_ptr<const PreviewImage> PreviewEncoder::get(const FrameCopy& f, Bayer bayer, int maxW, int maxH) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (const std::shared_ptr<Entry>& e : entries_) {
        if (e->seq != f.seq || e->maxW != maxW || e->maxH != maxH || e->bayer != bayer) continue;
        std::shared_ptr<Entry> keep = e;
        done_.wait_for(lock, std::chrono::seconds(1), [&] { return !keep->pending; });
        return keep->pending ? nullptr : keep->image;
    }
    if (encoding_ >= encoders()) return nullptr;  // dropped: the page asks again
    auto entry = std::make_shared<Entry>(Entry{f.seq, maxW, maxH, bayer, true, nullptr});
    entries_.push_front(entry);
    ++encoding_;
    lock.unlock();

    auto image = std::make_shared<PreviewImage>();
    bool ok = encode(f, bayer, maxW, maxH, *image);

    lock.lock();
    --encoding_;
    entry->pending = false;
    if (ok) entry->image = image;
    // The oldest finished images go first; pending ones stay for their waiters.
    for (size_t i = entries_.size(); i-- > 0 && entries_.size() > kEntries;)
        if (!entries_[i]->pending) entries_.erase(entries_.begin() + static_cast<long>(i));
    done_.notify_all();
    return entry->image;
}

}  // namespace senvora_view

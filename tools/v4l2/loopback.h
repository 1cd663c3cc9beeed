// The v4l2loopback device the bridge writes into: opened and checked (it
// must be a loopback's video output), given the frames' format and rate,
// then fed one frame per write().
#ifndef SENVORA_V4L2_LOOPBACK_H
#define SENVORA_V4L2_LOOPBACK_H

#include <cstddef>
#include <string>

#include "pixel_map.h"

namespace bridge {

class Loopback {
public:
    Loopback() = default;
    ~Loopback();  // stops the output and closes the device
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // Opens path and checks that it is a v4l2loopback video output. False
    // after saying on standard error what the device is instead and what
    // to do.
    bool open(const std::string& path);
    // Sets the output format (VIDIOC_S_FMT) and the frame interval
    // 1 / (rateNum / rateDen) (VIDIOC_S_PARM), and starts the output
    // (VIDIOC_STREAMON). False after saying why.
    bool configure(const V4l2Format& format, unsigned rateNum, unsigned rateDen);
    // Writes one frame of size bytes. False after saying why (index names
    // the frame in the message).
    bool writeFrame(const unsigned char* data, size_t size, long index);

    const std::string& card() const { return card_; }

private:
    int fd_ = -1;
    std::string path_;
    std::string card_;
    V4l2Format format_;
    bool streaming_ = false;  // VIDIOC_STREAMON done: VIDIOC_STREAMOFF before close
};

}  // namespace bridge

#endif

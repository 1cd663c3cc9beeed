// The loopback device. Every check reads what the kernel says of the node
// (stat, VIDIOC_QUERYCAP), so a wrong path, another kind of device and a
// loopback without its module each get their own message.
#include "loopback.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "messages.h"

namespace bridge {

using tool::fail;

namespace {

// The driver name v4l2loopback reports in VIDIOC_QUERYCAP.
constexpr const char* kLoopbackDriver = "v4l2 loopback";

// ioctl, again after a signal.
int xioctl(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

// Stops the output and closes the device.
Loopback::~Loopback() {
    if (fd_ < 0) return;
    if (streaming_) {
        int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        xioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    ::close(fd_);
}

// Opens and checks path (see the header).
bool Loopback::open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        int e = errno;
        if (e == ENOENT)
            fail("no device %s: load the loopback module (sudo modprobe v4l2loopback exclusive_caps=1) and name "
                 "the device it made with -o ('v4l2-ctl --list-devices' lists them; see docs/v4l2.md)",
                 path.c_str());
        else if (e == EACCES)
            fail("permission denied opening %s: join the device's group (ls -l %s; usually 'video') or run as a user "
                 "who may write it",
                 path.c_str(), path.c_str());
        else
            fail("cannot open %s: %s", path.c_str(), std::strerror(e));
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISCHR(st.st_mode)) {
        fail("%s is not a V4L2 device (not a character device): name a v4l2loopback device with -o, such as "
             "/dev/video0",
             path.c_str());
        return false;
    }
    v4l2_capability cap{};
    if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0) {
        fail("%s is not a V4L2 device (VIDIOC_QUERYCAP: %s): name a v4l2loopback device with -o", path.c_str(),
             std::strerror(errno));
        return false;
    }
    card_ = reinterpret_cast<const char*>(cap.card);
    const std::string driver = reinterpret_cast<const char*>(cap.driver);
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (driver != kLoopbackDriver) {
        fail("%s is \"%s\" (driver %s), not a v4l2loopback device: name the loopback's device with -o "
             "('v4l2-ctl --list-devices' lists them)",
             path.c_str(), card_.c_str(), driver.c_str());
        return false;
    }
    if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
        fail("%s is a v4l2loopback device that takes no frames now: another program writes into it, or it was "
             "loaded with exclusive_caps=1 and a writer has set it up; stop that program or use another device",
             path.c_str());
        return false;
    }
    if (!(caps & V4L2_CAP_READWRITE)) {
        fail("%s does not take frames by write(): load v4l2loopback again (this bridge writes frames)", path.c_str());
        return false;
    }
    return true;
}

// Sets format and rate (see the header).
bool Loopback::configure(const V4l2Format& f, unsigned rateNum, unsigned rateDen) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    fmt.fmt.pix.width = f.width;
    fmt.fmt.pix.height = f.height;
    fmt.fmt.pix.pixelformat = f.fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    fmt.fmt.pix.bytesperline = f.bytesPerLine;
    fmt.fmt.pix.sizeimage = f.sizeImage;
    fmt.fmt.pix.colorspace = f.colorspace;
    if (xioctl(fd_, VIDIOC_S_FMT, &fmt) != 0) {
        int e = errno;
        if (e == EBUSY)
            fail("%s is in use with another format (a reader or another writer holds it): stop that program, or "
                 "use another device",
                 path_.c_str());
        else
            fail("%s refuses %s %ux%u (VIDIOC_S_FMT: %s)%s", path_.c_str(), f.name, f.width, f.height,
                 std::strerror(e),
                 f.colorspace == V4L2_COLORSPACE_RAW && f.bytesPerLine > f.width
                     ? ": this v4l2loopback may take 8-bit Bayer only; --bayer none sends the frames as grey"
                     : "");
        return false;
    }
    if (fmt.fmt.pix.pixelformat != f.fourcc || fmt.fmt.pix.width != f.width || fmt.fmt.pix.height != f.height) {
        fail("%s takes %s %ux%u instead of %s %ux%u: this v4l2loopback does not carry %s%s", path_.c_str(),
             fourccText(fmt.fmt.pix.pixelformat).c_str(), fmt.fmt.pix.width, fmt.fmt.pix.height, f.name, f.width,
             f.height, f.name,
             f.colorspace == V4L2_COLORSPACE_RAW && f.bytesPerLine > f.width
                 ? " (--bayer none sends the frames as grey)"
                 : "");
        return false;
    }
    format_ = f;
    format_.sizeImage = fmt.fmt.pix.sizeimage ? fmt.fmt.pix.sizeimage : f.sizeImage;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    parm.parm.output.timeperframe.numerator = rateDen;
    parm.parm.output.timeperframe.denominator = rateNum;
    if (xioctl(fd_, VIDIOC_S_PARM, &parm) != 0) {
        fail("%s refuses the frame rate %u/%u (VIDIOC_S_PARM: %s): give another --fps", path_.c_str(), rateNum,
             rateDen, std::strerror(errno));
        return false;
    }
    // Frames go by write(), but streaming on the output marks this opener
    // as the device's writer: v4l2loopback (exclusive_caps=1) offers its
    // output again when the writer closes, so the next bridge finds it as
    // this one did. Without it a writer by write() leaves the device a
    // capture-only one until the module is reloaded.
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
        fail("%s does not start its output (VIDIOC_STREAMON: %s)", path_.c_str(), std::strerror(errno));
        return false;
    }
    streaming_ = true;
    return true;
}

// Writes one frame in one write() call: the loopback takes a call as a frame.
bool Loopback::writeFrame(const unsigned char* data, size_t size, long index) {
    if (size > format_.sizeImage) {
        fail("frame %ld has %zu bytes, more than the %u that %s %ux%u holds: check -W, -H, -F and -B against the "
             "register list",
             index, size, format_.sizeImage, format_.name, format_.width, format_.height);
        return false;
    }
    ssize_t n;
    do {
        n = ::write(fd_, data, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail("writing frame %ld into %s failed: %s", index, path_.c_str(), std::strerror(errno));
        return false;
    }
    if (static_cast<size_t>(n) != size) {
        fail("%s took %zd of the %zu bytes of frame %ld: the device's frame size is smaller than the board's",
             path_.c_str(), n, size, index);
        return false;
    }
    return true;
}

}  // namespace bridge

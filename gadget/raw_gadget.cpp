/* The raw_gadget ioctls; see raw_gadget.h. */
#include "raw_gadget.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace senvora_gadget {

namespace {

/* An I/O record with room for len data bytes after its header. */
struct IoBuffer {
    explicit IoBuffer(size_t len)
        : mem(static_cast<usb_raw_ep_io*>(calloc(1, sizeof(usb_raw_ep_io) + len)))
    {
    }
    ~IoBuffer() { free(mem); }
    usb_raw_ep_io* mem;
};

int result(int r) { return r < 0 ? -errno : r; }

}  // namespace

/* Allocation failure leaves record() null; ep_write then fails. */
EpBuffer::EpBuffer(size_t cap)
    : cap_(cap), io_(static_cast<usb_raw_ep_io*>(calloc(1, sizeof(usb_raw_ep_io) + cap)))
{
}

EpBuffer::~EpBuffer() { free(io_); }

uint8_t* EpBuffer::data() { return io_ ? io_->data : nullptr; }

RawGadget::~RawGadget() { stop(); }

/* See raw_gadget.h. */
int RawGadget::start(const std::string& driver, const std::string& device, int speed, const char** what)
{
    stop();
    *what = "open /dev/raw-gadget";
    fd_ = ::open("/dev/raw-gadget", O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
        return -errno;
    usb_raw_init init{};
    snprintf(reinterpret_cast<char*>(init.driver_name), sizeof init.driver_name, "%s", driver.c_str());
    snprintf(reinterpret_cast<char*>(init.device_name), sizeof init.device_name, "%s", device.c_str());
    init.speed = uint8_t(speed);
    *what = "USB_RAW_IOCTL_INIT";
    if (ioctl(fd_, USB_RAW_IOCTL_INIT, &init) < 0) {
        const int e = errno;
        stop();
        return -e;
    }
    *what = "USB_RAW_IOCTL_RUN (is the controller free?)";
    if (ioctl(fd_, USB_RAW_IOCTL_RUN, 0) < 0) {
        const int e = errno;
        stop();
        return -e;
    }
    return 0;
}

void RawGadget::stop()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

int RawGadget::fetch_event(Event* ev, uint8_t setup[8])
{
    /* The event record and room for a setup packet after it. */
    alignas(usb_raw_event) uint8_t raw[sizeof(usb_raw_event) + sizeof(usb_ctrlrequest)] = {};
    usb_raw_event* e = reinterpret_cast<usb_raw_event*>(raw);
    e->length = sizeof(usb_ctrlrequest);
    if (ioctl(fd_, USB_RAW_IOCTL_EVENT_FETCH, e) < 0)
        return -errno;
    switch (e->type) {
    case USB_RAW_EVENT_CONNECT: *ev = Event::Connect; break;
    case USB_RAW_EVENT_CONTROL:
        *ev = Event::Control;
        memcpy(setup, e->data, 8);
        break;
    default: *ev = Event::Other; break;
    }
    return 0;
}

int RawGadget::ep0_write(const uint8_t* data, size_t len)
{
    IoBuffer io(len);
    if (!io.mem)
        return -ENOMEM;
    io.mem->ep = 0;
    io.mem->length = uint32_t(len);
    if (len)
        memcpy(io.mem->data, data, len);
    return result(ioctl(fd_, USB_RAW_IOCTL_EP0_WRITE, io.mem));
}

int RawGadget::ep0_read(uint8_t* data, size_t len)
{
    IoBuffer io(len);
    if (!io.mem)
        return -ENOMEM;
    io.mem->ep = 0;
    io.mem->length = uint32_t(len);
    const int r = result(ioctl(fd_, USB_RAW_IOCTL_EP0_READ, io.mem));
    if (r > 0)
        memcpy(data, io.mem->data, size_t(r));
    return r;
}

int RawGadget::ep0_stall() { return result(ioctl(fd_, USB_RAW_IOCTL_EP0_STALL, 0)); }

int RawGadget::ep_enable(const uint8_t desc[7])
{
    usb_endpoint_descriptor d{};
    memcpy(&d, desc, USB_DT_ENDPOINT_SIZE);
    return result(ioctl(fd_, USB_RAW_IOCTL_EP_ENABLE, &d));
}

int RawGadget::ep_write(int ep, EpBuffer& buf, size_t len, bool zlp)
{
    usb_raw_ep_io* io = buf.record();
    if (!io || len > buf.capacity())
        return -EINVAL;
    io->ep = uint16_t(ep);
    io->flags = zlp ? USB_RAW_IO_FLAGS_ZERO : 0;
    io->length = uint32_t(len);
    return result(ioctl(fd_, USB_RAW_IOCTL_EP_WRITE, io));
}

int RawGadget::configure() { return result(ioctl(fd_, USB_RAW_IOCTL_CONFIGURE, 0)); }

bool RawGadget::running()
{
    usb_raw_eps_info info{};
    return fd_ >= 0 && ioctl(fd_, USB_RAW_IOCTL_EPS_INFO, &info) >= 0;
}

}  // namespace senvora_gadget

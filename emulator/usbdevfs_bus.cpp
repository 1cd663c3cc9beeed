/* The emulated USB bus: the umockdev test bed, its devices' sysfs entries
 * and FIFO nodes, the usbfs memory count and the ticker that refreshes
 * devices at their deadlines. See usbdevfs.h. */
#include "usbdevfs_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <umockdev.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>

namespace senvora_emu {

namespace {

std::string hex(const std::vector<uint8_t>& v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(v.size() * 2);
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

/* Copies the processors' cache descriptions of the real sysfs
 * (cpuN/cache/indexK/{level,type,size,...}) into the test bed, which a
 * kernel's sysfs would hold: once the test bed exists every /sys path of the
 * process is read from it, and programs size their copies by those files.
 * Runs before the test bed sets UMOCKDEV_DIR, so it reads the real files. */
std::vector<std::pair<std::string, std::string>> read_cpu_caches()
{
    std::vector<std::pair<std::string, std::string>> files;
    const std::string base = "/sys/devices/system/cpu";
    DIR* cpus = opendir(base.c_str());
    if (!cpus)
        return files;
    while (dirent* c = readdir(cpus)) {
        if (std::strncmp(c->d_name, "cpu", 3) != 0 || c->d_name[3] < '0' || c->d_name[3] > '9')
            continue;
        for (int k = 0; k < 8; ++k) {
            const std::string dir = base + "/" + c->d_name + "/cache/index" + std::to_string(k);
            for (const char* name : {"level", "type", "size", "coherency_line_size", "shared_cpu_list"}) {
                FILE* f = std::fopen((dir + "/" + name).c_str(), "r");
                if (!f)
                    continue;
                char buf[256];
                const size_t n = std::fread(buf, 1, sizeof buf, f);
                std::fclose(f);
                files.emplace_back(dir + "/" + name, std::string(buf, n));
            }
        }
    }
    closedir(cpus);
    return files;
}

void write_into_testbed(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& file : files) {
        const std::string path = root + file.first;
        gchar* dir = g_path_get_dirname(path.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fwrite(file.second.data(), 1, file.second.size(), f);
            std::fclose(f);
        }
    }
}

}  // namespace

/* Creates the test bed (sets UMOCKDEV_DIR for this process), starts the
 * ticker and hands the preload the entry points for this process's own
 * ioctls. ok() is false when umockdev fails. */
UsbBus::UsbBus()
{
    const auto caches = read_cpu_caches();
    testbed_ = umockdev_testbed_new();
    if (!testbed_)
        return;
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    root_ = root ? root : "";
    g_free(root);
    write_into_testbed(root_, caches);
    share_usbfs_count();
    for (auto& n : next_devnum_)
        n = 2; /* device 1 of each bus is its root hub */
    ticker_ = std::thread([this] { ticker(); });
    registered_ = register_direct(this);
}

/* Counts n bytes of usbfs memory unless that passes the limit. Any thread. */
bool UsbBus::usbfs_charge(uint64_t n)
{
    const uint64_t limit = usbfs_limit();
    const uint64_t now = __atomic_add_fetch(&usbfs_->used, n, __ATOMIC_SEQ_CST);
    if (limit && now > limit) {
        usbfs_uncharge(n);
        return false;
    }
    return true;
}

/* Moves the usbfs count into a shared page of the bus's directory (see
 * preload_abi.h); it stays in this process when that fails. */
void UsbBus::share_usbfs_count()
{
    const std::string path = root_ + "/usbfs-count";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void* p = MAP_FAILED;
    if (ftruncate(fd, sizeof(senvora_emu_usbfs)) == 0)
        p = mmap(nullptr, sizeof(senvora_emu_usbfs), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        unlink(path.c_str());
        return;
    }
    usbfs_ = static_cast<senvora_emu_usbfs*>(p);
    *usbfs_ = usbfs_local_;
    usbfs_path_ = path;
}

/* The device whose node is devnode and that is still on the bus, or null. */
UsbDevice* UsbBus::device_at(const char* devnode)
{
    std::lock_guard<std::mutex> lock(tick_mu_);
    for (auto& d : devices_)
        if (d->devnode_ == devnode)
            return d.get();
    return nullptr;
}

/* Takes the entry points back from the preload, stops the ticker, removes
 * the test bed (its worker thread stops) and then frees the devices. */
UsbBus::~UsbBus()
{
    if (registered_)
        unregister_direct();
    {
        std::lock_guard<std::mutex> lock(tick_mu_);
        tick_stop_ = true;
    }
    tick_cv_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
    if (testbed_) {
        for (auto& d : devices_)
            if (d->handler_ && !d->devnode_.empty())
                umockdev_testbed_detach_ioctl(testbed_, d->devnode_.c_str(), nullptr);
        g_object_unref(testbed_);
    }
    devices_.clear();
    if (usbfs_ != &usbfs_local_)
        munmap(usbfs_, sizeof(senvora_emu_usbfs));
}

/* Adds a device: sysfs entry with udev properties and descriptors, a FIFO as
 * its node, and the ioctl handler. */
UsbDevice* UsbBus::add(const DeviceSpec& spec, std::unique_ptr<DeviceLogic> logic)
{
    if (!testbed_)
        return nullptr;
    const unsigned bus = spec.busnum;
    const unsigned dev = next_devnum_[bus];
    if (dev > 127)
        return nullptr;
    const unsigned port = next_port_++;
    char syspath[160], node[64], buf[2048];
    /* libusb lists devices in the reverse of udev's syspath order; a
     * descending controller number per device makes the list follow the
     * order of addition. */
    if (port > 255)
        return nullptr;
    snprintf(syspath, sizeof syspath, "/devices/pci0000:00/0000:00:%02x.0/usb%u/%u-%u", 255 - port, bus, bus,
             port);
    snprintf(node, sizeof node, "bus/usb/%03u/%03u", bus, dev);
    const unsigned minor = (bus - 1) * 128 + (dev - 1);
    std::string desc = hex(spec.descriptors);
    snprintf(buf, sizeof buf,
             "P: %s\nN: %s\n"
             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/%s\n"
             "E: BUSNUM=%03u\nE: DEVNUM=%03u\nE: MAJOR=189\nE: MINOR=%u\n"
             "E: PRODUCT=%x/%x/%x\n"
             "A: dev=189:%u\\n\nA: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=%u\\n\n"
             "A: bConfigurationValue=1\\n\nA: idVendor=%04x\\n\nA: idProduct=%04x\\n\n"
             "A: bcdDevice=%04x\\n\nA: bNumConfigurations=1\\n\n",
             syspath, node, node, bus, dev, minor, spec.vid, spec.pid, spec.bcd_device, minor, bus,
             dev, spec.speed, spec.vid, spec.pid, spec.bcd_device);
    std::string rec = buf;
    rec += "H: descriptors=" + desc + "\n";

    auto d = std::make_unique<UsbDevice>(this, std::move(logic));
    d->busnum_ = uint8_t(bus);
    d->devnum_ = uint8_t(dev);
    d->devnode_ = std::string("/dev/") + node;
    d->node_file_ = root_ + "/dev/" + node;

    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, rec.c_str(), &err)) {
        fprintf(stderr, "senvora-emu: cannot add device: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        return nullptr;
    }
    d->syspath_ = std::string("/sys") + syspath;

    /* The node becomes a FIFO that we hold open: poll readiness (POLLOUT)
     * then follows set_ready_locked. */
    unlink(d->node_file_.c_str());
    if (mkfifo(d->node_file_.c_str(), 0664) == 0) {
        d->fifo_fd_ = open(d->node_file_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (d->fifo_fd_ >= 0 && spec.refused)
            fchmod(d->fifo_fd_, 0);
        if (d->fifo_fd_ >= 0) {
            /* One page of pipe: each change of readiness is one read or one
             * write (the pipe's size is rounded up to a page). */
            fcntl(d->fifo_fd_, F_SETPIPE_SZ, 4096);
            std::lock_guard<std::mutex> lock(d->mu_);
            std::lock_guard<std::mutex> ready(d->done_mu_);
            d->fifo_ready_ = true;
            d->set_ready_locked(false);
        }
    }

    d->handler_ = umockdev_ioctl_base_new();
    g_signal_connect(d->handler_, "handle-ioctl", G_CALLBACK(UsbDevice::on_ioctl), d.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, d->devnode_.c_str(), d->handler_, &err)) {
        fprintf(stderr, "senvora-emu: cannot attach ioctl handler: %s\n", err ? err->message : "?");
        g_clear_error(&err);
        return nullptr;
    }
    next_devnum_[bus] = uint8_t(dev + 1);
    UsbDevice* out = d.get();
    std::lock_guard<std::mutex> lock(tick_mu_);
    devices_.push_back(std::move(d));
    return out;
}

/* Asks the ticker to refresh dev at when_ns. */
void UsbBus::wake_at(UsbDevice* dev, int64_t when_ns)
{
    int64_t cur = dev->wake_ns_.load();
    if (cur != 0 && cur <= when_ns)
        return;
    dev->wake_ns_.store(when_ns);
    {
        std::lock_guard<std::mutex> lock(tick_mu_);
        tick_kick_ = true;
    }
    tick_cv_.notify_all();
}

/* The ticker thread: sleeps until the earliest requested deadline, then
 * refreshes the devices that asked for it. */
void UsbBus::ticker()
{
    std::unique_lock<std::mutex> lock(tick_mu_);
    while (!tick_stop_) {
        int64_t next = 0;
        std::vector<UsbDevice*> devs;
        for (auto& d : devices_)
            devs.push_back(d.get());
        for (UsbDevice* d : devs) {
            int64_t w = d->wake_ns_.load();
            if (w && (!next || w < next))
                next = w;
        }
        const int64_t now = mono_ns();
        if (next && next <= now) {
            lock.unlock();
            for (UsbDevice* d : devs) {
                int64_t w = d->wake_ns_.load();
                if (w && w <= now) {
                    d->wake_ns_.store(0);
                    std::lock_guard<std::mutex> dl(d->mu_);
                    d->refresh_locked();
                }
            }
            lock.lock();
            continue;
        }
        tick_kick_ = false;
        if (next)
            tick_cv_.wait_for(lock, std::chrono::nanoseconds(next - now),
                              [this] { return tick_stop_ || tick_kick_; });
        else
            tick_cv_.wait(lock, [this] { return tick_stop_ || tick_kick_; });
    }
}

}  // namespace senvora_emu

// The usbfs mmap switch; see usbfs_mmap_switch.h.
#include "usbfs_mmap_switch.h"

#include <atomic>
#include <cerrno>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_refuse{false};
std::atomic<int> g_refused{0};
constexpr unsigned kUsbDeviceMajor = 189;  // /dev/bus/usb/BBB/DDD

}  // namespace

namespace kernel_test {

void refuse_usbfs_mmap(bool refuse) { g_refuse = refuse; }
int usbfs_mmap_refusals() { return g_refused; }

}  // namespace kernel_test

// Every mmap of this process: a usbfs node's while refused fails with
// ENOMEM, everything else goes to the kernel unchanged.
extern "C" void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    struct stat st;
    if (g_refuse && fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == kUsbDeviceMajor) {
        g_refused++;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(syscall(SYS_mmap, addr, len, prot, flags, fd, off));
}

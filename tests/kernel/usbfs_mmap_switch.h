// A switch that makes mmap of a usbfs device node fail with ENODEV, as on a
// kernel whose usbfs cannot map memory: libusb_dev_mem_alloc then returns
// nothing and the library must fall back to ordinary memory. (ENOMEM, the
// usbfs memory limit, is a different case: the limit applies to ordinary
// transfer memory too.) The
// test program's own mmap wraps the C library's (libusb calls it through
// the dynamic linker, which finds the program's definition first).
#ifndef SENVORA_TESTS_KERNEL_USBFS_MMAP_SWITCH_H
#define SENVORA_TESTS_KERNEL_USBFS_MMAP_SWITCH_H

namespace kernel_test {

void refuse_usbfs_mmap(bool refuse);
// Mappings of usbfs nodes refused since the program started.
int usbfs_mmap_refusals();

}  // namespace kernel_test

#endif

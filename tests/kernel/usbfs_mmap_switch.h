// A switch that makes mmap of a usbfs device node fail with ENOMEM, as the
// kernel does when usbfs memory is exhausted: libusb_dev_mem_alloc then
// returns nothing and the library must fall back to ordinary memory. The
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

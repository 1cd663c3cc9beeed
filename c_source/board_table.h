/* The accepted-board table (senvora_usb_ids, GjUsbCameraLib.h) and the rules
 * read from it: which boards a configuration accepts, a product's USB
 * generation, which product streams marker-framed at any speed. Every unit
 * that needs one of these asks here. */
#ifndef SENVORA_BOARD_TABLE_H
#define SENVORA_BOARD_TABLE_H

#include <libusb.h>

#include "SenvoraLib.h"

/* Whether (idVendor, idProduct) is one of the first senvora_usb_ids_num
 * pairs of the table (at most 4), compared in table order. Any thread. */
bool senvora_in_id_table(const libusb_device_descriptor& desc);

/* Whether a configuration's vendor id accepts a device: a non-zero id takes
 * every device of that vendor, 0 the pairs of the table. Any thread. */
bool board_accepted(const libusb_device_descriptor& desc, Uint16 u16Vid);

/* A product id's class by its table position: 2 for entries 1 and 2, 3 for
 * entries 3 and 4, 1 for any other product (the vendor is not compared).
 * Any thread. */
Uint8 board_product_class(Uint32 productId);

/* Whether productId is that of entry 4, the USB 3 board that streams
 * marker-framed at any speed. Any thread. */
bool board_marker_product(Uint32 productId);

#endif

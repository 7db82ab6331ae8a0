/* Link layout: app1 image in partition 1. */
#include "memory_map.h"

MEMORY
{
  IMAGE (rx) : ORIGIN = XMC_PARTITION1_BASE, LENGTH = XMC_PARTITION_SIZE
}
INCLUDE xmc1300_sram.ld
INCLUDE xmc1300_image.ld

/* Link layout: app2 image in partition 2. */
#include "memory_map.h"

MEMORY
{
  IMAGE (rx) : ORIGIN = XMC_PARTITION2_BASE, LENGTH = XMC_PARTITION_SIZE
}
INCLUDE xmc1300_sram.ld
INCLUDE xmc1300_image.ld

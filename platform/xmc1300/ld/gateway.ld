/* Link layout: gateway image at the start of the gateway chip's user flash. */
#include "memory_map.h"

MEMORY
{
  IMAGE (rx) : ORIGIN = XMC_GATEWAY_BASE, LENGTH = XMC_GATEWAY_SIZE
}
INCLUDE xmc1300_sram.ld
INCLUDE xmc1300_image.ld

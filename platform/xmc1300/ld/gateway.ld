/* Link layout: gateway image at 0x10001000. */
MEMORY
{
  IMAGE (rx) : ORIGIN = 0x10001000, LENGTH = 0x3000
}
INCLUDE xmc1300_sram.ld
INCLUDE xmc1300_image.ld

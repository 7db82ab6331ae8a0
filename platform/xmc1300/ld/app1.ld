/* Link layout: app1 image at 0x10004000. */
MEMORY
{
  IMAGE (rx) : ORIGIN = 0x10004000, LENGTH = 0x4000
}
INCLUDE xmc1300_sram.ld
INCLUDE xmc1300_image.ld

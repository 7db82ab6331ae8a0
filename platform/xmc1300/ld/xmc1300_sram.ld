/* SRAM of a running image, shared by every layout:
 *   0x20000000  12 B     not used (the ROM's vectors point past it)
 *   0x2000000C  312 B    veneer area (VeneerStart .. VeneerEnd)
 *   0x20000144  1028 B   stack area: stack_size (1024 B) below __initial_sp = 0x20000548,
 *                        the 4 bytes at 0x20000144 unused
 *   0x20000548  ...      initialised data, then zero-initialised data
 *   0x20003FFC  4 B      SystemCoreClock (.no_init)                                  */
MEMORY
{
  VENEER (rwx) : ORIGIN = 0x2000000C, LENGTH = 312
  STACK (rw)   : ORIGIN = 0x20000144, LENGTH = 0x20000548 - 0x20000144
  DATA (rw)    : ORIGIN = 0x20000548, LENGTH = 0x20002000 - 0x20000548
  HIGHRAM (rw) : ORIGIN = 0x20002000, LENGTH = 0x20003FFC - 0x20002000
  NOINIT (rw)  : ORIGIN = 0x20003FFC, LENGTH = 4
}
stack_size = 1024;
__initial_sp = ORIGIN(DATA);

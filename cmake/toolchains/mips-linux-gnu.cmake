# 32-bit MIPS, big-endian.
set(TFTPC_CROSS_TRIPLE mips-linux-gnu)
set(TFTPC_QEMU mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
